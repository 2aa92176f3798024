#pragma once

#include <string>
#include <vector>

#include "kova/export.h"

// Console tools that time every stage of every network of a tqmodel file, straight on
// the device library and the network runtime. Launches per measurement come from the
// environment variable LOOPNUM (default 10; std::invalid_argument / std::out_of_range
// "stoi" for text that is no number, std::invalid_argument below 1). A model that does
// not load prints "load tqmodel file, check it available" and throws KovaEngineError;
// failed device requests, allocations and launches throw as well.

// Times every stage on device 0 and prints TPU time and wall time per launch.
KOVA_API void model_dryrun(std::string tqmodel_path);
// Runs every stage on all listed TPUs at once (one task each) and prints the mean time
// per launch and the throughput; throws KovaEngineError for an empty list.
KOVA_API void multi_tpu_perf(std::string tqmodel_path, std::vector<int> tpu_ids);
// Mean milliseconds per launch of one stage of one network on device `tpu_id`.
KOVA_API float perf_thread(std::string tqmodel_path, int tpu_id, int network_index, int stage_index, int loops);
