// Pushing items one by one and collecting them as numpy arrays joined at the end: the
// slower converting counterpart of the numpy process.
#include <spdlog/spdlog.h>

#include "engine_multi/multi_engine_cc.h"
#include "internal/status_error.h"
#include "kova/log.h"
#include "kova/status.h"

namespace py = pybind11;

namespace kova {

// The item's index is `expected_count_` before the increment, so the pushes awaiting one
// `GetResultNpy` are numbered 0, 1, 2, … as `collect` expects. An empty map takes no index.
int MultiEngine::MultiEngine_CC::PushData(TensorMap& map, bool delete_flag) {
    std::lock_guard<std::mutex> call(call_mutex_);
    if (map.empty()) {
        SPDLOG_ERROR("PushData Called With Empty Input!");
        return 0;
    }
    push(Item(expected_count_++, map, delete_flag));
    return 1;
}

std::map<std::string, py::array_t<float>> MultiEngine::MultiEngine_CC::GetResultNpy() {
    std::lock_guard<std::mutex> call(call_mutex_);
    const size_t expected = expected_count_;
    if (expected == 0) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_OUTPUT, "Input Empty!");
    expected_count_ = 0;  // collect() waits for every pushed item, whatever fails

    // Pieces are held by item index, so the join below follows push order whatever order the
    // workers finish in.
    std::vector<std::map<std::string, py::array_t<float>>> pieces(expected);
    size_t finished = 0;
    collect(expected, [&](size_t index, TensorMap& outputs) {
        for (auto& [name, tensor] : outputs) {
            auto scale = output_scales_.find(name);
            // Only outputs that have host data and a known scale become arrays; a missing one
            // makes the join below throw "Result error".
            if (tensor->own_sys_data() && scale != output_scales_.end()) pieces[index][name] = tensor->scale_to(scale->second);
        }
        SPDLOG_INFO("Get Result {}/{}", ++finished, expected);
    });

    std::map<std::string, py::array_t<float>> joined;
    // With `sys_out_` off the call still waits for every item, then returns an empty map.
    if (!sys_out_) return joined;
    const double t0 = get_current_time_us();
    for (const auto& name : output_names_) {
        std::vector<py::array_t<float>> parts;
        parts.reserve(expected);
        for (const auto& piece : pieces) {
            auto found = piece.find(name);
            if (found == piece.end()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_OUTPUT, "Result error, not find tensor {}!", name);
            parts.push_back(found->second);
        }
        // Joins along the first axis; for example three pieces of [2,10] give one [6,10] array.
        joined[name] = merage_np_array(parts);
    }
    SPDLOG_INFO("Convert Result Time Use {} ms\n", (get_current_time_us() - t0) / 1000);
    return joined;
}

}  // namespace kova
