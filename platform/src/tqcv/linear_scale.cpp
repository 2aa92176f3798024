// OpenCV's INTER_LINEAR for 8-bit pixels in fixed point: 11-bit horizontal and vertical weights,
// the horizontal sums kept exact, the vertical step rounded like OpenCV's vector code.

#include "linear_scale.h"

#include "parallel_loop.h"
#include "yuv420_planes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <immintrin.h>

namespace tqcv_emu {

namespace {

constexpr int kWeightBits = 11;
constexpr int kOne = 1 << kWeightBits;

// Source position and weights of each destination pixel along one axis. Columns past the edges
// take the edge sample at full weight; rows past them keep their weights on the edge row twice,
// which rounds differently in the vertical step.
struct Taps {
    std::vector<int> first;   // first source sample; the second is the next one, both clamped
    std::vector<int> weights;  // w0 in the low 16 bits, w1 in the high ones
    int w0(int d) const { return static_cast<short>(weights[d] & 0xffff); }
    int w1(int d) const { return weights[d] >> 16; }

    Taps(int from, int to, bool clamp_weights) : first(to), weights(to) {
        // The scale and the positions computed as OpenCV computes them, down to the float rounding.
        const double scale = 1.0 / (static_cast<double>(to) / from);
        for (int d = 0; d < to; ++d) {
            float f = static_cast<float>((d + 0.5) * scale - 0.5);
            int s = static_cast<int>(std::floor(f));
            f -= static_cast<float>(s);
            if (clamp_weights && s < 0) f = 0, s = 0;
            if (clamp_weights && s >= from - 1) f = 0, s = from - 1;
            first[d] = s;
            const int w0 = cv::saturate_cast<short>((1.f - f) * kOne), w1 = cv::saturate_cast<short>(f * kOne);
            weights[d] = (w0 & 0xffff) | (w1 << 16);
        }
    }
};

// One source row's horizontal sums, exact (up to 255 * 2^11), from destination pixel `from` on.
void horizontal_tail(const uchar* src, int width, const Taps& x, int from, int* out) {
    const int last = width - 1;
    for (size_t d = from; d < x.first.size(); ++d) {
        const int s = x.first[d];
        out[d] = src[s] * x.w0(d) + src[std::min(s + 1, last)] * x.w1(d);
    }
}

void horizontal_baseline(const uchar* src, int width, const Taps& x, int* out) {
    horizontal_tail(src, width, x, 0, out);
}

// Eight pixels a step: a gather of the 4 bytes at each first sample, its two low bytes spread to
// 16-bit lanes and multiplied with the weight pair. The last pixels, whose gather would read past
// the row, are left to the plain loop.
__attribute__((target("avx2"))) void horizontal_avx2(const uchar* src, int width, const Taps& x, int* out) {
    const int count = static_cast<int>(x.first.size());
    int d = 0;
    const __m256i low_byte = _mm256_set1_epi32(0xff);
    for (; d + 8 <= count && x.first[d + 7] + 3 < width; d += 8) {
        const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.first.data() + d));
        const __m256i bytes = _mm256_i32gather_epi32(reinterpret_cast<const int*>(src), at, 1);
        const __m256i second = _mm256_and_si256(_mm256_srli_epi32(bytes, 8), low_byte);
        const __m256i pair = _mm256_or_si256(_mm256_and_si256(bytes, low_byte), _mm256_slli_epi32(second, 16));
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.weights.data() + d));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + d), _mm256_madd_epi16(pair, w));
    }
    horizontal_tail(src, width, x, d, out);
}

// The vertical step as OpenCV's vector code rounds it, for every pixel: the sums lose 4 bits and
// each product keeps its high half.
inline void vertical(const int* __restrict s0, const int* __restrict s1, int b0, int b1, int width,
                     uchar* __restrict out) {
    for (int x = 0; x < width; ++x) {
        const int v = (((s0[x] >> 4) * b0) >> 16) + (((s1[x] >> 4) * b1) >> 16);
        out[x] = static_cast<uchar>(std::min((v + 2) >> 2, 255));
    }
}

__attribute__((flatten, target("avx2"))) void vertical_avx2(const int* s0, const int* s1, int b0, int b1, int width,
                                                             uchar* out) {
    vertical(s0, s1, b0, b1, width, out);
}
__attribute__((flatten)) void vertical_baseline(const int* s0, const int* s1, int b0, int b1, int width, uchar* out) {
    vertical(s0, s1, b0, b1, width, out);
}

// The steps for the machine, picked at the first call: load-time resolvers run before a
// sanitizer's runtime is ready.
struct Steps {
    void (*horizontal)(const uchar*, int, const Taps&, int*);
    void (*vertical)(const int*, const int*, int, int, int, uchar*);
};

const Steps& steps() {
    static const Steps picked = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? Steps{horizontal_avx2, vertical_avx2}
                                              : Steps{horizontal_baseline, vertical_baseline};
    }();
    return picked;
}

// Scales three planes of `in` source size whose rows `source(plane, row)` gives into `to`. The
// horizontal sums of the last two source rows of each plane are kept for the next output row.
template <typename Source>
void scale_linear(Source& source, cv::Size in, cv::Mat* to, int planes) {
    const cv::Size out = to[0].size();
    const Taps x(in.width, out.width, true), y(in.height, out.height, false);
    // Some 1.1 ns an output pixel of a plane on one core.
    const double nanoseconds = 1.1 * out.height * out.width * planes;
    parallel_for(cv::Range(0, out.height), nanoseconds, [&](const cv::Range& range) {
        const Steps& step = steps();
        auto rows = source.reader();
        std::vector<int> sums[3][2];
        int held[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
        for (auto& plane : sums) plane[0].resize(out.width), plane[1].resize(out.width);
        // The sums of a source row, from the other buffer when it already holds them.
        const auto sums_of = [&](int plane, int row, int slot) -> const int* {
            std::vector<int>* sum = sums[plane];
            int* key = held[plane];
            if (key[slot] != row) {
                if (key[1 - slot] == row) {
                    std::swap(sum[0], sum[1]);
                    std::swap(key[0], key[1]);
                } else {
                    step.horizontal(rows(plane, row), in.width, x, sum[slot].data());
                    key[slot] = row;
                }
            }
            return sum[slot].data();
        };
        for (int d = range.start; d < range.end; ++d) {
            const int s = y.first[d];
            for (int plane = 0; plane < planes; ++plane) {
                const int* s0 = sums_of(plane, std::clamp(s, 0, in.height - 1), 0);
                // A zero second weight reads nothing of the next row.
                const int* s1 = y.w1(d) != 0 ? sums_of(plane, std::clamp(s + 1, 0, in.height - 1), 1) : s0;
                step.vertical(s0, s1, y.w0(d), y.w1(d), out.width, to[plane].ptr<uchar>(d));
            }
        }
    });
}

// Rows of 8-bit planes.
struct PlaneRows {
    const cv::Mat* planes;
    auto reader() const {
        return [this](int plane, int row) { return planes[plane].ptr<uchar>(row); };
    }
};

// Rows of the two channels of an interleaved 8-bit matrix, each row split when first read; a reader
// keeps the last two rows.
struct InterleavedRows {
    const cv::Mat& pairs;

    class Reader {
    public:
        explicit Reader(const cv::Mat& pairs) : pairs_(pairs), rows_(2 * 2, std::vector<uchar>(pairs.cols)) {}
        const uchar* operator()(int channel, int row) {
            const int slot = row % 2;
            if (row_[slot] != row) {
                const uchar* from = pairs_.ptr<uchar>(row);
                uchar* first = rows_[slot * 2].data();
                uchar* second = rows_[slot * 2 + 1].data();
                for (int x = 0; x < pairs_.cols; ++x) first[x] = from[2 * x], second[x] = from[2 * x + 1];
                row_[slot] = row;
            }
            return rows_[slot * 2 + channel].data();
        }

    private:
        const cv::Mat& pairs_;
        std::vector<std::vector<uchar>> rows_;  // [slot][channel]
        int row_[2] = {-1, -1};
    };

    Reader reader() const { return Reader(pairs); }
};

// Rows of a 4:2:0 crop, each row pair converted when first read; a reader keeps the last two pairs.
struct ConvertedRows {
    const Yuv420Rows& yuv;

    class Reader {
    public:
        explicit Reader(const Yuv420Rows& yuv)
            : yuv_(yuv), terms_(yuv.width()), rows_(2 * 2 * 3, std::vector<uchar>(yuv.width())) {}
        const uchar* operator()(int plane, int row) {
            const int pair = row / 2, slot = pair % 2;
            if (pair_[slot] != pair) {
                uchar* b[2] = {at(slot, 0, 0), at(slot, 0, 1)};
                uchar* g[2] = {at(slot, 1, 0), at(slot, 1, 1)};
                uchar* r[2] = {at(slot, 2, 0), at(slot, 2, 1)};
                yuv_.convert(pair, b, g, r, terms_);
                pair_[slot] = pair;
            }
            return at(slot, plane, row % 2);
        }

    private:
        uchar* at(int slot, int plane, int i) { return rows_[(slot * 3 + plane) * 2 + i].data(); }

        const Yuv420Rows& yuv_;
        Yuv420Terms terms_;
        std::vector<std::vector<uchar>> rows_;  // [slot][plane][row of the pair]
        int pair_[2] = {-1, -1};
    };

    Reader reader() const { return Reader(yuv); }
};

}  // namespace

void scale_planes_linear(const cv::Mat* from, cv::Mat* to, int planes) {
    PlaneRows source{from};
    scale_linear(source, from[0].size(), to, planes);
}

void scale_interleaved_linear(const cv::Mat& pairs, cv::Mat to[2]) {
    InterleavedRows source{pairs};
    scale_linear(source, pairs.size(), to, 2);
}

void scale_yuv420_linear(const Yuv420Rows& yuv, cv::Mat to[3]) {
    ConvertedRows source{yuv};
    scale_linear(source, yuv.size(), to, 3);
}

}  // namespace tqcv_emu
