#pragma once

#include "tq/tq_types.h"

namespace kova::detail {

// Bytes per element of a tensor element type; 0 for a code outside the table.
inline int dtype_size(tq_data_type_e dtype) {
    switch (dtype) {
        case TQ_FLOAT32:
        case TQ_INT32:
        case TQ_UINT32: return 4;
        case TQ_FLOAT16:
        case TQ_BFLOAT16:
        case TQ_INT16:
        case TQ_UINT16: return 2;
        case TQ_INT8:
        case TQ_UINT8: return 1;
    }
    return 0;
}

// The element type's enumerator name ("TQ_FLOAT32", ...); null for a code outside the table.
inline const char* dtype_name(tq_data_type_e dtype) {
    switch (dtype) {
        case TQ_FLOAT32: return "TQ_FLOAT32";
        case TQ_FLOAT16: return "TQ_FLOAT16";
        case TQ_INT8: return "TQ_INT8";
        case TQ_UINT8: return "TQ_UINT8";
        case TQ_INT16: return "TQ_INT16";
        case TQ_UINT16: return "TQ_UINT16";
        case TQ_INT32: return "TQ_INT32";
        case TQ_UINT32: return "TQ_UINT32";
        case TQ_BFLOAT16: return "TQ_BFLOAT16";
    }
    return nullptr;
}

}  // namespace kova::detail
