// The frame shared by the flat and product-quantisation searches.
#include "tqcv/tqcv_vector_search.h"

#include <stdexcept>

namespace kova::tqcv_support {

// The presence check runs in the constructor body, so a missing library function throws
// std::runtime_error before a caller checks any array, tensor or count; `op_` is set first because
// message() builds every later error text from it.
VectorCall::VectorCall(tq_handle_t handle, const char* op, const char* function, bool present)
    : handle_(handle), op_(op) {
    if (!present) fail<std::runtime_error>(std::string(function) + " is not available in this version, please upgrade sdk.");
}

// Each buffer lives behind a unique_ptr in `buffers_`, so the returned reference stays valid as
// later buffers are pushed, and its device memory is held until this VectorCall is destroyed.
DeviceBuffer& VectorCall::buffer(const char* buffer, std::uint64_t bytes) {
    buffers_.push_back(
        std::make_unique<DeviceBuffer>(handle_, bytes, message(std::string(buffer) + " tq_malloc_device_byte failed")));
    return *buffers_.back();
}

// The buffer is allocated under `buffer_name` before the copy, so an allocation failure and a copy
// failure are reported with different texts.
tq_mem_desc_t VectorCall::upload(const char* buffer_name, const void* src, std::uint64_t bytes,
                                 const std::string& upload_failed) {
    DeviceBuffer& b = buffer(buffer_name, bytes);
    b.upload(src, upload_failed);
    return b.mem();
}

// Throws at the first tensor whose element type differs, so later tensors in the list are not
// examined; an empty list passes.
void require_dtype(std::initializer_list<const Tensor*> tensors, tq_data_type_e dtype, const std::string& message) {
    for (const Tensor* t : tensors) {
        if (t->dtype() != dtype) fail<KovaRuntimeError>(message, "invalid argument");
    }
}

// Both arrays take the same query_num x topk shape; for example 2 queries and topk 5 give two 2 x
// 5 arrays built from the 10 stored values of each vector.
std::tuple<pybind11::array_t<float>, pybind11::array_t<int>> to_numpy(const SearchResult& r, int query_num, int topk) {
    return {tqcv_support::to_numpy(r.distances, {query_num, topk}), tqcv_support::to_numpy(r.indices, {query_num, topk})};
}

std::tuple<Tensor, Tensor> to_tensors(const SearchResult& r, int query_num, int topk) {
    return {to_tensor(r.distances, {query_num, topk}, TQ_FLOAT32), to_tensor(r.indices, {query_num, topk}, TQ_INT32)};
}

}  // namespace kova::tqcv_support
