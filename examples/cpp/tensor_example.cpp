// A native program using kova: opens device 0, round-trips a tensor through device memory.
#include <kova/handle.h>
#include <kova/tensor.h>

#include <cstdio>

int main() {
    kova::Handle handle(0);
    kova::Tensor tensor(handle, {2, 3}, TQ_FLOAT32, /*own_sys_data=*/true, /*own_dev_data=*/true);
    auto* values = static_cast<float*>(tensor.sys_data());
    for (int i = 0; i < 6; ++i) values[i] = 0.5f * static_cast<float>(i);
    tensor.sync_s2d();   // publish host writes to the device
    for (int i = 0; i < 6; ++i) values[i] = -1.0f;
    tensor.sync_d2s();   // fetch the device's copy back
    std::printf("device %d (%s):", handle.get_device_id(), handle.get_target().c_str());
    for (int i = 0; i < 6; ++i) std::printf(" %.1f", values[i]);
    std::printf("\n");
    return values[5] == 2.5f ? 0 : 1;
}
