// The grid-filtered NMS keeps exactly what comparing every pair keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kova/detection.h"
#include "zodezud/sync_post_common.h"

namespace {

using kova::DeteObjRect;

// Used for non-finite boxes and as a NaN threshold.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Every pair compared: a record stays unless a kept higher one overlaps it above the threshold.
std::vector<int> all_pairs_descending(std::vector<DeteObjRect>& boxes, float threshold) {
    // Finite scores come first in descending order, and NaN scores go last.
    std::sort(boxes.begin(), boxes.end(), [](const DeteObjRect& a, const DeteObjRect& b) {
        return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
    });
    std::vector<int> picked;
    for (int i = 0; i < static_cast<int>(boxes.size()); ++i) {
        bool keep = true;
        // The test is written as !(iou > threshold), so a NaN IoU or a NaN threshold never
        // suppresses a box.
        for (int j : picked) keep = keep && !(kova::kova_algo_box_iou(boxes[i], boxes[j]) > threshold);
        if (keep) picked.push_back(i);
    }
    return picked;
}

// Every pair compared, from the highest score down, the list kept ascending.
std::vector<DeteObjRect> all_pairs_ascending(std::vector<DeteObjRect> boxes, float threshold, float epsilon) {
    // Ascending order: the highest-scoring record sits at the end and is visited first by the loop
    // below.
    std::sort(boxes.begin(), boxes.end(), [](const DeteObjRect& a, const DeteObjRect& b) { return a.score < b.score; });
    const size_t n = boxes.size();
    std::vector<char> alive(n, 1);
    // Walks i from n−1 down to 1; each live record removes lower-indexed records that overlap it
    // too much.
    for (size_t i = n; i-- > 1;) {
        if (!alive[i]) continue;
        for (size_t j = 0; j < i; ++j) {
            const DeteObjRect &a = boxes[i], &b = boxes[j];
            // Epsilon widens each overlap side before clamping at 0, so boxes up to epsilon apart
            // still intersect.
            const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + epsilon);
            const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + epsilon);
            const float inter = iw * ih;
            // The areas come from width and height, not from the edges, and a NaN ratio never
            // suppresses.
            if (alive[j] && inter / (a.width * a.height + b.width * b.height - inter) > threshold) alive[j] = 0;
        }
    }
    std::vector<DeteObjRect> kept;
    for (size_t i = 0; i < n; ++i)
        if (alive[i]) kept.push_back(boxes[i]);
    return kept;
}

bool same(const DeteObjRect& a, const DeteObjRect& b) {
    // NaN fields count as equal to NaN, so odd boxes can be compared.
    auto eq = [](float x, float y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    return a.class_id == b.class_id && eq(a.score, b.score) && eq(a.x1, b.x1) && eq(a.y1, b.y1) &&
           eq(a.x2, b.x2) && eq(a.y2, b.y2) && eq(a.width, b.width) && eq(a.height, b.height);
}

// Dense candidates on half-pixel corners (exact IoU ties), spread over classes moved apart by
// the class offset; `odd` mixes in huge, inverted, touching and non-finite boxes.
std::vector<DeteObjRect> dense(unsigned seed, int count, int classes, bool odd) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> centre(0, 80), size(1, 24), cls(0, classes - 1), kind(0, 19);
    std::vector<DeteObjRect> boxes;
    for (int i = 0; i < count; ++i) {
        const int c = cls(rng);
        // Each class is shifted by 7680 on both axes, far beyond a normal box, so only the huge
        // case-0 boxes reach across classes.
        const float off = static_cast<float>(c * 7680);
        // Integer sizes with x = centre − w/2 put edges on whole or half pixels, which makes IoU
        // ties exact.
        float w = static_cast<float>(size(rng)), h = static_cast<float>(size(rng));
        float x = centre(rng) - w * 0.5f + off, y = centre(rng) - h * 0.5f + off;
        // Scores from a small set, so that equal scores meet.
        const float score = static_cast<float>(1 + static_cast<int>(rng() % 64)) / 64.0f;
        if (odd) {
            // Only kinds 0 to 5 change a box, so about 6 in 20 boxes are odd.
            switch (kind(rng)) {
            case 0: w = h = 20000.0f; break;                    // wider than a class's room
            case 1: w = -w; break;                              // inverted
            case 2: x = kNan; break;
            case 3: h = kInf; break;
            case 4: x = 1e30f; break;
            case 5: x = std::floor(x); w = 1.0f; break;         // likely touching a neighbour
            default: break;
            }
        }
        boxes.push_back({c, score, x, y, x + w, y + h, w, h});
    }
    return boxes;
}

TEST(GreedySuppression, SameKeptRecordsAsComparingEveryPair) {
    const float thresholds[] = {0.45f, 0.5f, 0.0f, 1.0f, -0.1f, kNan};
    int cases = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        for (const bool odd : {false, true}) {
            for (const int classes : {1, 5}) {
                const std::vector<DeteObjRect> boxes = dense(seed, 300, classes, odd);
                for (float thr : thresholds) {
                    // Both routines sort in place, so each gets its own copy.
                    std::vector<DeteObjRect> expected_order = boxes, sorted = boxes;
                    const std::vector<int> expected = all_pairs_descending(expected_order, thr);
                    std::vector<int> picked;
                    kova::kova_algo_nms_sorted_bboxes(sorted, picked, thr);
                    ASSERT_EQ(picked, expected) << "seed " << seed << " threshold " << thr;
                    // The sorted order must match too, not only the picked indices.
                    for (size_t i = 0; i < sorted.size(); ++i) ASSERT_TRUE(same(sorted[i], expected_order[i]));

                    // Epsilon values of 0, a tiny one and 0.5 check the widened overlap against
                    // the reference.
                    for (const float eps : {0.0f, 0.00001f, 0.5f}) {
                        const std::vector<DeteObjRect> want = all_pairs_ascending(boxes, thr, eps);
                        std::vector<DeteObjRect> got = boxes;
                        kova::detail::nms_ascending(got, thr, eps, false);
                        ASSERT_EQ(got.size(), want.size()) << "seed " << seed << " threshold " << thr << " eps " << eps;
                        for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[i]));
                    }
                    ++cases;
                }
            }
        }
    }
    // 12 seeds × 2 odd settings × 2 class counts × 6 thresholds = 288 cases.
    EXPECT_EQ(cases, 12 * 2 * 2 * 6);
}

TEST(GreedySuppression, BoxesWithinEpsilonOfEachOtherOverlap) {
    // 0.25 apart: with 0.5 added to each overlap they meet, so the lower box goes; without epsilon both stay.
    const std::vector<DeteObjRect> boxes{{0, 0.9f, 0, 0, 10, 10, 10, 10}, {0, 0.8f, 10.25f, 0, 20.25f, 10, 10, 10}};
    std::vector<DeteObjRect> with_eps = boxes, without = boxes;
    kova::detail::nms_ascending(with_eps, 0.0f, 0.5f, false);
    kova::detail::nms_ascending(without, 0.0f, 0.0f, false);
    ASSERT_EQ(with_eps.size(), 1u);
    EXPECT_EQ(with_eps[0].score, 0.9f);
    EXPECT_EQ(without.size(), 2u);
}

}  // namespace
