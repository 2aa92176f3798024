#pragma once

#include <array>
#include <vector>

#include <gtest/gtest.h>
#include <tq/emu.h>
#include <tq/tqcv.h>

#include "kova/handle.h"

namespace kova::testing {

// Opens device 0 and checks that a test releases every device allocation it made.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = live_allocations(); }
    void TearDown() override {
        tqemu_reset();
        EXPECT_EQ(live_allocations(), baseline_) << "device allocations leaked";
    }

    static long long live_allocations() {
        tqemu_counters_t counters{};
        tqemu_get_counters(-1, &counters);
        return counters.live_allocations;
    }

    // Row strides of every plane of a descriptor.
    static std::vector<int> strides_of(const tq_image& img) {
        std::array<int, TQ_IMAGE_MAX_PLANES> s{};
        tq_image_get_stride(img, s.data());
        return std::vector<int>(s.begin(), s.begin() + tq_image_get_plane_num(img));
    }

    // All plane bytes of a descriptor, read from the device.
    static std::vector<unsigned char> pixels_of(tq_image img) {
        std::array<tq_mem_desc_t, TQ_IMAGE_MAX_PLANES> mems{};
        std::array<int, TQ_IMAGE_MAX_PLANES> sizes{};
        tq_image_get_device_mem(img, mems.data());
        tq_image_get_byte_size(img, sizes.data());
        std::vector<unsigned char> out;
        for (int i = 0; i < tq_image_get_plane_num(img); ++i) {
            std::vector<unsigned char> plane(sizes[i]);
            tq_memcpy_d2s(tq_image_get_handle(&img), plane.data(), mems[i]);
            out.insert(out.end(), plane.begin(), plane.end());
        }
        return out;
    }

    long long baseline_ = 0;
    Handle handle{0};
};

}  // namespace kova::testing
