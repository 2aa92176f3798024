// Suppression, Fourier transforms and vector search of the vision library on device memory.
#include <dlfcn.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/emu_fixture.h"
#include "tq/tqcv.h"

namespace {

// Builds on EmuTest's handle_ and alloc: every buffer made through device() is recorded in
// buffers_ and freed at teardown, so a test may pass device(...) straight into a call without
// keeping the descriptor.
class TqcvComputeTest : public EmuTest {
protected:
    // Device buffers are freed first, while handle_ can still serve them; the base teardown runs
    // last.
    void TearDown() override {
        for (const tq_mem_desc_t& m : buffers_) tq_free_device(handle_, m);
        EmuTest::TearDown();
    }

    // Device memory holding `values` (freed after the test).
    template <typename T>
    tq_mem_desc_t device(const std::vector<T>& values) {
        // The byte size is count times sizeof(T), narrowed to unsigned int; device_zeros<char>(4 +
        // 20 * 4) gives 84 bytes.
        tq_mem_desc_t mem = alloc(static_cast<unsigned int>(values.size() * sizeof(T)));
        // The const_cast only fits the copy call's non-const pointer parameter. A failed copy is
        // recorded as a test failure, but the descriptor is still tracked and returned.
        EXPECT_EQ(tq_memcpy_s2d(handle_, mem, const_cast<T*>(values.data())), TQ_SUCCESS);
        buffers_.push_back(mem);
        return mem;
    }

    // A value-initialised vector of count elements, so the buffer starts as all zero bytes;
    // device_zeros<float>(8) is 32 bytes.
    template <typename T>
    tq_mem_desc_t device_zeros(size_t count) {
        return device(std::vector<T>(count));
    }

    template <typename T>
    std::vector<T> host(const tq_mem_desc_t& mem) {
        // The element count comes from the buffer's byte size, so host<char> of the 84-byte NMS
        // block yields 84 chars. A size that is not a multiple of sizeof(T) drops the remainder.
        std::vector<T> values(mem.size / sizeof(T));
        EXPECT_EQ(tq_memcpy_d2s(handle_, values.data(), mem), TQ_SUCCESS);
        return values;
    }

    std::vector<tq_mem_desc_t> buffers_;
};

// ---- suppression ----

TEST_F(TqcvComputeTest, NmsKeepsByDescendingScoreAndDropsOnlyOverlapsAboveTheThreshold) {
    // Sorted by score, the order is box 1, box 0, box 2, box 3. Box 0 meets box 1 in 10 by 10 out
    // of a 10 by 20 union, so IoU is 100 / 200 = 0.5, which is not above the threshold. Box 2
    // equals box 0 (IoU 1) and is dropped, and box 3 overlaps nothing.
    const std::vector<face_rect_t> boxes = {
        {0, 0, 10, 10, 0.5f},    // IoU 0.5 with the next box: kept at threshold 0.5
        {0, 0, 10, 20, 0.9f},
        {0, 0, 10, 10, 0.5f},    // same score as box 0, same box: dropped after it
        {50, 50, 60, 60, 0.1f},  // apart
    };
    const tq_mem_desc_t in = device(boxes);
    // The result block is a 4-byte count followed by 20 bytes per proposal, room for all four
    // boxes even though only three survive.
    const tq_mem_desc_t out = device_zeros<char>(4 + 20 * boxes.size());
    ASSERT_EQ(tqcv_nms(handle_, in, 4, 0.5f, out), TQ_SUCCESS);
    const std::vector<char> block = host<char>(out);
    // The count is read from the block's start and the kept boxes from offset 4, matching the size
    // allotted above.
    const auto* result = reinterpret_cast<const tqcv_nms_result*>(block.data());
    ASSERT_EQ(result->size, 3);
    const auto* kept = reinterpret_cast<const face_rect_t*>(block.data() + 4);
    // Kept boxes come out by descending score: box 1, then box 0 (y2 of 10, not box 1's 20), then
    // the distant box.
    EXPECT_FLOAT_EQ(kept[0].score, 0.9f);
    EXPECT_FLOAT_EQ(kept[1].y2, 10.0f);
    EXPECT_FLOAT_EQ(kept[2].x1, 50.0f);
}

TEST_F(TqcvComputeTest, NmsRefusesABlockWithoutRoomForEveryProposal) {
    const std::vector<face_rect_t> boxes(3, face_rect_t{0, 0, 1, 1, 1});
    // The block holds two proposals for three boxes and is refused, although identical boxes would
    // leave only one after suppression; room is checked against the input count. A negative count
    // is refused as well.
    EXPECT_NE(tqcv_nms(handle_, device(boxes), 3, 0.5f, device_zeros<char>(4 + 20 * 2)), TQ_SUCCESS);
    EXPECT_NE(tqcv_nms(handle_, device(boxes), -1, 0.5f, device_zeros<char>(64)), TQ_SUCCESS);
}

// ---- Fourier transforms ----

// The forward transform of a plan, then the inverse of its result.
std::vector<std::complex<float>> run_fft(tq_handle_t h, tqcv_fft_plan_t plan, tq_mem_desc_t re, tq_mem_desc_t im,
                                         tq_mem_desc_t out_re, tq_mem_desc_t out_im, size_t n) {
    // Input and output are separate real and imaginary planes. Both outputs are copied back and
    // zipped, so n must equal the element count of each output buffer.
    EXPECT_EQ(tqcv_fft_execute(h, re, im, out_re, out_im, plan), TQ_SUCCESS);
    std::vector<float> r(n), i(n);
    tq_memcpy_d2s(h, r.data(), out_re);
    tq_memcpy_d2s(h, i.data(), out_im);
    std::vector<std::complex<float>> z(n);
    for (size_t k = 0; k < n; ++k) z[k] = {r[k], i[k]};
    return z;
}

TEST_F(TqcvComputeTest, FftRowsAreUnscaledForwardAndScaledByOneOverNInverse) {
    // Two rows of four: an impulse and a constant.
    const std::vector<float> re = {1, 0, 0, 0, 2, 2, 2, 2}, im(8, 0.0f);
    const tq_mem_desc_t in_re = device(re), in_im = device(im);
    const tq_mem_desc_t out_re = device_zeros<float>(8), out_im = device_zeros<float>(8);
    tqcv_fft_plan_t forward = nullptr, inverse = nullptr;
    ASSERT_EQ(tqcv_fft_1d_create_plan(handle_, 2, 4, true, &forward), TQ_SUCCESS);
    ASSERT_EQ(tqcv_fft_1d_create_plan(handle_, 2, 4, false, &inverse), TQ_SUCCESS);
    const auto spectrum = run_fft(handle_, forward, in_re, in_im, out_re, out_im, 8);
    // Row 0, the impulse, transforms to all ones. Row 1, four 2s, gives 2 + 2 + 2 + 2 = 8 at bin 0
    // and zero elsewhere, which holds only if the forward side is unscaled.
    const std::vector<std::complex<float>> expected = {1, 1, 1, 1, 8, 0, 0, 0};
    for (size_t k = 0; k < 8; ++k) EXPECT_NEAR(std::abs(spectrum[k] - expected[k]), 0.0f, 1e-5f) << k;
    // The inverse of the spectrum gives the rows back.
    const tq_mem_desc_t back_re = device_zeros<float>(8), back_im = device_zeros<float>(8);
    // The forward outputs feed the inverse directly; [8, 0, 0, 0] gives 8 / 4 = 2 in every slot
    // only if the inverse divides by n.
    const auto back = run_fft(handle_, inverse, out_re, out_im, back_re, back_im, 8);
    for (size_t k = 0; k < 8; ++k) EXPECT_NEAR(std::abs(back[k] - std::complex<float>(re[k])), 0.0f, 1e-5f) << k;
    tqcv_fft_destroy_plan(handle_, forward);
    tqcv_fft_destroy_plan(handle_, inverse);
}

// Every row of `x` (rows of n) transformed by the definition, in double: forward with
// exp(-2 pi i jk / n), inverse with exp(+2 pi i jk / n) and scaled by 1/n.
std::vector<std::complex<double>> direct_dft(const std::vector<std::complex<double>>& x, size_t n, bool forward) {
    std::vector<std::complex<double>> out(x.size());
    // sign selects exp(−…) for forward and exp(+…) for inverse. Rows are independent, stepping
    // through x by n.
    const double sign = forward ? -1.0 : 1.0;
    for (size_t row = 0; row < x.size(); row += n) {
        for (size_t k = 0; k < n; ++k) {
            std::complex<double> sum = 0;
            for (size_t j = 0; j < n; ++j) {
                // j * k is reduced modulo n before conversion to keep the angle below 2 pi: for n
                // = 127 and j = k = 126, 15876 % 127 = 1.
                sum += x[row + j] * std::polar(1.0, sign * 2.0 * M_PI * static_cast<double>(j * k % n) / n);
            }
            out[row + k] = forward ? sum : sum / static_cast<double>(n);
        }
    }
    return out;
}

TEST_F(TqcvComputeTest, FftOfAPrimeLengthBeyondTheDirectFactorsMatchesTheDefinitionBothWays) {
    // 127 is prime, so the transform cannot be split into smaller lengths. Two rows check that
    // each row is transformed on its own.
    constexpr int kRows = 2, kLength = 127;
    constexpr size_t kCount = kRows * kLength;
    std::vector<float> re(kCount), im(kCount);
    std::vector<std::complex<double>> x(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        // A quadratic phase spreads energy over all bins, and a non-zero imaginary part makes both
        // input planes count.
        re[i] = static_cast<float>(std::sin(0.37 * i * i + 1.0));
        im[i] = static_cast<float>(std::cos(1.3 * i));
        x[i] = {re[i], im[i]};
    }
    const tq_mem_desc_t in_re = device(re), in_im = device(im);
    // Both directions read the same input buffers, each into fresh zeroed outputs, and each plan
    // is destroyed right after its run.
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "inverse");
        tqcv_fft_plan_t plan = nullptr;
        ASSERT_EQ(tqcv_fft_1d_create_plan(handle_, kRows, kLength, forward, &plan), TQ_SUCCESS);
        const auto got = run_fft(handle_, plan, in_re, in_im, device_zeros<float>(kCount),
                                 device_zeros<float>(kCount), kCount);
        tqcv_fft_destroy_plan(handle_, plan);
        const auto want = direct_dft(x, kLength, forward);
        // Bins are about sqrt(n) (forward) or 1/sqrt(n) (inverse) in size; a wrong twiddle or index
        // is off by as much, float rounding by about a millionth of it.
        const double tolerance = 1e-4 * (forward ? std::sqrt(kLength) : 1.0 / std::sqrt(kLength));
        for (size_t k = 0; k < kCount; ++k) {
            EXPECT_NEAR(std::abs(std::complex<double>(got[k]) - want[k]), 0.0, tolerance) << k;
        }
    }
}

TEST_F(TqcvComputeTest, FftRefusesOutputsSmallerThanThePlan) {
    tqcv_fft_plan_t plan = nullptr;
    // A 4 by 4 plan covers 16 values, and the last buffer holds only 15 floats, so the call must
    // be refused. A plan with zero rows fails at creation.
    ASSERT_EQ(tqcv_fft_2d_create_plan(handle_, 4, 4, true, &plan), TQ_SUCCESS);
    EXPECT_NE(tqcv_fft_execute_real_input(handle_, device_zeros<float>(16), device_zeros<float>(16),
                                          device_zeros<float>(15), plan),
              TQ_SUCCESS);
    tqcv_fft_destroy_plan(handle_, plan);
    EXPECT_NE(tqcv_fft_2d_create_plan(handle_, 0, 4, true, &plan), TQ_SUCCESS);
}

// ---- short-time transforms ----

TEST_F(TqcvComputeTest, StftFramesCountAndInverseRoundTrip) {
    // bins = n_fft / 2 + 1 = 5 and, with centring, frames = 50 / 2 + 1 = 26, so each output plane
    // holds 5 * 26 = 130 floats.
    const int L = 50, n_fft = 8, hop = 2, bins = 5, frames = L / hop + 1;
    std::vector<float> x(L), zeros(L, 0.0f);
    for (int i = 0; i < L; ++i) x[i] = std::sin(0.3f * i) + 0.1f * i;
    // The NAN fill makes any element the call leaves unwritten fail the checks that read it.
    std::vector<float> re(bins * frames, NAN), im(bins * frames, NAN);
    ASSERT_EQ(tqcv_stft(handle_, x.data(), zeros.data(), re.data(), im.data(), 1, L, true, TQCV_STFT_PAD_REFLECT,
                        n_fft, TQCV_STFT_WIN_HANN, hop, false),
              TQ_SUCCESS);
    // Bin 0 of frame 0 is the windowed sum of the reflected, centred first frame.
    float dc = 0.0f;
    for (int n = 0; n < n_fft; ++n) {
        const float w = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * n / n_fft);
        // The periodic Hann weight over the centred frame, which covers samples −4..3. Reflect
        // padding maps sample −k to k, so n = 0 reads x[4] and n = 3 reads x[1].
        dc += w * x[std::abs(n - n_fft / 2)];
    }
    EXPECT_NEAR(re[0], dc, 1e-4f);
    std::vector<float> back(L), back_im(L);
    // Same padding, window, hop and length as the forward call; every sample must return within
    // 1e-4.
    ASSERT_EQ(tqcv_istft(handle_, re.data(), im.data(), back.data(), back_im.data(), 1, L, true,
                         TQCV_STFT_PAD_REFLECT, n_fft, TQCV_STFT_WIN_HANN, hop, false),
              TQ_SUCCESS);
    for (int i = 0; i < L; ++i) EXPECT_NEAR(back[i], x[i], 1e-4f) << i;
}

TEST_F(TqcvComputeTest, StftRefusesUnknownCodesAndZeroHops) {
    // For L = 32, hop 1 and centring there are 33 frames of 5 bins, so out holds exactly 5 * 33
    // floats. x and out are passed for both planes because only the return codes are compared.
    std::vector<float> x(32), out(5 * 33);
    const auto stft = [&](int pad, int win, int hop) {
        return tqcv_stft(handle_, x.data(), x.data(), out.data(), out.data(), 1, 32, true, pad, 8, win, hop, false);
    };
    // The first call shows the baseline is accepted, so each refusal below comes from the one
    // argument changed.
    EXPECT_EQ(stft(TQCV_STFT_PAD_CONSTANT, TQCV_STFT_WIN_RECT, 1), TQ_SUCCESS);
    EXPECT_NE(stft(2, TQCV_STFT_WIN_RECT, 1), TQ_SUCCESS);
    EXPECT_NE(stft(TQCV_STFT_PAD_CONSTANT, 3, 1), TQ_SUCCESS);
    EXPECT_NE(stft(TQCV_STFT_PAD_CONSTANT, TQCV_STFT_WIN_RECT, 0), TQ_SUCCESS);
}

// ---- vector search ----

TEST_F(TqcvComputeTest, FlatL2GivesSquaredDistancesWithTiesToTheLowerIndex) {
    // Database points on a line: 0, 2, 2 (a tie), 5; the query sits at 1.
    const std::vector<float> db = {0, 2, 2, 5}, db_norm = {0, 4, 4, 25}, q = {1}, q_norm = {1};
    const tq_mem_desc_t dist = device_zeros<float>(3), idx = device_zeros<int32_t>(3);
    // Squared distance is |q|² + |db|² − 2 q·db: point 0 gives 1 + 0 − 0 = 1, each point at 2
    // gives 1 + 4 − 4 = 1, and point 5 gives 1 + 25 − 10 = 16. The top three are therefore all at
    // 1.
    ASSERT_EQ(tqcv_faiss_indexflatL2(handle_, device(q), device(db), device(q_norm), device(db_norm),
                                     device_zeros<float>(4), dist, idx, 1, 1, 4, 3, 1, 5, 5),
              TQ_SUCCESS);
    // All three tie, and ties resolve by ascending index, giving 0, 1, 2.
    EXPECT_EQ(host<int32_t>(idx), (std::vector<int32_t>{0, 1, 2}));
    const auto d = host<float>(dist);
    EXPECT_NEAR(d[0], 1.0f, 1e-5f);
    EXPECT_NEAR(d[1], 1.0f, 1e-5f);
    EXPECT_NEAR(d[2], 1.0f, 1e-5f);
}

TEST_F(TqcvComputeTest, FlatSearchRefusesOtherModesAndShortBuffers) {
    const tq_mem_desc_t db = device(std::vector<float>{1, 2, 3, 4}), q = device(std::vector<float>{1, 1});
    // Each call gets a fresh two-int32 index buffer; only the scratch buffer, the distance buffer,
    // topK and the sort mode vary.
    const auto ip = [&](tq_mem_desc_t buffer, tq_mem_desc_t dist, int topk, int sort_mode) {
        return tqcv_faiss_indexflatIP(handle_, q, db, buffer, dist, device_zeros<int32_t>(2), 2, 1, 2, topk, 1, 5,
                                      sort_mode);
    };
    // The baseline is accepted. Each later line changes one thing: sort mode 4, a one-float
    // scratch buffer, a one-float distance buffer, topK 3.
    EXPECT_EQ(ip(device_zeros<float>(2), device_zeros<float>(2), 2, 5), TQ_SUCCESS);
    EXPECT_NE(ip(device_zeros<float>(2), device_zeros<float>(2), 2, 4), TQ_SUCCESS);
    EXPECT_NE(ip(device_zeros<float>(1), device_zeros<float>(2), 2, 5), TQ_SUCCESS);
    EXPECT_NE(ip(device_zeros<float>(2), device_zeros<float>(1), 2, 5), TQ_SUCCESS);
    EXPECT_NE(ip(device_zeros<float>(2), device_zeros<float>(2), 3, 5), TQ_SUCCESS);  // topK above the database
}

TEST_F(TqcvComputeTest, PqEncodesEachSliceToItsNearestCentroidAndSearchesByCodes) {
    // Two slices of one value; centroids [slice][centroid]: slice 0 {0, 10}, slice 1 {-1, 1}.
    const std::vector<float> centroids = {0, 10, -1, 1};
    const std::vector<float> vectors = {9, -0.5f, 1, 3};
    const tq_mem_desc_t codes = device_zeros<uint8_t>(4);
    // Vector 0 is (9, −0.5): 9 is nearest 10 (code 1) and −0.5 is nearest −1 (code 0). Vector 1 is
    // (1, 3), giving codes 0 and 1.
    ASSERT_EQ(tqcv_faiss_indexPQ_encode(handle_, device(vectors), device(centroids), device_zeros<float>(4), codes, 2,
                                        2, 2, 2, 0),
              TQ_SUCCESS);
    EXPECT_EQ(host<uint8_t>(codes), (std::vector<uint8_t>{1, 0, 0, 1}));
    // Asymmetric: the query (10, 1) is nearest to vector 0 (codes 1, 0): 0 + 4.
    const tq_mem_desc_t dist = device_zeros<float>(2), idx = device_zeros<int32_t>(2);
    ASSERT_EQ(tqcv_faiss_indexPQ_ADC(handle_, device(centroids), device(std::vector<float>{10, 1}), codes, dist, idx,
                                     2, 2, 2, 2, 1, 2, 0),
              TQ_SUCCESS);
    EXPECT_EQ(host<int32_t>(idx), (std::vector<int32_t>{0, 1}));
    // Vector 0 decodes to (10, −1): (10 − 10)² + (1 − (−1))² = 4. Vector 1 decodes to (0, 1): 100
    // + 0 = 100. Ascending order puts vector 0 first.
    EXPECT_EQ(host<float>(dist), (std::vector<float>{4, 100}));
    // Symmetric: table[s][q][d] = q == d ? 0 : 1; query codes (0, 1) match vector 1 fully.
    const std::vector<float> table = {0, 1, 1, 0, 0, 1, 1, 0};
    // Vector 0 has codes (1, 0), costing table[0][0][1] + table[1][1][0] = 1 + 1 = 2. Vector 1 has
    // codes (0, 1) and costs 0.
    ASSERT_EQ(tqcv_faiss_indexPQ_SDC(handle_, device(table), device(std::vector<uint8_t>{0, 1}), codes, dist, idx, 2,
                                     2, 2, 1, 2, 0),
              TQ_SUCCESS);
    EXPECT_EQ(host<int32_t>(idx), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(host<float>(dist), (std::vector<float>{0, 2}));
    // A code outside the table is refused.
    EXPECT_NE(tqcv_faiss_indexPQ_SDC(handle_, device(table), device(std::vector<uint8_t>{0, 2}), codes, dist, idx, 2,
                                     2, 2, 1, 2, 0),
              TQ_SUCCESS);
}

TEST(TqcvComputeLibrary, TheMinimalVariantLacksOnlyTheOptionalComputeFunctions) {
    const char* optional[] = {"tqcv_stft", "tqcv_istft", "tqcv_faiss_indexflatL2", "tqcv_faiss_indexflatIP",
                              "tqcv_faiss_indexPQ_encode", "tqcv_faiss_indexPQ_ADC", "tqcv_faiss_indexPQ_SDC"};
    for (const char* path : {KOVA_TQCV_LIBRARY, KOVA_TQCV_MINIMAL_LIBRARY}) {
        // RTLD_NOW resolves every undefined symbol at open, so a library with an unresolved
        // reference fails here and not at its first call.
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        // The variant is identified by comparing the path with the minimal library's macro.
        const bool minimal = std::string(path) == KOVA_TQCV_MINIMAL_LIBRARY;
        // For each of the seven optional names, dlsym must return null exactly when the library is
        // the minimal one.
        for (const char* name : optional) EXPECT_EQ(dlsym(library, name) == nullptr, minimal) << path << " " << name;
        // These three must resolve in both variants.
        for (const char* name : {"tqcv_nms", "tqcv_fft_execute", "tqcv_image_sobel"}) {
            EXPECT_NE(dlsym(library, name), nullptr) << path << " " << name;
        }
        // Closed before the next variant is opened.
        dlclose(library);
    }
}

}  // namespace
