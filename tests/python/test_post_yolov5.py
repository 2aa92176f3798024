"""The three YOLOv5 asynchronous kinds against the numpy reference, anchors and threshold lists."""
import numpy as np
import pytest

import kova
from post_reference import (assert_same_records, map_corners, run_async_reference, yolov5_head_candidates,
                            yolov5_row_candidates)

ANCHORS = [[[10, 13], [16, 30], [33, 23]], [[30, 61], [62, 45], [59, 119]], [[116, 90], [156, 198], [373, 326]]]
GRIDS = (80, 40, 20)


def named(array):
    return kova.CreateTensorPTRWithName("head", kova.Handle(0), np.ascontiguousarray(array), True, True)


def rows_output(rng):
    out = np.zeros((1, 200, 85), np.float32)
    out[0, :, :4] = rng.uniform(10, 600, (200, 4))
    out[0, :, 4] = rng.uniform(0, 0.2, 200)
    out[0, :, 5:] = rng.uniform(0, 1, (200, 80))
    for row, box, obj, scores in [(3, (100, 100, 50, 40), 0.9, {1: 0.95, 4: 0.6}),
                                  (4, (105, 102, 50, 40), 0.8, {1: 0.9}),
                                  (9, (400, 300, 120, 90), 0.5, {7: 0.99}),
                                  (20, (50, 500, 30, 30), 0.3, {2: 0.99})]:   # objectness == smallest threshold
        out[0, row, :4] = box
        out[0, row, 4] = obj
        out[0, row, 5:] = 0.05
        for c, s in scores.items():
            out[0, row, 5 + c] = s
    return out


@pytest.mark.parametrize("multiclass, agnostic, thr, kept", [
    (False, False, [0.3], 2),
    (True, False, [0.3], 3),               # row 3 gives classes 1 and 4, which never suppress each other
    (True, True, [0.3], 2),                # agnostic: the class-4 box goes under the class-1 box
    (False, False, [0.3, 0.97, 0.5], 1),   # class 1 needs 0.97, class 2 needs 0.5
])
def test_one_output_matches_reference(multiclass, agnostic, thr, kept):
    out = rows_output(np.random.default_rng(3))
    ost, pad = (800, 600), (0, 80, 640, 480)
    post = kova.algo_yolov5_post_1output([1, 200, 85], input_use_multiclass_nms=multiclass, agnostic=agnostic)
    if len(thr) == 1:
        status = post.push_data([0], [0], named(out), thr, [0.45], [ost[0]], [ost[1]], [list(pad)])
    else:
        status = post.push_data([0], [0], named(out), [thr], [0.45], [ost[0]], [ost[1]], [list(pad)])
    assert status == 0
    got = post.get_result()[0]
    cands = yolov5_row_candidates(out[0], thr, multiclass, class_offset=not agnostic)
    expected = run_async_reference(cands, 0.45, not agnostic, map_corners, *ost, pad)
    assert len(expected) == kept
    assert_same_records(got, expected)


def raw_heads(rng, grids=GRIDS):
    heads = []
    for g in grids:
        h = rng.normal(0, 1, (1, 3, g, g, 85)).astype(np.float32)
        h[..., 4] = -6.0
        heads.append(h)
    for k, (a, y, x, obj, cls) in enumerate([(0, 10, 12, 3.0, 5), (1, 10, 12, 2.5, 5), (2, 5, 5, 4.0, 14)]):
        heads[k][0, a, y, x, 4] = obj
        heads[k][0, a, y, x, 5 + cls] = 6.0
    return heads


@pytest.mark.parametrize("kind", ["3output", "cpu_opt_async"])
@pytest.mark.parametrize("multiclass", [False, True])
def test_heads_in_any_order_match_reference(kind, multiclass):
    heads = raw_heads(np.random.default_rng(4))
    shapes = [list(h.shape) for h in heads]
    if kind == "3output":
        post = kova.algo_yolov5_post_3output(shapes, input_use_multiclass_nms=multiclass)
    else:
        post = kova.algo_yolov5_post_cpu_opt_async(shapes, use_multiclass_nms=multiclass)
    ost, pad = (640, 640), (0, 0, 640, 640)
    pushed = [heads[2], heads[0], heads[1]]   # widths 20, 80, 40: decoded as 80, 40, 20
    assert post.push_data([0], [0], [named(h) for h in pushed], [0.5], [0.45], [ost[0]], [ost[1]],
                          [list(pad)]) == 0
    got = post.get_result()[0]
    cands = yolov5_head_candidates([h[0] for h in pushed], ANCHORS, [0.5], multiclass, 640, 640,
                                   logit_space=kind == "cpu_opt_async")
    offset = kind == "3output" or multiclass
    expected = run_async_reference(cands, 0.45, offset, map_corners, *ost, pad)
    assert len(expected) >= 3
    assert_same_records(got, expected)


def dense_rows(rng, rows, candidates, classes_per_row):
    """Clustered candidates on whole-pixel centres and sizes (exact corners and IoU ties), distinct scores."""
    out = np.zeros((1, rows, 85), np.float32)
    used = rng.choice(rows, candidates // classes_per_row, replace=False)
    objects = max(1, len(used) // 10)
    centre, size = rng.integers(16, 624, (objects, 2)), rng.integers(8, 160, (objects, 2))
    which = rng.integers(0, objects, len(used))
    out[0, used, :2] = centre[which] + rng.integers(-6, 7, (len(used), 2))
    out[0, used, 2:4] = np.maximum(2, size[which] + rng.integers(-8, 9, (len(used), 2)))
    out[0, used, 4] = 1.0
    scores = (rng.permutation(len(used) * classes_per_row) + 1).astype(np.float32) / np.float32(1024) + np.float32(0.05)
    for k in range(classes_per_row):
        out[0, used, 5 + rng.integers(0, 6, len(used))] = scores[k::classes_per_row]
    return out


@pytest.mark.parametrize("multiclass, agnostic", [(False, False), (True, False), (True, True)])
def test_dense_candidates_keep_the_reference_set(multiclass, agnostic):
    """Hundreds of overlapping candidates over several classes: same kept boxes, same order."""
    out = dense_rows(np.random.default_rng(11), 2000, 300, 3 if multiclass else 1)
    ost, pad = (1280, 720), (0, 140, 640, 360)
    post = kova.algo_yolov5_post_1output([1, 2000, 85], input_use_multiclass_nms=multiclass, agnostic=agnostic)
    assert post.push_data([0], [0], named(out), [0.01], [0.45], [ost[0]], [ost[1]], [list(pad)]) == 0
    got = post.get_result()[0]
    cands = yolov5_row_candidates(out[0], [0.01], multiclass, class_offset=not agnostic)
    expected = run_async_reference(cands, 0.45, not agnostic, map_corners, *ost, pad)
    assert len(cands) >= 250 and 20 < len(expected) < len(cands)
    assert_same_records(got, expected)


def test_cell_decoding_example():
    # Column 3, row 2 of a 20x20 head, logits 0 (sigmoid 0.5), anchor width 116: centre (112, 80), width 116.
    head = np.zeros((1, 3, 20, 20, 85), np.float32)
    head[..., 4] = -10
    head[0, 0, 2, 3, 4] = 10
    head[0, 0, 2, 3, 5] = 10
    small = [np.full((1, 3, g, g, 85), -10, np.float32) for g in (80, 40)]
    post = kova.algo_yolov5_post_3output([list(h.shape) for h in small + [head]])
    post.push_data([0], [0], [named(h) for h in small + [head]], [0.5], [0.5], [640], [640], [[0, 0, 640, 640]])
    (r,), _, _ = post.get_result()
    assert ((r.x1() + r.x2()) / 2, (r.y1() + r.y2()) / 2, r.width(), r.height()) == pytest.approx((112, 80, 116, 90))


def test_objectness_equal_to_threshold_is_rejected_in_logit_space():
    head = np.full((1, 3, 20, 20, 85), -10, np.float32)
    head[0, 0, 0, 0, 4] = 0.0     # sigmoid 0.5
    head[0, 0, 0, 0, 5] = 10.0
    post = kova.algo_yolov5_post_cpu_opt_async([list(head.shape)], use_multiclass_nms=False)
    assert post.reset_anchors([[[10, 13, 99], [16, 30], [33, 23]]]) == 0
    for thr, count in [(0.5, 0), (0.4, 1)]:
        assert post.push_data([0], [0], [named(head)], [thr], [0.5], [640], [640], [[0, 0, 640, 640]]) == 0
        assert len(post.get_result()[0]) == count


def test_anchor_statuses():
    post = kova.algo_yolov5_post_cpu_opt_async([[1, 3, 80, 80, 85], [1, 3, 40, 40, 85]])
    heads = [named(np.zeros((1, 3, g, g, 85), np.float32)) for g in (80, 40)]
    args = ([0], [0], heads, [0.5], [0.5], [640], [640], [[0, 0, 640, 640]])
    assert post.push_data(*args) == 50006
    assert post.reset_anchors(ANCHORS) == 50005           # three heads for two outputs
    assert post.push_data(*args) == 50006                 # the table stays empty
    assert post.reset_anchors(ANCHORS[:2]) == 0
    assert post.push_data(*args) == 0
    post.get_result()


@pytest.mark.parametrize("anchors", [[], [[]], [[[10]]]])
def test_three_output_refuses_unusable_anchors(anchors):
    post = kova.algo_yolov5_post_3output([[1, 3, g, g, 85] for g in GRIDS])
    assert post.reset_anchors(anchors) == 50005


def test_more_heads_than_anchor_groups_are_refused():
    post = kova.algo_yolov5_post_3output([[1, 3, g, g, 85] for g in GRIDS])
    heads = [named(np.zeros((1, 3, 10, 10, 85), np.float32)) for _ in range(4)]
    assert post.push_data([0], [0], heads, [0.5], [0.5], [640], [640], [[0, 0, 640, 640]]) == 50005
    wrong_anchors = [named(np.zeros((1, 2, g, g, 85), np.float32)) for g in GRIDS]
    assert post.push_data([0], [0], wrong_anchors, [0.5], [0.5], [640], [640], [[0, 0, 640, 640]]) == 50005


@pytest.mark.parametrize("factory, shape, message", [
    (kova.algo_yolov5_post_3output, [[1, 3, 80, 80, 85]] * 2, "ERROR outputs num"),
    (kova.algo_yolov5_post_3output, [[1, 3, 80, 85]] * 3, "ERROR DIM"),
    (kova.algo_yolov5_post_1output, [1, 100], "ERROR DIMS"),
])
def test_constructor_refusals(factory, shape, message):
    with pytest.raises(RuntimeError, match="invalid argument"):
        factory(shape)
