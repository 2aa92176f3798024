// The numpy process through split copies: every input is first cut into per-sub-batch
// arrays, then each sub-batch fills fresh host tensors. Runs in the caller's thread with
// the interpreter lock held.
#include <spdlog/spdlog.h>

#include "engine_multi/multi_engine_cc.h"
#include "internal/tensor_map.h"
#include "internal/status_error.h"
#include "kova/log.h"
#include "kova/status.h"

namespace py = pybind11;

namespace kova {

std::map<std::string, py::array_t<float>> MultiEngine::MultiEngine_CC::process_2(
    std::map<std::string, py::array_t<float>>& input) {
    std::lock_guard<std::mutex> call(call_mutex_);
    check_no_pending_pushes();
    const double t0 = get_current_time_us();
    py::object ascontiguousarray = py::module_::import("numpy").attr("ascontiguousarray");

    // sub_batches[i][name]: rows of sub-batch i of input `name`.
    std::vector<std::map<std::string, py::array_t<float>>> sub_batches;
    for (auto& [name, array] : input) {
        auto contiguous = ascontiguousarray(array, py::arg("dtype") = "float32").cast<py::array_t<float>>();
        const int64_t samples = contiguous.ndim() == 0 ? 0 : static_cast<int64_t>(contiguous.shape(0));
        if (samples % batch_size_ != 0) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INPUT, "Batch Size not support!");
        const double split_start = get_current_time_us();
        std::vector<py::array_t<float>> pieces = split_np_array(contiguous, static_cast<int>(samples / batch_size_));
        if (print_flag_) SPDLOG_INFO("split data time use: {} ms!", (get_current_time_us() - split_start) / 1000);
        if (sub_batches.size() < pieces.size()) sub_batches.resize(pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) sub_batches[i][name] = std::move(pieces[i]);
    }

    // Check every sub-batch before the first push, so a refused call queues nothing.
    for (const auto& pieces : sub_batches) {
        for (const auto& name : input_names_) {
            auto found = pieces.find(name);
            if (found == pieces.end()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INPUT, "Error Tensor map!");
            require_values(name, static_cast<int64_t>(found->second.size()), input_counts_.at(name));
        }
    }

    auto build = [&](int i) {
        TensorMap tensors = create_input_tensors_map_sys();
        try {
            for (auto& [name, tensor] : tensors) fill_input_tensor(*tensor, name, sub_batches[i].at(name).data());
        } catch (...) {
            delete_tensors(tensors);
            throw;
        }
        sub_batches[i].clear();  // the tensors hold the values now
        return tensors;
    };
    return run_sub_batches(static_cast<int64_t>(sub_batches.size()), build, t0);
}

}  // namespace kova
