/*
 * Registers four enums under Python names: the tensor data types as Dtype, the IO modes, the log
 * levels, and the resize algorithms, which keep their native type name. Each entry pairs a Python
 * attribute name with the native constant it stands for.
 */
#include <tq/tq_types.h>
#include <tq/tqcv_types.h>

#include "bind/enum_helpers.h"
#include "kova/io_mode.h"
#include "kova/log.h"

namespace kova::bind {

void register_enums(py::module_& m) {
    register_enum<tq_data_type_e>(m, "Dtype",
                                  {{"TQ_FLOAT32", TQ_FLOAT32},
                                   {"TQ_INT8", TQ_INT8},
                                   {"TQ_UINT8", TQ_UINT8},
                                   {"TQ_FLOAT16", TQ_FLOAT16},
                                   {"TQ_BFLOAT16", TQ_BFLOAT16},
                                   {"TQ_INT32", TQ_INT32},
                                   {"TQ_UINT32", TQ_UINT32},
                                   {"TQ_INT16", TQ_INT16},
                                   {"TQ_UINT16", TQ_UINT16}});
    // IOMode is the type of the mode argument taken by Engine's path constructor, its bytes
    // constructor and set_io_mode, and by Perf's constructor.
    register_enum<IOMode>(m, "IOMode", {{"SYSI", SYSI}, {"SYSO", SYSO}, {"SYSIO", SYSIO}, {"DEVIO", DEVIO}});
    register_enum<LogLevel>(m, "LogLevel",
                            {{"TRACE", TRACE},
                             {"DEBUG", DEBUG},
                             {"INFO", INFO},
                             {"WARN", WARN},
                             {"ERROR", ERROR},
                             {"CRITICAL", CRITICAL},
                             {"OFF", OFF}});
    // DecoderImages.setResizeAttr takes this enum as resize_alg and defaults it to
    // TQCV_INTER_LINEAR.
    register_enum<tqcv_resize_algorithm>(m, "tqcv_resize_algorithm",
                                         {{"TQCV_INTER_NEAREST", TQCV_INTER_NEAREST},
                                          {"TQCV_INTER_LINEAR", TQCV_INTER_LINEAR},
                                          {"TQCV_INTER_BICUBIC", TQCV_INTER_BICUBIC}});
}

}  // namespace kova::bind
