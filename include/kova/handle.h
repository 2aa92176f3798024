#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kova/export.h"
#include "tq/tqlib.h"

namespace kova {

// A copyable handle to one opened device. Copies share one raw device handle;
// a device opened by id is closed when the last share goes away.
class KOVA_API Handle {
public:
    // Empty handle: no device, device id -1.
    Handle();
    // Opens device `dev_id` and registers it; throws KovaDeviceError "init device failure".
    Handle(int dev_id);
    // Wraps a raw handle; shares the owner when it was opened by id here, never frees it otherwise.
    Handle(tq_handle_t handle);
    // Shares the other's device; the chip-name cache starts empty.
    Handle(const Handle& other);
    // Shares the other's device (may close the previous one); empties the cache.
    Handle& operator=(const Handle& other);
    ~Handle();

    // The shared owner of the raw handle (empty for an empty handle).
    std::shared_ptr<tq_handle_t> shaptr() const;
    // The raw handle; null for an empty handle.
    tq_handle_t data() const;
    // The device id; -1 for an empty handle.
    int get_device_id() const;
    // The serial number, or "Error" when it cannot be read (empty handle included).
    std::string get_sn() const;
    // The chip name derived from the board name (cached), or "Error" when it cannot be read.
    std::string get_target();

    // Devices opened by id, keyed by raw handle; an entry yields the owner without keeping it alive.
    static std::unordered_map<tq_handle_t, std::weak_ptr<tq_handle_t>> handle_map;
    // Guards every access to handle_map.
    static std::mutex map_mutex;

    class Handle_CC;

private:
    std::unique_ptr<Handle_CC> _impl;
};

// Opens device `dev_id`; the owner frees it when the last share goes. Throws KovaDeviceError.
KOVA_API std::shared_ptr<tq_handle_t> make_shaptr_tq_handle_t(int dev_id);
// A non-owning share of a raw handle opened elsewhere.
KOVA_API std::shared_ptr<tq_handle_t> make_shaptr_tq_handle_t(tq_handle_t handle);
// Deleter of non-owning shares: deletes the cell only.
KOVA_API void delete_shaptr_tq_handle_t(tq_handle_t* cell);
// Deleter of owning shares: unregisters, frees the device, deletes the cell.
KOVA_API void delete_shaptr_tq_handle_t_allocated(tq_handle_t* cell);

}  // namespace kova
