// Exact top-k vector search by squared L2 distance or inner product.

#include <dlfcn.h>
#include <faiss/utils/distances.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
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

// The arguments both searches take, as the caller gave them.
struct FlatRequest {
    tq_mem_desc_t query, database, buffer, similarity, index;
    int dims, queries, database_num, topk, transpose, sort_cnt, sort_mode;
};

// The norm buffers only the L2 search takes.
struct FlatNorms {
    tq_mem_desc_t query, database;
};

tq_status_t resolve_flat(tq_handle_t handle, const FlatRequest& r, FlatBuffers* b) {
    if (r.dims <= 0 || r.queries <= 0 || r.database_num <= 0 || r.topk <= 0 || r.topk > r.database_num) {
        return TQ_ERR_PARAM;
    }
    if (r.transpose != 1 || r.sort_cnt != 5 || r.sort_mode != 5) return TQ_ERR_NOT_SUPPORTED;
    const size_t q = static_cast<size_t>(r.queries), n = static_cast<size_t>(r.database_num);
    if (tq_status_t s = tqcv_emu::device_span(handle, r.query, q * r.dims, &b->query); s != TQ_SUCCESS) return s;
    if (tq_status_t s = tqcv_emu::device_span(handle, r.database, n * r.dims, &b->database); s != TQ_SUCCESS) return s;
    // The work buffer is only checked for size: the search keeps its partial results itself.
    if (r.buffer.flags.mem_type == TQ_MEM_TYPE_DEVICE && q * n * sizeof(float) > r.buffer.size) return TQ_ERR_RANGE;
    if (tq_status_t s = tqcv_emu::device_span(handle, r.similarity, q * r.topk, &b->similarity); s != TQ_SUCCESS) {
        return s;
    }
    return tqcv_emu::device_span(handle, r.index, q * r.topk, &b->index);
}

// The search runs in a few coarse tiles (query chunks, or database shards when there are few queries),
// one per OpenMP thread, each a single-threaded search: fine-grained parallel regions per block stall
// badly when the host is busy. BLAS runs single-threaded inside the tiles.
void single_threaded_blas() {
    static std::once_flag once;
    std::call_once(once, [] {
        using SetThreads = void (*)(int);
        if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
    });
}

// Top-k of queries [q0, q1) against database rows [d0, d1): the caller's search on the sub-arrays.
using TileSearch = void (*)(const FlatBuffers& b, const float* database_norm, size_t dims, size_t q0, size_t q1,
                            size_t d0, size_t d1, size_t k, float* distances, std::int64_t* labels);

void l2_tile(const FlatBuffers& b, const float* norm, size_t dims, size_t q0, size_t q1, size_t d0, size_t d1,
             size_t k, float* distances, std::int64_t* labels) {
    // The caller's database norms are used as given; the search computes the query norms itself.
    faiss::knn_L2sqr(b.query + q0 * dims, b.database + d0 * dims, dims, q1 - q0, d1 - d0, k, distances, labels,
                     norm + d0);
}

void ip_tile(const FlatBuffers& b, const float*, size_t dims, size_t q0, size_t q1, size_t d0, size_t d1, size_t k,
             float* distances, std::int64_t* labels) {
    faiss::knn_inner_product(b.query + q0 * dims, b.database + d0 * dims, dims, q1 - q0, d1 - d0, k, distances,
                             labels);
}

// Runs the tiles and writes every query's ordered top-k into the output buffers.
tq_status_t search(const FlatBuffers& b, const float* database_norm, TileSearch tile, size_t dims, size_t queries,
                   size_t database_num, size_t k, bool ascending) {
    single_threaded_blas();
    const size_t threads = static_cast<size_t>(std::max(1, omp_get_max_threads()));
    // Few queries: every tile takes all queries against one shard of the database.
    const size_t shards = queries >= 4 * threads ? 1 : std::min(threads, database_num);
    const size_t chunk = shards > 1 ? queries : (queries + threads - 1) / threads;
    const size_t chunks = (queries + chunk - 1) / chunk;
    std::vector<float> d(shards * queries * k);
    std::vector<std::int64_t> l(shards * queries * k);
    bool failed = false;
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(std::min(threads, shards * chunks)))
    for (long long t = 0; t < static_cast<long long>(shards * chunks); ++t) {
        const size_t shard = static_cast<size_t>(t) / chunks, q0 = (static_cast<size_t>(t) % chunks) * chunk;
        const size_t q1 = std::min(queries, q0 + chunk);
        const size_t d0 = database_num * shard / shards, d1 = database_num * (shard + 1) / shards;
        float* dt = d.data() + (shard * queries + q0) * k;
        std::int64_t* lt = l.data() + (shard * queries + q0) * k;
        try {
            tile(b, database_norm, dims, q0, q1, d0, d1, k, dt, lt);
        } catch (...) {
#pragma omp atomic write
            failed = true;
        }
        for (size_t i = 0; i < (q1 - q0) * k; ++i) {
            if (lt[i] >= 0) lt[i] += static_cast<std::int64_t>(d0);
        }
    }
    if (failed) return TQ_ERR_INTERNAL;
    // Per query: the shards' candidates side by side, ordered, the first k kept.
    std::vector<float> cd(shards * k);
    std::vector<std::int64_t> cl(shards * k);
    for (size_t q = 0; q < queries; ++q) {
        for (size_t s = 0; s < shards; ++s) {
            std::copy_n(d.data() + (s * queries + q) * k, k, cd.data() + s * k);
            std::copy_n(l.data() + (s * queries + q) * k, k, cl.data() + s * k);
        }
        tqcv_emu::order_results(cd.data(), cl.data(), 1, shards * k, ascending);
        std::copy_n(cd.data(), k, b.similarity + q * k);
        for (size_t i = 0; i < k; ++i) b.index[q * k + i] = static_cast<std::int32_t>(cl[i]);
    }
    return TQ_SUCCESS;
}

// Both searches: the shared checks, the norms where given, then the tiles.
tq_status_t run_flat(tq_handle_t handle, const FlatRequest& r, const FlatNorms* norms, TileSearch tile,
                     bool ascending) {
    FlatBuffers b;
    if (tq_status_t s = resolve_flat(handle, r, &b); s != TQ_SUCCESS) return s;
    float* qnorm = nullptr;
    float* dbnorm = nullptr;
    if (norms != nullptr) {
        if (tq_status_t s = tqcv_emu::device_span(handle, norms->query, r.queries, &qnorm); s != TQ_SUCCESS) return s;
        if (tq_status_t s = tqcv_emu::device_span(handle, norms->database, r.database_num, &dbnorm); s != TQ_SUCCESS) {
            return s;
        }
    }
    tqcv_emu::LaunchTimer timer(handle);
    return search(b, dbnorm, tile, r.dims, r.queries, r.database_num, r.topk, ascending);
}

}  // namespace

extern "C" {

tq_status_t tqcv_faiss_indexflatL2(tq_handle_t handle, tq_mem_desc_t query, tq_mem_desc_t database,
                                   tq_mem_desc_t query_norm, tq_mem_desc_t database_norm, tq_mem_desc_t buffer,
                                   tq_mem_desc_t sorted_similarity, tq_mem_desc_t sorted_index, int vec_dims,
                                   int query_num, int database_num, int topk, int transpose, int sort_cnt,
                                   int sort_mode) {
    TQCV_INJECTION_POINT();
    const FlatNorms norms{query_norm, database_norm};
    return run_flat(handle,
                    {query, database, buffer, sorted_similarity, sorted_index, vec_dims, query_num, database_num, topk,
                     transpose, sort_cnt, sort_mode},
                    &norms, l2_tile, true);
}

tq_status_t tqcv_faiss_indexflatIP(tq_handle_t handle, tq_mem_desc_t query, tq_mem_desc_t database,
                                   tq_mem_desc_t buffer, tq_mem_desc_t sorted_similarity, tq_mem_desc_t sorted_index,
                                   int vec_dims, int query_num, int database_num, int topk, int transpose,
                                   int sort_cnt, int sort_mode) {
    TQCV_INJECTION_POINT();
    return run_flat(handle,
                    {query, database, buffer, sorted_similarity, sorted_index, vec_dims, query_num, database_num, topk,
                     transpose, sort_cnt, sort_mode},
                    nullptr, ip_tile, false);
}

}  // extern "C"
