"""Rotated-box NMS: the documented cases and random boxes against OpenCV's polygon intersection."""
import math

import numpy as np
import pytest

import kova


@pytest.mark.parametrize("boxes, scores, threshold, kept", [
    ([], [], 0.5, []),
    ([[0, 0, 4, 2, 0], [0, 0, 4, 2, 0]], [0.8, 0.9], 1.0, [1]),
    ([[0, 0, 4, 2, 0], [0, 0, 4, 2, 0]], [0.8, 0.9], 1.5, [1, 0]),
    ([[0, 0, 4, 2, 0], [0, 0, 2, 4, math.pi / 2]], [0.9, 0.8], 0.99, [0]),
    ([[0, 0, 2, 2, 0], [1, 0, 2, 2, 0]], [0.9, 0.8], 0.3, [0]),
    ([[0, 0, 2, 2, 0], [1, 0, 2, 2, 0]], [0.9, 0.8], 0.34, [0, 1]),
    ([[0, 0, 2, 2, 0], [0, 0, 2, 2, math.pi / 4]], [0.9, 0.8], 0.70, [0]),
    ([[0, 0, 2, 2, 0], [0, 0, 2, 2, math.pi / 4]], [0.9, 0.8], 0.71, [0, 1]),
    ([[0, 0, 0, 2, 0], [0, 0, 2, 2, 0]], [0.9, 0.8], 0.01, [0, 1]),       # zero width: never suppresses
    ([[0, 0, 2, 2, 0], [2, 0, 2, 2, 0]], [0.9, 0.8], 0.01, [0, 1]),       # touching along an edge
    ([[0, 0, 4, 2, 0, 7, 7], [0, 0, 4, 2, 0]], [0.8, 0.9], 1.0, [1]),     # values after the fifth ignored
])
def test_documented_cases(boxes, scores, threshold, kept):
    assert kova.nms_rotated(boxes, scores, threshold) == kept


def test_mismatched_lengths():
    with pytest.raises(ValueError, match="The lengths of boxes and scores are inconsistent"):
        kova.nms_rotated([[0, 0, 1, 1, 0]] * 3, [0.1, 0.2], 0.5)


def test_short_box_is_refused():
    with pytest.raises(ValueError):
        kova.nms_rotated([[0, 0, 1, 1]], [0.1], 0.5)


def rotated_iou(a, b):
    import cv2
    # Our corners turn (w/2, h/2) by -angle; OpenCV turns by +angle.
    ra = ((a[0], a[1]), (a[2], a[3]), -math.degrees(a[4]))
    rb = ((b[0], b[1]), (b[2], b[3]), -math.degrees(b[4]))
    kind, region = cv2.rotatedRectangleIntersection(ra, rb)
    inter = cv2.contourArea(region) if region is not None and len(region) > 2 else 0.0
    return inter / (a[2] * a[3] + b[2] * b[3] - inter)


def test_random_boxes_against_polygon_reference():
    pytest.importorskip("cv2")
    rng = np.random.default_rng(8)
    n = 150
    boxes = np.column_stack([rng.uniform(0, 60, (n, 2)), rng.uniform(5, 20, (n, 2)),
                             rng.uniform(-math.pi, math.pi, n)]).astype(np.float32)
    scores = rng.permutation(n).astype(np.float32) / n   # distinct scores
    kept = kova.nms_rotated(boxes.tolist(), scores.tolist(), 0.3)
    expected = []
    for i in np.argsort(-scores):
        ious = [rotated_iou(boxes[i], boxes[k]) for k in expected]
        # Pairs within rounding of the threshold could go either way; none should occur here.
        assert all(abs(v - 0.3) > 1e-4 for v in ious)
        if all(v < 0.3 for v in ious):
            expected.append(int(i))
    assert kept == expected
