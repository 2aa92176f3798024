/*
 * Reads device health figures through the tq library: temperatures, memory and TPU use, VPU and
 * VPP core utilisation, and the device count. Each query opens its own context through
 * DeviceContext, which frees it when its scope ends. Failures are logged and thrown as
 * KovaDeviceError. The temperature and stat readers close the context before checking the return
 * code, so the device is freed before they throw.
 */
#include "kova/device_monitor.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <regex>
#include <string>

#include "kova/status.h"
#include "internal/chip_ids.h"
#include "tq/tqlib.h"

namespace kova {

namespace {

// A device context of its own for one query, freed on every path out.
class DeviceContext {
public:
    // If the request fails, the throw means the destructor never runs, so tq_dev_free is only
    // called on a handle that was granted.
    explicit DeviceContext(int dev_id) {
        int ret = tq_dev_request(&handle_, dev_id);
        if (ret != 0) {
            SPDLOG_ERROR("tq_dev_request failed, ret={}", ret);
            throw KovaDeviceError("tq_dev_request failed");
        }
    }
    ~DeviceContext() { tq_dev_free(handle_); }
    // Copying is deleted so that one granted context cannot be freed twice.
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;
    tq_handle_t get() const { return handle_; }

private:
    tq_handle_t handle_ = nullptr;
};

template <typename Query>
unsigned int read_temperature(int dev_id, Query query, const char* name) {
    unsigned int value = 0;
    int ret;
    {
        DeviceContext device(dev_id);
        ret = query(device.get(), &value);
    }
    if (ret != 0) {
        SPDLOG_ERROR("{} failed, ret={}", name, ret);
        throw KovaDeviceError(std::string(name) + " failed");
    }
    return value;
}

tq_dev_stat_t read_stat(int dev_id) {
    tq_dev_stat_t stat{};
    int ret;
    {
        DeviceContext device(dev_id);
        ret = tq_get_stat(device.get(), &stat);
    }
    if (ret != 0) {
        SPDLOG_ERROR("tq_get_stat failed, ret={}", ret);
        throw KovaDeviceError("tq_get_stat failed");
    }
    return stat;
}

// One value per line matching ":<digits>%|<digits>%": the first group, in file order.
std::vector<int> read_core_utilisation(std::ifstream& file) {
    // Built once, with thread-safe static initialisation. A line containing ":42%|17%" yields 42,
    // and lines without the pattern are skipped. A digit run beyond int range makes std::stoi
    // throw std::out_of_range.
    static const std::regex kPattern(":([0-9]+)%\\|([0-9]+)%");
    std::vector<int> values;
    std::string line;
    std::smatch match;
    while (std::getline(file, line))
        if (std::regex_search(line, match, kPattern)) values.push_back(std::stoi(match[1].str(), nullptr, 10));
    return values;
}

// Shared body of the VPP and VPU queries; `vpp` picks the file, the reservation and the failure forms.
std::vector<int> core_utilisation(int dev_id, bool vpp) {
    DeviceContext device(dev_id);
    unsigned int chip_id = 0;
    int ret = tq_get_chipid(device.get(), &chip_id);
    if (ret != 0) {
        if (vpp)
            SPDLOG_ERROR("Failed to retrieve chip ID: tq_get_chipid failed");
        else
            SPDLOG_ERROR("tq_get_chipid failed, ret={}", ret);
        throw KovaDeviceError("tq_get_chipid failed");
    }
    std::vector<int> values;
    // This is only a capacity hint: 2 for VPP, 5 for VPU on the kChipTQ7310 id, and 3 otherwise.
    // The file decides the real count.
    values.reserve(vpp ? 2 : (chip_id == detail::kChipTQ7310 ? 5 : 3));
    // On the kChipTQ7350 id the info files live under /proc/velm/; on any other id they live under
    // /proc/.
    const std::string dir = chip_id == detail::kChipTQ7350 ? "/proc/velm/" : "/proc/";
    const std::string path = dir + (vpp ? "vppinfo" : "vpuinfo");
    std::ifstream file(path);
    // An unopenable VPP file throws. An unopenable VPU file is only logged, and the caller gets an
    // empty vector.
    if (!file.is_open()) {
        if (vpp) {
            spdlog::error("File open failed: {} ", path);
            throw KovaDeviceError("get_vpp_util failed");
        }
        spdlog::error("File open failed: {}", path);
        return values;
    }
    for (int value : read_core_utilisation(file)) values.push_back(value);
    return values;
}

}  // namespace

int get_board_temp(int dev_id) {
    return static_cast<int>(read_temperature(dev_id, tq_get_board_temp, "tq_get_board_temp"));
}

int get_chip_temp(int dev_id) {
    return static_cast<int>(read_temperature(dev_id, tq_get_chip_temp, "tq_get_chip_temp"));
}

std::vector<int> get_dev_stat(int dev_id) {
    const tq_dev_stat_t stat = read_stat(dev_id);
    // The order is fixed: total memory, used memory, TPU utilisation.
    return {stat.mem_total, stat.mem_used, stat.tpu_util};
}

int get_available_tpu_num() {
    int count = 0;
    // Needs no device context, since it counts devices rather than querying one.
    int ret = tq_dev_getcount(&count);
    if (ret != 0) {
        SPDLOG_ERROR("tq_dev_getcount failed, ret={}", ret);
        throw KovaDeviceError("tq_dev_getcount failed");
    }
    return count;
}

int get_tpu_util(int dev_id) { return read_stat(dev_id).tpu_util; }

std::vector<int> get_vpu_util(int dev_id) { return core_utilisation(dev_id, false); }

std::vector<int> get_vpp_util(int dev_id) { return core_utilisation(dev_id, true); }

}  // namespace kova
