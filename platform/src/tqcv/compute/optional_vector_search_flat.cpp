// Exact top-k vector search by squared L2 distance or inner product.

#include <faiss/utils/distances.h>

#include <cstdint>
#include <vector>

#include "../image_private.h"
#include "device_span.h"
#include "top_k.h"
#include "tq/tqcv.h"

namespace {

struct FlatBuffers {
    float* query = nullptr;
    float* database = nullptr;
    float* similarity = nullptr;
    std::int32_t* index = nullptr;
};

tq_status_t resolve_flat(tq_handle_t handle, tq_mem_desc_t query, tq_mem_desc_t database, tq_mem_desc_t buffer,
                         tq_mem_desc_t similarity, tq_mem_desc_t index, int dims, int queries, int database_num,
                         int topk, int transpose, int sort_cnt, int sort_mode, FlatBuffers* b) {
    if (dims <= 0 || queries <= 0 || database_num <= 0 || topk <= 0 || topk > database_num) return TQ_ERR_PARAM;
    if (transpose != 1 || sort_cnt != 5 || sort_mode != 5) return TQ_ERR_NOT_SUPPORTED;
    const size_t q = static_cast<size_t>(queries), n = static_cast<size_t>(database_num);
    if (tq_status_t s = tqcv_emu::device_span(handle, query, q * dims, &b->query); s != TQ_SUCCESS) return s;
    if (tq_status_t s = tqcv_emu::device_span(handle, database, n * dims, &b->database); s != TQ_SUCCESS) return s;
    // The work buffer is only checked for size: the search keeps its partial results itself.
    if (buffer.flags.mem_type == TQ_MEM_TYPE_DEVICE && q * n * sizeof(float) > buffer.size) return TQ_ERR_RANGE;
    if (tq_status_t s = tqcv_emu::device_span(handle, similarity, q * topk, &b->similarity); s != TQ_SUCCESS) return s;
    return tqcv_emu::device_span(handle, index, q * topk, &b->index);
}

// Orders the results and narrows the indices to the device's int32.
void store(const FlatBuffers& b, std::vector<std::int64_t>& labels, size_t queries, size_t topk, bool ascending) {
    tqcv_emu::order_results(b.similarity, labels.data(), queries, topk, ascending);
    for (size_t i = 0; i < labels.size(); ++i) b.index[i] = static_cast<std::int32_t>(labels[i]);
}

}  // namespace

extern "C" {

tq_status_t tqcv_faiss_indexflatL2(tq_handle_t handle, tq_mem_desc_t query, tq_mem_desc_t database,
                                   tq_mem_desc_t query_norm, tq_mem_desc_t database_norm, tq_mem_desc_t buffer,
                                   tq_mem_desc_t sorted_similarity, tq_mem_desc_t sorted_index, int vec_dims,
                                   int query_num, int database_num, int topk, int transpose, int sort_cnt,
                                   int sort_mode) {
    TQCV_INJECTION_POINT();
    FlatBuffers b;
    if (tq_status_t s = resolve_flat(handle, query, database, buffer, sorted_similarity, sorted_index, vec_dims,
                                     query_num, database_num, topk, transpose, sort_cnt, sort_mode, &b);
        s != TQ_SUCCESS) {
        return s;
    }
    float* qnorm = nullptr;
    float* dbnorm = nullptr;
    if (tq_status_t s = tqcv_emu::device_span(handle, query_norm, query_num, &qnorm); s != TQ_SUCCESS) return s;
    if (tq_status_t s = tqcv_emu::device_span(handle, database_norm, database_num, &dbnorm); s != TQ_SUCCESS) return s;
    tqcv_emu::LaunchTimer timer(handle);
    std::vector<std::int64_t> labels(static_cast<size_t>(query_num) * topk);
    try {
        // The caller's database norms are used as given; the search computes the query norms itself.
        faiss::knn_L2sqr(b.query, b.database, vec_dims, query_num, database_num, topk, b.similarity, labels.data(),
                         dbnorm);
    } catch (...) {
        return TQ_ERR_INTERNAL;
    }
    store(b, labels, query_num, topk, true);
    return TQ_SUCCESS;
}

tq_status_t tqcv_faiss_indexflatIP(tq_handle_t handle, tq_mem_desc_t query, tq_mem_desc_t database,
                                   tq_mem_desc_t buffer, tq_mem_desc_t sorted_similarity, tq_mem_desc_t sorted_index,
                                   int vec_dims, int query_num, int database_num, int topk, int transpose,
                                   int sort_cnt, int sort_mode) {
    TQCV_INJECTION_POINT();
    FlatBuffers b;
    if (tq_status_t s = resolve_flat(handle, query, database, buffer, sorted_similarity, sorted_index, vec_dims,
                                     query_num, database_num, topk, transpose, sort_cnt, sort_mode, &b);
        s != TQ_SUCCESS) {
        return s;
    }
    tqcv_emu::LaunchTimer timer(handle);
    std::vector<std::int64_t> labels(static_cast<size_t>(query_num) * topk);
    try {
        faiss::knn_inner_product(b.query, b.database, vec_dims, query_num, database_num, topk, b.similarity,
                                 labels.data());
    } catch (...) {
        return TQ_ERR_INTERNAL;
    }
    store(b, labels, query_num, topk, false);
    return TQ_SUCCESS;
}

}  // extern "C"
