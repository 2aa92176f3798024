"""Box suppression against a greedy numpy reference and OpenCV's NMSBoxes."""
import cv2
import numpy as np
import pytest

import kova

pytestmark = pytest.mark.usefixtures("emu")


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


def random_boxes(n, seed, extent=200.0):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, extent, (n, 2))
    wh = rng.uniform(5, 60, (n, 2))
    score = rng.uniform(0, 1, (n, 1))
    return np.hstack([xy, xy + wh, score]).astype(np.float32)


def greedy_reference(boxes, threshold):
    """Indices kept by descending score (ties: lower index), dropping IoU > threshold."""
    order = np.argsort(-boxes[:, 4], kind="stable")
    area = (boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1])
    kept = []
    for i in order:
        ok = True
        for j in kept:
            w = max(0.0, min(boxes[i, 2], boxes[j, 2]) - max(boxes[i, 0], boxes[j, 0]))
            h = max(0.0, min(boxes[i, 3], boxes[j, 3]) - max(boxes[i, 1], boxes[j, 1]))
            inter = w * h
            if inter / (area[i] + area[j] - inter) > threshold:
                ok = False
                break
        if ok:
            kept.append(i)
    return np.array(kept, dtype=np.int64)


@pytest.mark.parametrize("threshold", [0.3, 0.5, 0.7])
def test_nms_keeps_what_greedy_suppression_and_opencv_keep(tqcv, threshold):
    boxes = random_boxes(400, seed=int(threshold * 10))
    kept = tqcv.nms(boxes, threshold)
    reference = greedy_reference(boxes, threshold)
    np.testing.assert_array_equal(kept, boxes[reference])
    xywh = [(float(b[0]), float(b[1]), float(b[2] - b[0]), float(b[3] - b[1])) for b in boxes]
    opencv = np.asarray(cv2.dnn.NMSBoxes(xywh, boxes[:, 4].tolist(), 0.0, threshold)).reshape(-1)
    np.testing.assert_array_equal(np.sort(reference), np.sort(opencv))


def test_equal_scores_keep_the_lower_index_and_an_iou_equal_to_the_threshold_is_kept(tqcv):
    boxes = np.array([[0, 0, 10, 10, 0.5], [0, 0, 10, 10, 0.5], [0, 0, 10, 20, 0.9]], np.float32)
    # IoU of box 0 with box 2 is exactly 0.5: not above the threshold.
    np.testing.assert_array_equal(tqcv.nms(boxes, 0.5), boxes[[2, 0]])
    np.testing.assert_array_equal(tqcv.nms(boxes, 0.49), boxes[[2]])


def test_empty_and_largest_inputs_are_accepted(tqcv):
    assert tqcv.nms(np.zeros((0, 5), np.float32), 0.5).shape == (0, 5)
    boxes = random_boxes(56000, seed=3, extent=5000.0)
    kept = tqcv.nms(boxes, 0.5)
    assert kept.dtype == np.float32 and 0 < len(kept) <= 56000


@pytest.mark.parametrize("shape, error, text", [
    ((56001, 5), kova.KovaTQImageError, "not supported"),
    ((10, 4), kova.KovaTQImageError, "invalid argument"),
    ((2, 10, 5), kova.KovaTQImageError, "invalid argument"),
    ((5,), kova.KovaTQImageError, "invalid argument"),
])
def test_malformed_proposals_are_refused(tqcv, shape, error, text):
    with pytest.raises(error, match=text):
        tqcv.nms(np.zeros(shape, np.float32), 0.5)


def test_non_contiguous_and_float64_proposals_give_the_same_result(tqcv):
    boxes = random_boxes(300, seed=4)
    wide = np.zeros((600, 5), np.float32)
    wide[::2] = boxes
    expected = tqcv.nms(boxes, 0.4)
    np.testing.assert_array_equal(tqcv.nms(wide[::2], 0.4), expected)
    np.testing.assert_array_equal(tqcv.nms(boxes.astype(np.float64), 0.4), expected)


def test_a_failing_library_call_raises_instead_of_returning_a_stale_count(tqcv, emu):
    emu.fail_next("tqcv_nms", 1)
    with pytest.raises(kova.KovaTQImageError, match="tqcv api fail"):
        tqcv.nms(random_boxes(10, seed=5), 0.5)
