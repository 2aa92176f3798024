/*
 * Wraps a tq device handle in a reference-counted cell shared between Handle copies. A static map
 * from raw handle to weak_ptr lets a Handle built from a raw handle join a cell that already owns
 * it. The owning deleter removes that map entry and then frees the device. A cell made for a raw
 * handle that no Handle owns gets a deleter that frees only the cell, never the device.
 */
#include "kova/handle.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <thread>

#include "kova/status.h"

namespace kova {

std::unordered_map<tq_handle_t, std::weak_ptr<tq_handle_t>> Handle::handle_map;
std::mutex Handle::map_mutex;

class Handle::Handle_CC {
public:
    std::shared_ptr<tq_handle_t> handle_;
    int dev_id_ = -1;
    std::string target_;

    void free() { dev_id_ = -1; }
};

namespace {

// Chip name from the board name; the order matters ("7310" is part of "7310x").
std::string chip_name_of(const std::string& board) {
    auto has = [&board](const char* part) { return board.find(part) != std::string::npos; };
    if (has("7310x") || has("7310X")) return "TQ7310X";
    if (has("7310")) return "TQ7310";
    if (has("7350")) return "TQ7350";
    if (has("TR520") || has("tr520")) return "TR520AH";
    // The last board form is resolved by hardware thread count. Exactly six picks one name; any
    // other count, including 0 when the count is unknown, picks the other.
    if (has("Vorin2")) return std::thread::hardware_concurrency() == 6 ? "TR520AH" : "TQ7350";
    return "NOT 7310, 7310X, TQ7350, or TR520AH !";
}

}  // namespace

void delete_shaptr_tq_handle_t(tq_handle_t* cell) { delete cell; }

void delete_shaptr_tq_handle_t_allocated(tq_handle_t* cell) {
    {
        std::lock_guard<std::mutex> lock(Handle::map_mutex);
        // The entry is erased before tq_dev_free, so the map never holds a raw handle that has
        // already been released.
        Handle::handle_map.erase(*cell);
    }
    tq_dev_free(*cell);
    delete cell;
}

std::shared_ptr<tq_handle_t> make_shaptr_tq_handle_t(int dev_id) {
    // The device is queried before any cell is allocated, so an invalid id fails without
    // allocating.
    if (tq_dev_query(dev_id) != 0) {
        SPDLOG_ERROR(
            "tq_dev_query failed. Maybe the limit for open files (ulimit) has been reached, or the given TPU id "
            "'{}' is invalid!",
            dev_id);
        throw KovaDeviceError("init device failure");
    }
    // The unique_ptr holds the cell until the request succeeds, so the cell is freed if a throw
    // follows.
    auto cell = std::make_unique<tq_handle_t>(nullptr);
    if (tq_dev_request(cell.get(), dev_id) != 0) {
        SPDLOG_ERROR("tq_dev_request failed for TPU id '{}'", dev_id);
        throw KovaDeviceError("init device failure");
    }
    return std::shared_ptr<tq_handle_t>(cell.release(), delete_shaptr_tq_handle_t_allocated);
}

std::shared_ptr<tq_handle_t> make_shaptr_tq_handle_t(tq_handle_t handle) {
    return std::shared_ptr<tq_handle_t>(new tq_handle_t(handle), delete_shaptr_tq_handle_t);
}

Handle::Handle() : _impl(std::make_unique<Handle_CC>()) {}

Handle::Handle(int dev_id) : _impl(std::make_unique<Handle_CC>()) {
    _impl->handle_ = make_shaptr_tq_handle_t(dev_id);
    _impl->dev_id_ = dev_id;
    std::lock_guard<std::mutex> lock(map_mutex);
    // emplace keeps any existing entry for the same raw handle.
    handle_map.emplace(*_impl->handle_, _impl->handle_);
}

Handle::Handle(tq_handle_t handle) : _impl(std::make_unique<Handle_CC>()) {
    std::lock_guard<std::mutex> lock(map_mutex);
    auto it = handle_map.find(handle);
    // lock() yields null once the owning cell has expired; a non-owning cell is then made instead.
    if (it != handle_map.end()) _impl->handle_ = it->second.lock();
    if (!_impl->handle_) _impl->handle_ = make_shaptr_tq_handle_t(handle);
    _impl->dev_id_ = tq_get_devid(handle);
}

// The copy shares the cell but starts with an empty target cache, which get_target refills on
// demand.
Handle::Handle(const Handle& other) : _impl(std::make_unique<Handle_CC>()) {
    _impl->handle_ = other._impl->handle_;
    _impl->dev_id_ = other._impl->dev_id_;
}

Handle& Handle::operator=(const Handle& other) {
    if (this == &other) return *this;
    _impl->handle_ = other._impl->handle_;
    _impl->dev_id_ = other._impl->dev_id_;
    // The cached target belonged to the old handle, so it is cleared for get_target to re-read.
    _impl->target_.clear();
    return *this;
}

Handle::~Handle() = default;

std::shared_ptr<tq_handle_t> Handle::shaptr() const { return _impl->handle_; }

// Returns null for a default-constructed Handle, which has no cell.
tq_handle_t Handle::data() const { return _impl->handle_ ? *_impl->handle_ : nullptr; }

int Handle::get_device_id() const { return _impl->dev_id_; }

std::string Handle::get_sn() const {
    // The buffer is zero-filled, and strnlen bounds the string even when all 18 bytes are filled
    // without a terminator.
    char sn[18] = {};
    if (!_impl->handle_ || tq_get_sn(data(), sn) != 0) return "Error";
    return std::string(sn, strnlen(sn, sizeof(sn)));
}

std::string Handle::get_target() {
    if (!_impl->target_.empty()) return _impl->target_;
    char board[40] = {};
    // "Error" is returned but not cached, so later calls query the board again.
    if (!_impl->handle_ || tq_get_board_name(data(), board) != 0) return "Error";
    _impl->target_ = chip_name_of(std::string(board, strnlen(board, sizeof(board))));
    return _impl->target_;
}

}  // namespace kova
