#pragma once

#include <tq/tqlib.h>

namespace kova::encoder {

// The encoder's own raw context on its device, freed with the owner.
class DeviceContext {
public:
    DeviceContext() = default;
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;
    ~DeviceContext() { reset(); }

    // Requests a context on device `dev_id`, freeing any held one; the device library's status.
    int request(int dev_id) {
        reset();
        tq_handle_t handle = nullptr;
        int rc = tq_dev_request(&handle, dev_id);
        if (rc == 0) handle_ = handle;
        return rc;
    }
    void reset() {
        if (handle_ != nullptr) tq_dev_free(handle_);
        handle_ = nullptr;
    }
    tq_handle_t get() const { return handle_; }

private:
    tq_handle_t handle_ = nullptr;
};

}  // namespace kova::encoder
