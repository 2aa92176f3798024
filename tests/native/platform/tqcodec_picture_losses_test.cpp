// The hardware decoders' bookkeeping of lost pictures: which decoded pictures are whole after one
// was lost, and that each picture that went in and will not come out whole is counted once.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/src/tqcodec/picture_losses.h"

namespace {

constexpr int64_t kNoPts = std::numeric_limits<int64_t>::min();

// Eight pictures in decode order, shown in that order, key pictures at 0 and 4.
tqcodec::PictureLosses two_groups() {
    tqcodec::PictureLosses losses;
    for (int64_t n = 0; n < 8; ++n) EXPECT_EQ(losses.sent(n, n % 4 == 0, 10 * n, true), 0);
    return losses;
}

// Each picture of the clip either comes out (and is judged) or was lost; the total counted lost,
// the drain included, and which pictures were whole.
struct Outcome {
    int lost = 0;
    std::vector<int64_t> whole;
};

Outcome run(tqcodec::PictureLosses& losses, const std::vector<int64_t>& lost, const std::vector<int64_t>& out) {
    Outcome outcome;
    for (int64_t n : lost) outcome.lost += losses.lost(n);
    for (int64_t n : out) {
        int now = 0;
        if (losses.whole(n, 10 * n, n % 4 == 0, &now)) outcome.whole.push_back(n);
        outcome.lost += now;
    }
    outcome.lost += losses.drained();
    return outcome;
}

struct LossCase {
    const char* name;
    std::vector<int64_t> lost;  // allocations that failed
    std::vector<int64_t> out;   // pictures the codec gave (it may keep damaged ones back)
    std::vector<int64_t> whole;
};

class PictureLossesTest : public testing::TestWithParam<LossCase> {};

TEST_P(PictureLossesTest, DamagedUpToTheNextKeyPictureEachCountedOnce) {
    const LossCase& c = GetParam();
    tqcodec::PictureLosses losses = two_groups();
    const Outcome outcome = run(losses, c.lost, c.out);
    EXPECT_EQ(outcome.whole, c.whole);
    EXPECT_EQ(outcome.lost, 8 - static_cast<int>(c.whole.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Positions, PictureLossesTest,
    testing::Values(LossCase{"none", {}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
                    // The codec keeps back the pictures after a lost key picture; the next key counts them.
                    LossCase{"first_key", {0}, {4, 5, 6, 7}, {4, 5, 6, 7}},
                    LossCase{"after_key", {1}, {0, 2, 3, 4, 5, 6, 7}, {0, 4, 5, 6, 7}},
                    LossCase{"group_end", {3}, {0, 1, 2, 4, 5, 6, 7}, {0, 1, 2, 4, 5, 6, 7}},
                    LossCase{"second_key", {4}, {0, 1, 2, 3, 7}, {0, 1, 2, 3}},
                    LossCase{"both_groups", {2, 5}, {0, 1, 3, 4, 6, 7}, {0, 1, 4}},
                    // Twice for one picture (a concealment buffer, then its own): counted once.
                    LossCase{"twice", {6, 6}, {0, 1, 2, 3, 4, 5, 7}, {0, 1, 2, 3, 4, 5}},
                    // Reported after later pictures went in (frame threads), still in time.
                    LossCase{"late", {5, 1}, {0, 2, 3, 4, 6, 7}, {0, 4}}),
    [](const testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// A leading picture (decoded after its key picture, shown before it) may refer to pictures before
// the key: damaged by a loss there; the pictures shown after the key are whole.
TEST(PictureLosses, LeadingPicturesOfAKeyStayDamaged) {
    tqcodec::PictureLosses losses;
    const int64_t pts[] = {0, 30, 10, 20, 70, 50, 60};  // key pictures at 0 and 4 (pts 70)
    for (int64_t n = 0; n < 7; ++n) losses.sent(n, n == 0 || n == 4, pts[n], true);
    EXPECT_EQ(losses.lost(2), 1);
    int lost = 0;
    EXPECT_TRUE(losses.whole(0, 0, true, &lost));
    EXPECT_FALSE(losses.whole(3, 20, false, &lost));
    EXPECT_TRUE(losses.whole(1, 30, false, &lost));  // decoded before the loss
    EXPECT_FALSE(losses.whole(5, 50, false, &lost));
    EXPECT_FALSE(losses.whole(6, 60, false, &lost));
    EXPECT_TRUE(losses.whole(4, 70, true, &lost));
    // Without a pts the key's order is all there is.
    tqcodec::PictureLosses unknown;
    for (int64_t n = 0; n < 3; ++n) unknown.sent(n, n == 1, kNoPts, true);
    unknown.lost(0);
    EXPECT_TRUE(unknown.whole(2, kNoPts, false, &lost));
}

// Pictures skipped on purpose (key pictures only) are never counted; one that never comes out is
// counted at the drain; the bookkeeping of pictures that never come out stays bounded.
TEST(PictureLosses, SkippedPicturesAreNotLostAndMissingOnesAreBounded) {
    tqcodec::PictureLosses skipping;
    for (int64_t n = 0; n < 8; ++n) skipping.sent(n, n % 4 == 0, n, n % 4 == 0);
    int lost = 0;
    EXPECT_TRUE(skipping.whole(0, 0, true, &lost));
    EXPECT_TRUE(skipping.whole(4, 4, true, &lost));
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(skipping.drained(), 0);

    tqcodec::PictureLosses refused;
    int given_up = 0;
    for (int64_t n = 0; n < 2000; ++n) given_up += refused.sent(n, false, n, true);
    EXPECT_GT(given_up, 0);
    EXPECT_EQ(given_up + refused.drained(), 2000);
}

}  // namespace
