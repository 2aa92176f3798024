/*
 * Checks the kova detection helpers: signed 1-D overlap, intersection, union and IoU taken from
 * x1, y1, width and height, the score sort order, sigmoid saturation, NMS that sorts its input in
 * place, and rounding into detection tuples. box builds a record from its top-left corner and
 * size.
 */
#include "kova/detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kova::DeteObjRect;

// The field order is class, score, x1, y1, x2, y2, width, height.
DeteObjRect box(float x, float y, float w, float h, float score = 0.5f, int cls = 0) {
    return DeteObjRect{cls, score, x, y, x + w, y + h, w, h};
}

TEST(BoxHelpers, OverlapIsSignedAndIntersectionClampsDisjointIntervals) {
    // Spans 0..10 and 20..25 give min(10,25)−max(0,20) = −10; spans 0..10 and 5..15 give 5.
    EXPECT_FLOAT_EQ(kova::kova_algo_overlap(0, 10, 20, 5), -10.0f);
    EXPECT_FLOAT_EQ(kova::kova_algo_overlap(0, 10, 5, 10), 5.0f);
    // Disjoint in x, overlapping in y: no area.
    EXPECT_EQ(kova::kova_algo_box_intersection(box(0, 0, 10, 10), box(20, 0, 5, 10)), 0.0f);
}

TEST(BoxHelpers, IouReadsWidthAndHeightNotFarEdges) {
    DeteObjRect a = box(0, 0, 10, 10);
    DeteObjRect b = box(5, 0, 10, 10);
    b.x2 = 1000;  // ignored
    // b spans x 5..15, so the overlap is 5·10 = 50 and the union 100+100−50 = 150.
    EXPECT_FLOAT_EQ(kova::kova_algo_box_intersection(a, b), 50.0f);
    EXPECT_FLOAT_EQ(kova::kova_algo_box_union(a, b), 150.0f);
    EXPECT_FLOAT_EQ(kova::kova_algo_box_iou(a, b), 50.0f / 150.0f);
    // Two zero-area boxes give 0/0, which is NaN.
    EXPECT_TRUE(std::isnan(kova::kova_algo_box_iou(box(1, 1, 0, 0), box(1, 1, 0, 0))));
}

TEST(BoxHelpers, SortOrderAndSigmoid) {
    // Strictly higher score first; equal scores compare false.
    EXPECT_TRUE(kova::kova_algo_sort_ObjRect(box(0, 0, 1, 1, 0.9f), box(0, 0, 1, 1, 0.8f)));
    EXPECT_FALSE(kova::kova_algo_sort_ObjRect(box(0, 0, 1, 1, 0.8f), box(0, 0, 1, 1, 0.8f)));
    EXPECT_EQ(kova::sigmoid(0), 0.5f);
    // Large inputs saturate to exactly 0 and 1 in float.
    EXPECT_EQ(kova::sigmoid(-1000.0f), 0.0f);
    EXPECT_EQ(kova::sigmoid(1000.0f), 1.0f);
}

TEST(Nms, EmptyAndSingle) {
    std::vector<DeteObjRect> boxes;
    std::vector<int> picked{7};
    // Earlier contents of picked are cleared, so the 7 is gone.
    kova::kova_algo_nms_sorted_bboxes(boxes, picked, 0.5f);
    EXPECT_TRUE(picked.empty());
    boxes.push_back(box(0, 0, 4, 4));
    kova::kova_algo_nms_sorted_bboxes(boxes, picked, 0.5f);
    EXPECT_EQ(picked, std::vector<int>{0});
}

TEST(Nms, SortsInPlaceAndSuppressesOnlyAboveThreshold) {
    std::vector<DeteObjRect> boxes{box(0, 0, 10, 10, 0.8f, 1), box(0, 0, 10, 10, 0.9f, 2)};
    std::vector<int> picked;
    // The 0.9 box moves to index 0, and its identical partner, with IoU 1 > 0.5, is suppressed.
    kova::kova_algo_nms_sorted_bboxes(boxes, picked, 0.5f);
    EXPECT_EQ(picked, std::vector<int>{0});
    EXPECT_EQ(boxes[0].class_id, 2);
    EXPECT_EQ(kova::kova_algo_box_iou(boxes[0], boxes[1]), 1.0f);
    // Suppression needs an IoU above the threshold, so an IoU of exactly 1.0 keeps both boxes.
    kova::kova_algo_nms_sorted_bboxes(boxes, picked, 1.0f);
    EXPECT_EQ(picked, (std::vector<int>{0, 1}));
}

TEST(Nms, TouchingBoxesAndNegativeThreshold) {
    std::vector<DeteObjRect> boxes{box(0, 0, 10, 10, 0.9f), box(10, 0, 10, 10, 0.8f), box(50, 50, 5, 5, 0.7f)};
    std::vector<int> picked;
    // Touching boxes have IoU 0, which is not above 0, so all three stay.
    kova::kova_algo_nms_sorted_bboxes(boxes, picked, 0.0f);
    EXPECT_EQ(picked, (std::vector<int>{0, 1, 2}));
    // With a negative threshold even IoU 0 is above it, so only the first box survives.
    kova::kova_algo_nms_sorted_bboxes(boxes, picked, -0.1f);
    EXPECT_EQ(picked, std::vector<int>{0});
}

TEST(Nms, NanIouNeverSuppressesAndNanScoreSortsLast) {
    std::vector<DeteObjRect> boxes{box(1, 1, 0, 0, 0.9f), box(1, 1, 0, 0, 0.8f)};
    std::vector<int> picked;
    // A NaN IoU never compares above the threshold, so both zero-area boxes are kept.
    kova::kova_algo_nms_sorted_bboxes(boxes, picked, 0.5f);
    EXPECT_EQ(picked, (std::vector<int>{0, 1}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<DeteObjRect> many;
    // Every third score is finite and the others are NaN; the boxes are 20 apart and never
    // overlap.
    for (int i = 0; i < 40; ++i) many.push_back(box(i * 20.0f, 0, 10, 10, i % 3 ? nan : 0.01f * i));
    kova::kova_algo_nms_sorted_bboxes(many, picked, 0.5f);
    EXPECT_EQ(picked.size(), many.size());
    for (size_t i = 1; i < many.size(); ++i)
        if (!std::isnan(many[i].score)) EXPECT_GE(many[i - 1].score, many[i].score);
    EXPECT_TRUE(std::isnan(many.back().score));
}

TEST(DetectionTuple, RoundsEdgesToNearest) {
    // The tuple holds x1, y1, x2, y2, class and score; 12.5 rounds to 13, 7.49 to 7 and 0.2 to 0.
    DeteObjRect r{3, 0.25f, 12.5f, 7.49f, 100.0f, 0.2f, 0, 0};
    EXPECT_EQ(kova::to_detection_tuple(r), (kova::DetectionTuple{13, 7, 100, 0, 3, 0.25f}));
    r.x1 = -3.2f;
    r.y1 = std::numeric_limits<float>::quiet_NaN();
    r.x2 = 1e20f;
    // −3.2 rounds to −3, NaN maps to 0, and 1e20 clamps to INT_MAX.
    auto t = kova::to_detection_tuple(r);
    EXPECT_EQ(std::get<0>(t), -3);
    EXPECT_EQ(std::get<1>(t), 0);
    EXPECT_EQ(std::get<2>(t), std::numeric_limits<int>::max());
}

}  // namespace
