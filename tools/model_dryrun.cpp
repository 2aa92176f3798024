/*
 * Prints one table row per stage of every network in a model: input and output names with types
 * and shapes, plus two timings taken over LOOPNUM launches on device 0. For each stage,
 * StageTensors allocates that stage's device tensors. Each launch is bracketed by device profile
 * reads, and the whole loop is bracketed by a steady clock. The device and the model are declared
 * first, so they outlive every StageTensors built from them.
 */
#include <chrono>

#include "kova/perf_tools.h"
#include "table.h"
#include "tool_support.h"

using namespace kova::tools;

void model_dryrun(std::string tqmodel_path) {
    const int loops = read_loop_count();
    DeviceContext device(0);
    LoadedModel model(device.get(), tqmodel_path);

    Table table;
    table.setHead({"net_name", "in_node", "in_shape", "out_node", "out_shape", "npu_time", "total_time"});
    std::vector<std::vector<std::string>> rows;
    for (const auto& name : model.names()) {
        const tq_network_info_t& info = model.info(name);
        for (int stage = 0; stage < info.stage_count; ++stage) {
            const tq_network_stage_t& shapes = info.stages[stage];
            StageTensors tensors(device.get(), model, info, stage);
            tq_profile_t before{}, after{};
            const auto start = std::chrono::steady_clock::now();
            // Each pass overwrites before and after, so only the last pair reaches npu_time.
            for (int i = 0; i < loops; ++i) {
                tq_get_profile(device.get(), &before);
                tensors.launch();
                tq_get_profile(device.get(), &after);
            }
            const auto end = std::chrono::steady_clock::now();
            // TPU time of the last launch, wall time per launch; both in milliseconds.
            const double npu_time = static_cast<double>(after.tpu_process_time - before.tpu_process_time) / 1000;
            const long long elapsed_us =
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000;
            // Average microseconds per launch, scaled to milliseconds: 25000 us over 10 loops
            // gives 2500 per launch, printed as 2.500.
            const double total_time = static_cast<double>(elapsed_us) / loops * 1000 / 1000000;
            rows.push_back({name, node_cell(info.input_count, info.input_names, info.input_types),
                            shape_cell(info.input_count, shapes.input_shapes),
                            node_cell(info.output_count, info.output_names, info.output_types),
                            shape_cell(info.output_count, shapes.output_shapes), fixed3(npu_time),
                            fixed3(total_time)});
        }
    }
    table.setBody(rows);
    table.print();
}
