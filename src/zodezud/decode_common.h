#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kova/detection.h"

namespace kova::detail {

// Boxes of class c are moved by c * kClassOffset before NMS so that boxes of
// different classes never overlap; NMS then works per class.
constexpr int kClassOffset = 7680;

inline float class_offset(int class_id) { return static_cast<float>(class_id * kClassOffset); }

// One image's detection thresholds: one value for all classes, or one per class.
// Classes past the list use entry 0. The list is never empty (checked at push).
struct ThresholdList {
    const float* values;
    int count;

    float of_class(int c) const { return c < count ? values[c] : values[0]; }
    float smallest() const { return *std::min_element(values, values + count); }
};

// Index of the first maximum among n values (lowest index of the greatest value).
inline int first_max(const float* v, int n) {
    int best = 0;
    for (int k = 1; k < n; ++k)
        if (v[k] > v[best]) best = k;
    return best;
}

// The first value that is strictly greater than all earlier ones and than 0:
// a row whose values are all 0 or below keeps class 0 with score 0.
inline int first_positive_max(const float* v, int n, float& best) {
    best = 0.0f;
    int cls = 0;
    for (int k = 0; k < n; ++k) {
        if (v[k] > best) {
            best = v[k];
            cls = k;
        }
    }
    return cls;
}

// The value first_positive_max would pick: the greatest value above 0 (NaN never wins), else 0.
// Vectorised, so rows that cannot pass a threshold are rejected without the index search.
inline float positive_max(const float* v, int n) {
    int k = 0;
    float best = 0.0f;
#if defined(__SSE2__)
    // Two independent chains; a NaN lane keeps the accumulator (max takes its second operand).
    __m128 acc = _mm_setzero_ps();
    __m128 acc2 = _mm_setzero_ps();
    for (; k + 8 <= n; k += 8) {
        acc = _mm_max_ps(_mm_loadu_ps(v + k), acc);
        acc2 = _mm_max_ps(_mm_loadu_ps(v + k + 4), acc2);
    }
    for (; k + 4 <= n; k += 4) acc = _mm_max_ps(_mm_loadu_ps(v + k), acc);
    acc = _mm_max_ps(acc2, acc);
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, acc);
    best = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
    for (; k < n; ++k)
        if (v[k] > best) best = v[k];
    return best;
}

// The class first_positive_max picks once its value `best` is known.
inline int index_of_positive_max(const float* v, int n, float best) {
    if (!(best > 0.0f)) return 0;
    int k = 0;
    while (k < n && v[k] != best) ++k;
    return k < n ? k : 0;
}

// Same rule on values spread `stride` floats apart (class-major layouts).
inline int first_positive_max_strided(const float* v, int n, std::int64_t stride, float& best) {
    best = 0.0f;
    int cls = 0;
    for (int k = 0; k < n; ++k) {
        const float s = v[k * stride];
        if (s > best) {
            best = s;
            cls = k;
        }
    }
    return cls;
}

// Candidate whose left/top edges are formed in double precision (offset added
// there) and whose far edges are the float sum edge + size.
inline DeteObjRect box_from_near_edges(int c, float score, float cx, float cy, float w, float h, double offset) {
    DeteObjRect r;
    r.class_id = c;
    r.score = score;
    r.x1 = static_cast<float>(static_cast<double>(cx) - static_cast<double>(w) * 0.5 + offset);
    r.y1 = static_cast<float>(static_cast<double>(cy) - static_cast<double>(h) * 0.5 + offset);
    r.x2 = r.x1 + w;
    r.y2 = r.y1 + h;
    r.width = w;
    r.height = h;
    return r;
}

// Candidate whose four edges are each formed in double precision from the centre.
inline DeteObjRect box_from_centre(int c, float score, float cx, float cy, float w, float h, double offset) {
    const double hw = static_cast<double>(w) * 0.5;
    const double hh = static_cast<double>(h) * 0.5;
    DeteObjRect r;
    r.class_id = c;
    r.score = score;
    r.x1 = static_cast<float>(static_cast<double>(cx) - hw + offset);
    r.y1 = static_cast<float>(static_cast<double>(cy) - hh + offset);
    r.x2 = static_cast<float>(static_cast<double>(cx) + hw + offset);
    r.y2 = static_cast<float>(static_cast<double>(cy) + hh + offset);
    r.width = w;
    r.height = h;
    return r;
}

}  // namespace kova::detail
