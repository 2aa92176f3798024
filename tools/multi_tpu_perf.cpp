/*
 * Times each network stage of a model on several TPUs at once and prints the mean launch time and
 * throughput. The model is loaded on device 0 only to list networks, stages and shapes. For each
 * stage, one async task per listed TPU runs perf_thread, which opens its own device, loads its own
 * copy of the model and times the launches. All tasks for a stage are joined before the next stage
 * starts.
 */
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "kova/perf_tools.h"
#include "kova/status.h"
#include "table.h"
#include "tool_support.h"

using namespace kova::tools;

// Returns milliseconds per launch on one TPU. It first checks that the caller's indices exist in
// this fresh load of the model, and a bad index throws through the future.
float perf_thread(std::string tqmodel_path, int tpu_id, int network_index, int stage_index, int loops) {
    DeviceContext device(tpu_id);
    LoadedModel model(device.get(), tqmodel_path);
    if (network_index < 0 || network_index >= static_cast<int>(model.names().size())) {
        throw kova::KovaEngineError(fmt::format("network index {} out of range", network_index));
    }
    const tq_network_info_t& info = model.info(model.names()[network_index]);
    if (stage_index < 0 || stage_index >= info.stage_count) {
        throw kova::KovaEngineError(fmt::format("stage index {} out of range", stage_index));
    }
    StageTensors tensors(device.get(), model, info, stage_index);
    const auto start = std::chrono::system_clock::now();
    for (int i = 0; i < loops; ++i) tensors.launch();
    const auto end = std::chrono::system_clock::now();
    const float elapsed_us =
        static_cast<float>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
    // Microseconds per launch scaled to milliseconds: 50000 us over 10 loops gives 5.
    return elapsed_us / loops * 1000 / 1000000;
}

void multi_tpu_perf(std::string tqmodel_path, std::vector<int> tpu_ids) {
    const int loops = read_loop_count();
    if (tpu_ids.empty()) throw kova::KovaEngineError("Input TPU List is empty!");
    // Text for the tpu_id column: ids {0, 2} become "[ 0 2 ]".
    std::string tpu_cell = "[ ";
    for (int id : tpu_ids) tpu_cell += std::to_string(id) + " ";
    tpu_cell += "]";

    Table table;
    table.setHead({"net_name", "tpu_id", "batch", "in_node", "out_node", "total_time(ms)", "throughput(ips)"});
    DeviceContext device(0);
    LoadedModel model(device.get(), tqmodel_path);
    std::vector<std::vector<std::string>> rows;
    const auto& names = model.names();
    for (int net = 0; net < static_cast<int>(names.size()); ++net) {
        const tq_network_info_t& info = model.info(names[net]);
        for (int stage = 0; stage < info.stage_count; ++stage) {
            const tq_network_stage_t& shapes = info.stages[stage];
            // Batch is the first dimension of the first input's shape. It falls back to 1 when the
            // stage has no inputs or that shape has no dimensions.
            const int batch =
                info.input_count > 0 && shapes.input_shapes[0].dim_count > 0 ? shapes.input_shapes[0].dims[0] : 1;
            std::vector<std::future<float>> tasks;
            for (int id : tpu_ids) {
                tasks.push_back(std::async(std::launch::async, perf_thread, tqmodel_path, id, net, stage, loops));
            }
            // Wait for every task before a failure propagates, so none outlives this call.
            float sum = 0;
            std::exception_ptr failure;
            for (auto& task : tasks) {
                try {
                    sum += task.get();
                } catch (...) {
                    // Only the first failure is kept and rethrown, and later ones are dropped.
                    if (!failure) failure = std::current_exception();
                }
            }
            if (failure) std::rethrow_exception(failure);
            const float mean = sum / static_cast<float>(tpu_ids.size());
            const int images = static_cast<int>(tpu_ids.size()) * batch * 1000;
            // Images per second across all TPUs: 2 TPUs with batch 4 and a 5 ms mean give 8000 / 5
            // = 1600. A mean of zero reports 0 instead of dividing.
            const int throughput = mean > 0 ? static_cast<int>(static_cast<float>(images) / mean) : 0;
            rows.push_back({names[net], tpu_cell, fmt::format("{}", batch),
                            node_cell(info.input_count, info.input_names, info.input_types),
                            node_cell(info.output_count, info.output_names, info.output_types), fixed3(mean),
                            fmt::format("{}", throughput)});
        }
    }
    table.setBody(rows);
    table.print();
}
