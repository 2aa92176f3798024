/*
 * Maps element-type codes to names and sizes through one table, and checks shapes against it.
 * element_count and tensor_bytes refuse dimensions below 1 and sizes beyond 32 bits. dims_of and
 * shape_of convert between descriptor shapes and Dims, and dims_text formats Dims for messages.
 */
#include "tensor_shape.h"

#include <limits>

namespace tqrt {

namespace {
struct TypeEntry {
    tq_data_type_e dtype;
    const char* name;
    size_t size;
};
constexpr TypeEntry kTypes[] = {
    {TQ_FLOAT32, "float32", 4}, {TQ_FLOAT16, "float16", 2}, {TQ_INT8, "int8", 1},
    {TQ_UINT8, "uint8", 1},     {TQ_INT16, "int16", 2},     {TQ_UINT16, "uint16", 2},
    {TQ_INT32, "int32", 4},     {TQ_UINT32, "uint32", 4},   {TQ_BFLOAT16, "bfloat16", 2},
};

// Linear search over the table; a code that is not listed gives null, which the callers turn into
// 0 or "?".
const TypeEntry* entry(tq_data_type_e dtype) {
    for (const auto& e : kTypes)
        if (e.dtype == dtype) return &e;
    return nullptr;
}
}  // namespace

size_t element_size(tq_data_type_e dtype) {
    const TypeEntry* e = entry(dtype);
    return e ? e->size : 0;
}

bool is_float_type(tq_data_type_e dtype) {
    return dtype == TQ_FLOAT32 || dtype == TQ_FLOAT16 || dtype == TQ_BFLOAT16;
}

const char* type_name(tq_data_type_e dtype) {
    const TypeEntry* e = entry(dtype);
    return e ? e->name : "?";
}

bool parse_type_name(const std::string& name, tq_data_type_e& dtype) {
    for (const auto& e : kTypes)
        if (name == e.name) {
            dtype = e.dtype;
            return true;
        }
    return false;
}

bool element_count(const Dims& dims, uint64_t& count) {
    uint64_t n = 1;
    for (int d : dims) {
        if (d < 1) return false;
        // Checked before multiplying, so the product never wraps around.
        if (n > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) return false;
        n *= static_cast<uint64_t>(d);
    }
    count = n;
    return true;
}

bool tensor_bytes(tq_data_type_e dtype, const Dims& dims, uint64_t& bytes) {
    uint64_t count = 0;
    const size_t size = element_size(dtype);
    if (size == 0 || !element_count(dims, count)) return false;
    // The limit is the 32-bit maximum: 2^30 float32 elements make 2^32 bytes, which exceeds
    // 4294967295 / 4 = 1073741823 elements and is refused.
    if (count > std::numeric_limits<uint32_t>::max() / size) return false;
    bytes = count * size;
    return true;
}

bool dims_of(const tq_tensor_shape_t& shape, Dims& dims) {
    if (shape.dim_count < 0 || shape.dim_count > TQ_MAX_DIMS) return false;
    // Values are copied unchecked; dimensions below 1 are caught later by element_count.
    dims.assign(shape.dims, shape.dims + shape.dim_count);
    return true;
}

tq_tensor_shape_t shape_of(const Dims& dims) {
    tq_tensor_shape_t shape{};
    shape.dim_count = static_cast<int>(dims.size());
    // At most TQ_MAX_DIMS entries are copied into the descriptor.
    for (size_t i = 0; i < dims.size() && i < TQ_MAX_DIMS; ++i) shape.dims[i] = dims[i];
    return shape;
}

std::string dims_text(const Dims& dims) {
    std::string text = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(dims[i]);
    }
    return text + "]";
}

}  // namespace tqrt
