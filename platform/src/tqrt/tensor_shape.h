#pragma once
// Shapes and element types as the runtime checks them.

#include <cstdint>
#include <string>
#include <vector>

#include "tq/tqrt.h"

namespace tqrt {

using Dims = std::vector<int>;

// Bytes per element; 0 for a code outside the element-type table.
size_t element_size(tq_data_type_e dtype);
bool is_float_type(tq_data_type_e dtype);
// Lower-case name ("float32", "int8", ...); "?" for an unknown code.
const char* type_name(tq_data_type_e dtype);
// Parses a type name; false when it names no type.
bool parse_type_name(const std::string& name, tq_data_type_e& dtype);

// Element count of dims (1 for no dimension); false on a dimension below 1 or on overflow.
bool element_count(const Dims& dims, uint64_t& count);
// Bytes of a tensor; false when invalid or beyond what one device allocation can hold (32-bit sizes).
bool tensor_bytes(tq_data_type_e dtype, const Dims& dims, uint64_t& bytes);

// Dimensions of a descriptor shape; false when dim_count lies outside [0, TQ_MAX_DIMS].
bool dims_of(const tq_tensor_shape_t& shape, Dims& dims);
tq_tensor_shape_t shape_of(const Dims& dims);
// "[1, 3, 224, 224]".
std::string dims_text(const Dims& dims);

}  // namespace tqrt
