// The numpy front: cuts a batch into sub-batches for the workers and writes their
// outputs straight into preallocated arrays. Runs in the caller's thread with the
// interpreter lock held; the workers only ever see Tensors.
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine_multi/multi_engine_cc.h"
#include "internal/tensor_map.h"
#include "internal/status_error.h"
#include "internal/time_line.h"
#include "kova/log.h"
#include "kova/status.h"

namespace py = pybind11;

namespace kova {

namespace {

using ContiguousArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

}  // namespace

// Builds the shape argument handed to `numpy.zeros`.
py::list convert_intv_to_pylist(const std::vector<int>& values) {
    py::list list;
    for (int value : values) list.append(value);
    return list;
}

TensorMap MultiEngine::MultiEngine_CC::create_input_tensors_map_sys() const {
    TensorMap tensors;
    try {
        // When any allocation throws, the tensors made so far are deleted before the rethrow, so
        // the caller never owns a partial map.
        for (const auto& name : input_names_) tensors[name] = new Tensor(input_shapes_.at(name), input_dtypes_.at(name));
    } catch (...) {
        delete_tensors(tensors);
        throw;
    }
    return tensors;
}

void MultiEngine::MultiEngine_CC::fill_input_tensor(Tensor& tensor, const std::string& name, const float* src) const {
    const int64_t count = input_counts_.at(name);
    // Float32 inputs are copied byte for byte, while every other dtype is converted through the
    // input's scale; both write `input_counts_` values, one sub-batch.
    if (tensor.dtype() == TQ_FLOAT32) {
        std::memcpy(tensor.sys_data(), src, static_cast<size_t>(count) * sizeof(float));
    } else {
        tensor.scale_from(const_cast<float*>(src), input_scales_.at(name), count);
    }
}

void MultiEngine::MultiEngine_CC::require_values(const std::string& name, int64_t available, int64_t needed) const {
    if (available < needed) {
        KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INPUT, "Input tensor {} holds {} values, {} needed", name, available, needed);
    }
}

void MultiEngine::MultiEngine_CC::check_no_pending_pushes() const {
    // PushData items and sub-batches both number their items from 0 in the shared result map, so a
    // process call must not run while pushes are pending.
    if (expected_count_ != 0) {
        KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INPUT, "{} pushed items wait for GetResultNpy!", expected_count_);
    }
}

TensorMap MultiEngine::MultiEngine_CC::create_tensors_map(const std::map<std::string, const float*>& sources,
                                                           int index) const {
    TensorMap tensors = create_input_tensors_map_sys();
    try {
        // Sub-batch `index` starts `index` times the input's count into the flat buffer; for
        // example a count of 3072 and index 2 start at value 6144.
        for (auto& [name, tensor] : tensors) fill_input_tensor(*tensor, name, sources.at(name) + index * input_counts_.at(name));
    } catch (...) {
        delete_tensors(tensors);
        throw;
    }
    return tensors;
}

std::map<std::string, py::array_t<float>> MultiEngine::MultiEngine_CC::create_output_np_map(int k) const {
    py::object zeros = py::module_::import("numpy").attr("zeros");
    std::map<std::string, py::array_t<float>> arrays;
    for (const auto& name : output_names_) {
        std::vector<int> shape = output_shapes_.at(name);
        if (shape.empty()) shape.push_back(1);
        // Only the first dimension grows with k; for example [4,1000] with k 3 becomes [12,1000],
        // and a shape without dimensions becomes [k].
        shape.front() *= k;
        arrays[name] = zeros(convert_intv_to_pylist(shape), py::arg("dtype") = "float32").cast<py::array_t<float>>();
    }
    return arrays;
}

std::map<std::string, py::array_t<float>> MultiEngine::MultiEngine_CC::process(
    std::map<std::string, py::array_t<float>>& input) {
    std::lock_guard<std::mutex> call(call_mutex_);
    check_no_pending_pushes();
    const double t0 = get_current_time_us();
    if (input.empty()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INIT, "Input Tensor map error!");

    // Sub-batches are runs of the flat buffer, so every array is read in C order.
    std::map<std::string, ContiguousArray> arrays;
    for (auto& [name, array] : input) {
        // `ensure` yields a C-ordered float32 view or copy; a null result means numpy raised, and
        // that Python error is rethrown.
        ContiguousArray contiguous = ContiguousArray::ensure(array);
        if (!contiguous) throw py::error_already_set();
        arrays.emplace(name, std::move(contiguous));
    }

    const ContiguousArray& first = arrays.begin()->second;
    // The sample count comes from the first array in name order; an array without dimensions gives
    // -1 and is refused.
    const int64_t samples = first.ndim() == 0 ? -1 : static_cast<int64_t>(first.shape(0));
    // For example a batch size of 4 with 12 samples gives k 3, while 10 samples are refused.
    if (samples < 0 || samples % batch_size_ != 0) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INPUT, "Batch Size not support!");
    const int64_t k = samples / batch_size_;
    if (k > max_sub_batches_) {
        KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INPUT, "Input batch size is too Large, max is {}, current is {}",
                         static_cast<int64_t>(batch_size_) * max_sub_batches_, batch_size_ * k);
    }

    std::map<std::string, const float*> sources;
    for (const auto& name : input_names_) {
        auto found = arrays.find(name);
        if (found == arrays.end()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_INIT, "Input Tensor map error!");
        // Every graph input must hold at least k sub-batches' worth of values, so later reads stay
        // inside its buffer; any extra values are ignored.
        require_values(name, static_cast<int64_t>(found->second.size()), k * input_counts_.at(name));
        sources[name] = found->second.data();
    }

    // `sources` points into `arrays`, which stays alive for the whole run.
    return run_sub_batches(k, [&](int i) { return create_tensors_map(sources, i); }, t0);
}

std::map<std::string, py::array_t<float>> MultiEngine::MultiEngine_CC::run_sub_batches(
    int64_t k, const std::function<TensorMap(int)>& build, double t0) {
    // Output arrays exist before any push; with k 0 their first dimension is 0 and they are
    // returned without running anything.
    std::map<std::string, py::array_t<float>> outputs = create_output_np_map(static_cast<int>(k));
    if (k == 0) return outputs;
    std::map<std::string, float*> destinations;
    // Raw pointers into the output arrays, which the sink writes into directly.
    for (auto& [name, array] : outputs) destinations[name] = array.mutable_data();

    size_t pushed = 0;
    try {
        for (; static_cast<int64_t>(pushed) < k; ++pushed) {
            TensorMap tensors = build(static_cast<int>(pushed));
            if (print_flag_) SPDLOG_INFO("PushData [{}]/[{}] ", pushed, k);
            // Owned items let the tensors be deleted once the item is done; the index is the
            // sub-batch's position.
            push(Item(pushed, std::move(tensors), true));
        }
        if (print_flag_) SPDLOG_INFO("End PushData, start writing result...");
        if (print_time_) detail::write_time_line("process", "MultiEngine Push data", t0);

        const double t1 = get_current_time_us();
        collect(pushed, [&](size_t index, TensorMap& results) {
            for (auto& [name, tensor] : results) {
                auto destination = destinations.find(name);
                if (destination == destinations.end() || !tensor->own_sys_data()) continue;
                // The write is capped at the tensor's size so a smaller tensor is not read past;
                // for example a count of 1000 at index 2 lands at value 2000.
                const int64_t count = std::min<int64_t>(output_counts_.at(name), tensor->size());
                tensor->scale_to(destination->second + index * output_counts_.at(name), output_scales_.at(name),
                                 count);
            }
        });
        if (print_flag_) SPDLOG_INFO("Had Get All Result!");
        if (print_time_) detail::write_time_line("GetResultNpyFast", "MultiEngine  Get Result", t1);
    } catch (...) {
        // Only when pushing stopped early are the items already queued waited for here.
        if (static_cast<int64_t>(pushed) < k) {
            // Queued sub-batches still run; wait for them so none outlives this call.
            try {
                // Errors from this wait are dropped so the original exception is the one rethrown.
                collect(pushed, [](size_t, TensorMap&) {});
            } catch (...) {
            }
        }
        throw;
    }
    return outputs;
}

}  // namespace kova
