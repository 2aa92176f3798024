#pragma once

#include <vector>

#include "kova/export.h"

namespace kova {

// Each call opens its own device context and frees it before returning or throwing.
// Failures throw KovaDeviceError with the failing call's text.

// Board temperature of device `dev_id`.
KOVA_API int get_board_temp(int dev_id);
// Chip temperature of device `dev_id`.
KOVA_API int get_chip_temp(int dev_id);
// [total memory, used memory, TPU utilisation] of device `dev_id`.
KOVA_API std::vector<int> get_dev_stat(int dev_id);
// Number of devices on the host (needs no device).
KOVA_API int get_available_tpu_num();
// TPU utilisation in percent of device `dev_id`.
KOVA_API int get_tpu_util(int dev_id);
// Per-core VPU utilisation from the driver's status file; empty when the file cannot be opened.
KOVA_API std::vector<int> get_vpu_util(int dev_id);
// Per-core VPP utilisation from the driver's status file; throws when the file cannot be opened.
KOVA_API std::vector<int> get_vpp_util(int dev_id);

}  // namespace kova
