"""YOLOv8 post-processing, both layouts, against the numpy reference."""
import numpy as np
import pytest

import kova
from post_reference import assert_same_records, map_corners, run_async_reference, yolov8_candidates

N = 8400
CLASSES = 80


def yolov8_boxes(rng, planted):
    """Box-major [N, 4 + classes]: low background scores plus planted (row, box, {class: score})."""
    boxes = np.zeros((N, 4 + CLASSES), np.float32)
    boxes[:, :2] = rng.uniform(0, 640, (N, 2))
    boxes[:, 2:4] = rng.uniform(4, 60, (N, 2))
    boxes[:, 4:] = rng.uniform(0, 0.2, (N, CLASSES))
    for row, box, scores in planted:
        boxes[row, :4] = box
        for cls, s in scores.items():
            boxes[row, 4 + cls] = s
    return boxes


PLANTED = [
    (10, (100, 100, 80, 60), {3: 0.9}),
    (11, (104, 102, 80, 60), {3: 0.7}),                 # same class, overlapping: suppressed
    (12, (104, 102, 80, 60), {9: 0.6}),                 # other class at the same place: kept
    (500, (600, 20, 100, 50), {2: 0.8, 5: 0.85}),       # two classes pass: two candidates in multi-class mode
    (7000, (320, 320, 200, 200), {0: 0.25}),            # exactly the threshold: kept (at least)
]


def results(post, array, ost, pad, thr=0.25):
    assert post.push_npy(0, 0, array, thr, 0.5, *ost, *pad) == 0
    return post.get_result()[0]


@pytest.mark.parametrize("multiclass", [False, True])
@pytest.mark.parametrize("agnostic", [False, True])
def test_both_layouts_match_reference(multiclass, agnostic):
    boxes = yolov8_boxes(np.random.default_rng(2), PLANTED)
    ost, pad = (1280, 720), (0, 140, 640, 360)
    expected = run_async_reference(yolov8_candidates(boxes, 0.25, multiclass), 0.5, True, map_corners, *ost, pad)
    assert len(expected) == (5 if multiclass else 4)
    class_major = kova.algo_yolov8_post_1output_async([1, 4 + CLASSES, N], input_use_multiclass_nms=multiclass,
                                                      agnostic=agnostic)
    box_major = kova.algo_yolov8_post_cpu_opt_1output_async([1, N, 4 + CLASSES],
                                                            input_use_multiclass_nms=multiclass, agnostic=agnostic)
    assert_same_records(results(class_major, boxes.T[None].copy(), ost, pad), expected)
    assert_same_records(results(box_major, boxes[None], ost, pad), expected)


def test_zero_threshold_keeps_all_zero_rows_as_class_zero():
    boxes = np.zeros((N, 4 + CLASSES), np.float32)
    boxes[:, :2] = np.arange(N)[:, None] * 100.0  # far apart: nothing suppressed
    boxes[:, 2:4] = 4
    post = kova.algo_yolov8_post_cpu_opt_1output_async([1, N, 4 + CLASSES], input_use_multiclass_nms=False)
    got = results(post, boxes[None], (10 ** 6, 10 ** 6), (0, 0, 10 ** 6, 10 ** 6), thr=0.0)
    assert len(got) == N and {(r.class_id(), r.score()) for r in got} == {(0, 0.0)}
    assert results(post, boxes[None], (640, 640), (0, 0, 640, 640), thr=0.01) == []


def test_push_data_is_positional_only():
    post = kova.algo_yolov8_post_1output_async([1, 4 + CLASSES, N])
    with pytest.raises(TypeError):
        post.push_data(channel_idx=[0], image_idx=[0], input_data=None, dete_threshold=[0.5], nms_threshold=[0.5],
                       ost_w=[1], ost_h=[1], padding_attr=[[0, 0, 1, 1]])
