// Product quantisation: encoding, asymmetric (query vectors against codes) and symmetric (codes
// against codes through a table) top-k search. Layouts are documented in tq/tqcv_compute.h.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "../image_private.h"
#include "device_span.h"
#include "top_k.h"
#include "tq/tqcv.h"

namespace {

// Sizes of a product quantiser: the vector splits into slices sub-vectors of equal length, each
// coded by one of centroids centroids, at most 256 so a code fits in one byte.
struct PqShape {
    int dims;
    int slices;
    int centroids;
    // Sub-vector length; valid() requires dims to divide evenly, e.g. 128 dims in 8 slices give
    // 16.
    int sub() const { return dims / slices; }
    bool valid() const { return dims > 0 && slices > 0 && dims % slices == 0 && centroids > 0 && centroids <= 256; }
};

// Similarity of a sub-vector to a centroid: squared distance, or inner product.
float similarity(const float* a, const float* b, int n, bool inner_product) {
    float acc = 0.0f;
    if (inner_product) {
        for (int i = 0; i < n; ++i) acc += a[i] * b[i];
    } else {
        for (int i = 0; i < n; ++i) acc += (a[i] - b[i]) * (a[i] - b[i]);
    }
    return acc;
}

// table[s][c]: similarity of the vector's sub-vector s to centroid c of slice s.
void vector_table(const PqShape& p, const float* centroids, const float* vec, bool ip, float* table) {
    // Centroids are slice-major: slice s holds centroids * sub floats, centroid c of it at offset
    // c * sub. The table is slices rows of centroids entries.
    const int sub = p.sub();
    for (int s = 0; s < p.slices; ++s) {
        const float* cs = centroids + static_cast<size_t>(s) * p.centroids * sub;
        for (int c = 0; c < p.centroids; ++c) {
            table[static_cast<size_t>(s) * p.centroids + c] = similarity(vec + s * sub, cs + static_cast<size_t>(c) * sub, sub, ip);
        }
    }
}

// Inner product prefers larger values, squared distance smaller ones.
bool better(float a, float b, bool ip) { return ip ? a > b : a < b; }

// Top-k of one query given its score for every database code.
template <typename ScoreFn>
void search_codes(size_t database_num, int topk, bool ip, ScoreFn score, float* distances, std::int32_t* indices) {
    // Scores every database code before selecting, so memory grows with database_num for each
    // query.
    std::vector<std::pair<float, std::int64_t>> all(database_num);
    for (size_t j = 0; j < database_num; ++j) all[j] = {score(j), static_cast<std::int64_t>(j)};
    // Equal scores order by lower database index, so results are deterministic.
    auto cmp = [ip](const auto& a, const auto& b) {
        if (a.first != b.first) return better(a.first, b.first, ip);
        return a.second < b.second;
    };
    // Only the first topk entries end up sorted; topk <= database_num is checked by valid_search.
    std::partial_sort(all.begin(), all.begin() + topk, all.end(), cmp);
    for (int i = 0; i < topk; ++i) {
        distances[i] = all[i].first;
        indices[i] = static_cast<std::int32_t>(all[i].second);
    }
}

// A code names a centroid of its slice; one past the table would read outside it.
bool codes_in_table(const unsigned char* codes, size_t count, int centroids_num) {
    // A code must be below centroids_num; with 256 centroids every byte value passes.
    return std::all_of(codes, codes + count, [&](unsigned char c) { return c < centroids_num; });
}

// Rejects empty searches and topk above the database size, which would overrun the partial sort.
bool valid_search(int database_num, int query_num, int topk) {
    return database_num > 0 && query_num > 0 && topk > 0 && topk <= database_num;
}

}  // namespace

extern "C" {

// Each vector's similarity table is built in the caller's buffer_table, which is overwritten per
// vector and holds the last vector's table on return. Each slice's code is the centroid with the
// best entry in its row.
tq_status_t tqcv_faiss_indexPQ_encode(tq_handle_t handle, tq_mem_desc_t vectors, tq_mem_desc_t centroids,
                                      tq_mem_desc_t buffer_table, tq_mem_desc_t codes, int encode_num, int vec_dims,
                                      int slice_num, int centroids_num, int IP_metric) {
    TQCV_INJECTION_POINT();
    const PqShape p{vec_dims, slice_num, centroids_num};
    // IP_metric must be 0 (squared L2) or 1 (inner product).
    if (!p.valid() || encode_num <= 0 || (IP_metric != 0 && IP_metric != 1)) return TQ_ERR_PARAM;
    const size_t n = static_cast<size_t>(encode_num);
    float* vec = nullptr;
    float* cent = nullptr;
    float* table = nullptr;
    unsigned char* out = nullptr;
    if (tq_status_t s = tqcv_emu::device_span(handle, vectors, n * vec_dims, &vec); s != TQ_SUCCESS) return s;
    // centroids_num * vec_dims floats equal slice_num * centroids_num * sub, the layout
    // vector_table reads.
    if (tq_status_t s = tqcv_emu::device_span(handle, centroids, size_t(centroids_num) * vec_dims, &cent); s != TQ_SUCCESS) {
        return s;
    }
    if (tq_status_t s = tqcv_emu::device_span(handle, buffer_table, size_t(slice_num) * centroids_num, &table);
        s != TQ_SUCCESS) {
        return s;
    }
    // Codes are slice_num bytes per vector, vector-major.
    if (tq_status_t s = tqcv_emu::device_span(handle, codes, n * slice_num, &out); s != TQ_SUCCESS) return s;
    tqcv_emu::LaunchTimer timer(handle);
    const bool ip = IP_metric == 1;
    for (size_t i = 0; i < n; ++i) {
        vector_table(p, cent, vec + i * vec_dims, ip, table);
        for (int s = 0; s < slice_num; ++s) {
            const float* row = table + static_cast<size_t>(s) * centroids_num;
            int best = 0;
            // Strict comparison keeps the lower centroid index on ties.
            for (int c = 1; c < centroids_num; ++c) {
                if (better(row[c], row[best], ip)) best = c;
            }
            out[i * slice_num + s] = static_cast<unsigned char>(best);
        }
    }
    return TQ_SUCCESS;
}

// Asymmetric search: each raw query gets a similarity table against every slice's centroids, and a
// database code scores as the sum of the table entries its bytes select.
tq_status_t tqcv_faiss_indexPQ_ADC(tq_handle_t handle, tq_mem_desc_t centroids, tq_mem_desc_t query,
                                   tq_mem_desc_t database_codes, tq_mem_desc_t distances, tq_mem_desc_t indices,
                                   int vec_dims, int slice_num, int centroids_num, int database_num, int query_num,
                                   int topk, int IP_metric) {
    TQCV_INJECTION_POINT();
    const PqShape p{vec_dims, slice_num, centroids_num};
    if (!p.valid() || !valid_search(database_num, query_num, topk) || (IP_metric != 0 && IP_metric != 1)) {
        return TQ_ERR_PARAM;
    }
    float* cent = nullptr;
    float* q = nullptr;
    unsigned char* db = nullptr;
    float* dist = nullptr;
    std::int32_t* idx = nullptr;
    const size_t nq = static_cast<size_t>(query_num), ndb = static_cast<size_t>(database_num);
    if (tq_status_t s = tqcv_emu::device_span(handle, centroids, size_t(centroids_num) * vec_dims, &cent); s != TQ_SUCCESS) {
        return s;
    }
    if (tq_status_t s = tqcv_emu::device_span(handle, query, nq * vec_dims, &q); s != TQ_SUCCESS) return s;
    if (tq_status_t s = tqcv_emu::device_span(handle, database_codes, ndb * slice_num, &db); s != TQ_SUCCESS) return s;
    if (tq_status_t s = tqcv_emu::device_span(handle, distances, nq * topk, &dist); s != TQ_SUCCESS) return s;
    if (tq_status_t s = tqcv_emu::device_span(handle, indices, nq * topk, &idx); s != TQ_SUCCESS) return s;
    // Codes index the table directly, so all are checked before searching; one out-of-range code
    // fails the whole call.
    if (!codes_in_table(db, ndb * slice_num, centroids_num)) return TQ_ERR_PARAM;
    tqcv_emu::LaunchTimer timer(handle);
    const bool ip = IP_metric == 1;
    // Host-side table, reused and fully rewritten for each query.
    std::vector<float> table(static_cast<size_t>(slice_num) * centroids_num);
    for (size_t i = 0; i < nq; ++i) {
        vector_table(p, cent, q + i * vec_dims, ip, table.data());
        auto score = [&](size_t j) {
            const unsigned char* code = db + j * slice_num;
            float acc = 0.0f;
            // Example: 2 slices, 4 centroids, code {3, 1} scores table[0 * 4 + 3] + table[1 * 4 +
            // 1].
            for (int s = 0; s < slice_num; ++s) acc += table[static_cast<size_t>(s) * centroids_num + code[s]];
            return acc;
        };
        search_codes(ndb, topk, ip, score, dist + i * topk, idx + i * topk);
    }
    return TQ_SUCCESS;
}

// Symmetric search: query and database are both codes, and the caller's table holds slice_num
// blocks of centroids_num x centroids_num similarities, indexed by slice, query centroid and
// database centroid.
tq_status_t tqcv_faiss_indexPQ_SDC(tq_handle_t handle, tq_mem_desc_t sdc_table, tq_mem_desc_t query_codes,
                                   tq_mem_desc_t database_codes, tq_mem_desc_t distances, tq_mem_desc_t indices,
                                   int slice_num, int centroids_num, int database_num, int query_num, int topk,
                                   int IP_metric) {
    TQCV_INJECTION_POINT();
    // No vector dimensions here: only codes and the precomputed table are read.
    if (slice_num <= 0 || centroids_num <= 0 || centroids_num > 256 || !valid_search(database_num, query_num, topk) ||
        (IP_metric != 0 && IP_metric != 1)) {
        return TQ_ERR_PARAM;
    }
    float* table = nullptr;
    unsigned char* qc = nullptr;
    unsigned char* db = nullptr;
    float* dist = nullptr;
    std::int32_t* idx = nullptr;
    const size_t nq = static_cast<size_t>(query_num), ndb = static_cast<size_t>(database_num);
    const size_t k = static_cast<size_t>(centroids_num);
    if (tq_status_t s = tqcv_emu::device_span(handle, sdc_table, size_t(slice_num) * k * k, &table); s != TQ_SUCCESS) {
        return s;
    }
    if (tq_status_t s = tqcv_emu::device_span(handle, query_codes, nq * slice_num, &qc); s != TQ_SUCCESS) return s;
    if (tq_status_t s = tqcv_emu::device_span(handle, database_codes, ndb * slice_num, &db); s != TQ_SUCCESS) return s;
    if (tq_status_t s = tqcv_emu::device_span(handle, distances, nq * topk, &dist); s != TQ_SUCCESS) return s;
    if (tq_status_t s = tqcv_emu::device_span(handle, indices, nq * topk, &idx); s != TQ_SUCCESS) return s;
    // Both code sets index the table, so both are checked.
    if (!codes_in_table(qc, nq * slice_num, centroids_num) || !codes_in_table(db, ndb * slice_num, centroids_num)) {
        return TQ_ERR_PARAM;
    }
    tqcv_emu::LaunchTimer timer(handle);
    const bool ip = IP_metric == 1;
    for (size_t i = 0; i < nq; ++i) {
        const unsigned char* query = qc + i * slice_num;
        auto score = [&](size_t j) {
            const unsigned char* code = db + j * slice_num;
            float acc = 0.0f;
            // Example: s = 1, k = 4, query code 2, database code 3 read entry (1 * 4 + 2) * 4 + 3
            // = 27.
            for (int s = 0; s < slice_num; ++s) acc += table[(static_cast<size_t>(s) * k + query[s]) * k + code[s]];
            return acc;
        };
        search_codes(ndb, topk, ip, score, dist + i * topk, idx + i * topk);
    }
    return TQ_SUCCESS;
}

}  // extern "C"
