#pragma once

// Orders each query's results by similarity, ties by the lower database index.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace tqcv_emu {

// Sorts `k` (distance, index) results of every query in place; `ascending` for distances where
// smaller is nearer. Empty slots (index -1) go last.
inline void order_results(float* distances, std::int64_t* indices, size_t queries, size_t k, bool ascending) {
    std::vector<size_t> order(k);
    std::vector<float> d(k);
    std::vector<std::int64_t> i(k);
    for (size_t q = 0; q < queries; ++q) {
        float* dq = distances + q * k;
        std::int64_t* iq = indices + q * k;
        std::iota(order.begin(), order.end(), size_t{0});
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            if ((iq[a] < 0) != (iq[b] < 0)) return iq[b] < 0;
            if (dq[a] != dq[b]) return ascending ? dq[a] < dq[b] : dq[a] > dq[b];
            return iq[a] < iq[b];
        });
        for (size_t j = 0; j < k; ++j) {
            d[j] = dq[order[j]];
            i[j] = iq[order[j]];
        }
        std::copy(d.begin(), d.end(), dq);
        std::copy(i.begin(), i.end(), iq);
    }
}

}  // namespace tqcv_emu
