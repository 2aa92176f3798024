#pragma once

#include <cstdint>

#include "tq/tq_types.h"

namespace kova::graph_detail {

// Bytes per element of a network tensor; 0 for a code outside the type table.
inline int element_size(tq_data_type_e dtype) {
    switch (dtype) {
        case TQ_FLOAT32: case TQ_INT32: case TQ_UINT32: return 4;
        case TQ_FLOAT16: case TQ_BFLOAT16: case TQ_INT16: case TQ_UINT16: return 2;
        case TQ_INT8: case TQ_UINT8: return 1;
    }
    return 0;
}

}  // namespace kova::graph_detail
