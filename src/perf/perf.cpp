/*
 * Spreads pushed inputs over Perf_single pipelines, thread_count for each distinct device, and
 * gathers their results. PushTensor sends each input to the next pipeline of its device in
 * round-robin order under route_mutex_. GetResult polls every pipeline in turn and sleeps on the
 * shared ResultSignal between rounds. Model queries go to the first pipeline's engine.
 */
#include "kova/perf.h"

#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "internal/status_error.h"
#include "kova/status.h"
#include "perf/perf_single.h"

namespace kova {

// Orders by device, then slot, so perf_map_ and order_ keep a device's pipelines together, slot 0
// first.
struct Perf_Key {
    int dev_id;
    int thread_idx;
    bool operator<(const Perf_Key& other) const {
        return dev_id != other.dev_id ? dev_id < other.dev_id : thread_idx < other.thread_idx;
    }
};

class Perf::Perf_CC {
public:
    // For example, ids {0, 1, 0} with thread_count 2 build (0,0), (0,1), (1,0) and (1,1). A
    // thread_count of zero or less builds no pipelines but still registers the device, so pushes
    // to it later return 3.
    Perf_CC(const std::string& tqmodel_path, const std::vector<int>& tpu_ids, int max_que_size, IOMode mode,
            int thread_count, bool free_input)
        : thread_count_(thread_count) {
        for (int dev_id : tpu_ids) {
            if (next_thread_idx_.count(dev_id)) continue;  // a repeated id adds no pipelines
            for (int slot = 0; slot < thread_count; ++slot) {
                perf_map_[Perf_Key{dev_id, slot}] = std::make_unique<Perf_single>(
                    tqmodel_path, dev_id, max_que_size, slot, mode, free_input, signal_);
            }
            next_thread_idx_[dev_id] = 0;
        }
        // Filled only after every insertion, so order_ follows the map's key order.
        for (auto& entry : perf_map_) order_.push_back(entry.second.get());
    }

    ~Perf_CC() {
        // Stop every pipeline first so none waits on another while they are joined.
        for (Perf_single* perf : order_) perf->stop();
    }

    // Returns 2 for empty input, 1 for a null tensor, 3 when the device has no pipeline, and
    // otherwise the chosen pipeline's own status.
    int PushTensor(int data_index, TensorMap& tensors) {
        if (tensors.empty()) {
            SPDLOG_ERROR("PushTensor Failed! Input Data is empty!");
            return 2;
        }
        for (const auto& entry : tensors) {
            if (entry.second == nullptr) {
                SPDLOG_ERROR("PushTensor Failed! Tensor {} is null!", entry.first);
                return 1;
            }
        }
        // The tensor whose name sorts first decides the device for the whole input.
        const int dev_id = tensors.begin()->second->get_handle().get_device_id();
        Perf_single* perf = nullptr;
        {
            std::lock_guard<std::mutex> lock(route_mutex_);
            // operator[] adds slot 0 for a device that was never configured, and its lookup then
            // fails. The slot advances only on success and wraps around: with thread_count 3 it
            // goes 0, 1, 2, 0.
            int& slot = next_thread_idx_[dev_id];
            auto found = perf_map_.find(Perf_Key{dev_id, slot});
            if (found == perf_map_.end()) {
                SPDLOG_ERROR("PushTensor Failed! Can not find Engine with dev: {}!", dev_id);
                return 3;
            }
            slot = slot + 1 < thread_count_ ? slot + 1 : 0;
            perf = found->second.get();
        }
        // Called outside route_mutex_ because the push may wait on a full queue, which would
        // otherwise hold up routing to every other pipeline.
        return perf->PushTensor(data_index, tensors);
    }

    void SetEnd() {
        for (Perf_single* perf : order_) perf->SetEnd();
    }

    // Only one collector scans at a time. Each scan starts after the pipeline visited last, so one
    // busy pipeline can't starve the others. It returns -1 with no tensors once every pipeline
    // reports 2, and a pipeline's rethrown failure passes straight out.
    std::tuple<int, std::vector<TensorPTRWithName>> GetResult() {
        std::unique_lock<std::mutex> lock(collect_mutex_);
        for (;;) {
            // Read before the scan, so a notify that lands during the scan makes wait_change
            // return at once instead of being lost.
            const uint64_t seen = signal_.generation();
            bool all_finished = true;
            // With no pipelines this loop never runs, and the call returns -1 at once.
            for (size_t visited = 0; visited < order_.size(); ++visited) {
                Perf_single* perf = order_[next_perf_];
                next_perf_ = (next_perf_ + 1) % order_.size();
                int data_index = -1;
                TensorMap result;
                const int status = perf->GetResult(data_index, result);
                if (status == 0) {
                    std::vector<TensorPTRWithName> records;
                    for (auto& [name, tensor] : result) records.emplace_back(name, tensor);
                    return {data_index, std::move(records)};
                }
                if (status == 1) all_finished = false;
            }
            if (all_finished) return {-1, {}};
            signal_.wait_change(seen);
        }
    }

    // The pipeline of the lowest device, slot 0, answers every model query.
    Perf_single& first() {
        if (order_.empty()) KOVA_FAIL_STATUS(KOVA_ERR_ENGINE_BASIC, "Can not find any engine!");
        return *order_.front();
    }

private:
    ResultSignal signal_;  // outlives the pipelines that notify it
    std::map<Perf_Key, std::unique_ptr<Perf_single>> perf_map_;
    std::vector<Perf_single*> order_;  // pipelines in key order
    int thread_count_;

    std::mutex route_mutex_;
    std::map<int, int> next_thread_idx_;

    std::mutex collect_mutex_;
    size_t next_perf_ = 0;
};

Perf::Perf(const std::string& tqmodel_path, std::vector<int> tpu_ids, int max_que_size, IOMode mode,
           int thread_count, bool free_input)
    : _impl(std::make_unique<Perf_CC>(tqmodel_path, tpu_ids, max_que_size, mode, thread_count, free_input)) {}

Perf::~Perf() = default;

int Perf::PushTensor(int data_index, std::vector<TensorPTRWithName>& data) {
    TensorMap tensors;
    // If a name appears more than once in data, its last tensor is kept.
    for (const auto& record : data) tensors[record.name] = record.data;
    return _impl->PushTensor(data_index, tensors);
}

void Perf::SetEnd() { _impl->SetEnd(); }

std::tuple<int, std::vector<TensorPTRWithName>> Perf::GetResult() { return _impl->GetResult(); }

std::vector<std::string> Perf::get_graph_names() {
    return _impl->first().ask_engine([](Engine& e) { return e.get_graph_names(); });
}

std::vector<std::string> Perf::get_input_names(const std::string& graph_name) {
    return _impl->first().ask_engine([&](Engine& e) { return e.get_input_names(graph_name); });
}

std::vector<std::string> Perf::get_output_names(const std::string& graph_name) {
    return _impl->first().ask_engine([&](Engine& e) { return e.get_output_names(graph_name); });
}

std::vector<int> Perf::get_input_shape(const std::string& graph_name, const std::string& tensor_name) {
    return _impl->first().ask_engine([&](Engine& e) { return e.get_input_shape(graph_name, tensor_name); });
}

std::vector<int> Perf::get_output_shape(const std::string& graph_name, const std::string& tensor_name) {
    return _impl->first().ask_engine([&](Engine& e) { return e.get_output_shape(graph_name, tensor_name); });
}

float Perf::get_input_scale(const std::string& graph_name, const std::string& tensor_name) {
    return _impl->first().ask_engine([&](Engine& e) { return e.get_input_scale(graph_name, tensor_name); });
}

tq_data_type_e Perf::get_input_dtype(const std::string& graph_name, const std::string& tensor_name) {
    return _impl->first().ask_engine([&](Engine& e) { return e.get_input_dtype(graph_name, tensor_name); });
}

}  // namespace kova
