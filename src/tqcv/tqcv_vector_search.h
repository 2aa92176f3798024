#pragma once

// The frame of the vector-search operations: presence of the library function, the call's device
// buffers (uploads, tensor inputs, work buffers) and the host copies of the results.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tqcv/tqcv_device_work.h"

namespace kova::tqcv_support {

// Host results of one top-k search: query_num x topK distances and int32 indices.
struct SearchResult {
    std::vector<float> distances;
    std::vector<std::int32_t> indices;
};

// One search or encoding call of operation `op` (for example "faiss_indexflatL2"). The buffers it
// allocates live until it is destroyed.
class VectorCall {
public:
    // Refuses a missing library function (std::runtime_error) before anything else is read.
    VectorCall(tq_handle_t handle, const char* op, const char* function, bool present);

    tq_handle_t handle() const { return handle_; }
    const std::string& op() const { return op_; }
    // "op(): text".
    std::string message(const std::string& text) const { return op_ + "(): " + text; }

    // A new device buffer; its allocation failure names `buffer`.
    DeviceBuffer& buffer(const char* buffer, std::uint64_t bytes);
    // A new device buffer named `buffer` holding `bytes` of `src`; `upload_failed` is the copy's message.
    tq_mem_desc_t upload(const char* buffer, const void* src, std::uint64_t bytes, const std::string& upload_failed);

    // Allocates the two result buffers of query_num x topK values, runs `search` on them and
    // downloads the results; `library_failed` and `download_failed` report failures.
    template <typename Search>
    SearchResult search(const char* distance_buffer, const char* index_buffer, std::uint64_t count, Search&& call,
                        const std::string& library_failed, const std::string& download_failed) {
        const DeviceBuffer& distances = buffer(distance_buffer, count * sizeof(float));
        SearchResult result{std::vector<float>(count), std::vector<std::int32_t>(count)};
        const DeviceBuffer& indices = buffer(index_buffer, count * sizeof(std::int32_t));
        if (call(distances.mem(), indices.mem()) != 0) fail<KovaRuntimeError>(library_failed);
        distances.download(result.distances.data(), download_failed);
        indices.download(result.indices.data(), download_failed);
        return result;
    }

private:
    tq_handle_t handle_;
    std::string op_;
    std::vector<std::unique_ptr<DeviceBuffer>> buffers_;
};

// Element type check of the tensor forms: KovaRuntimeError "invalid argument" after `message`.
void require_dtype(std::initializer_list<const Tensor*> tensors, tq_data_type_e dtype, const std::string& message);

// (distances, indices) as new numpy arrays of query_num x topK (lock held).
std::tuple<pybind11::array_t<float>, pybind11::array_t<int>> to_numpy(const SearchResult& r, int query_num, int topk);
// ... as new host-only tensors.
std::tuple<Tensor, Tensor> to_tensors(const SearchResult& r, int query_num, int topk);

}  // namespace kova::tqcv_support
