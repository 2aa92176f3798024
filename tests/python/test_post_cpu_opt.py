"""The synchronous CPU-optimised YOLOv5 post-processor against the numpy reference."""
import numpy as np
import pytest

import kova
from post_reference import sync_yolov5

ANCHORS = [[[10, 13], [16, 30], [33, 23]], [[30, 61], [62, 45], [59, 119]], [[116, 90], [156, 198], [373, 326]]]
SHAPES = [[2, 3, g, g, 85] for g in (80, 40, 20)]


def heads(seed):
    rng = np.random.default_rng(seed)
    out = [np.ascontiguousarray(rng.normal(0, 1, s).astype(np.float32)) for s in SHAPES]
    for h in out:
        h[..., 4] = -8
    for b, k, a, y, x, obj, cls in [(0, 0, 1, 10, 12, 3.0, 5), (0, 1, 1, 5, 6, 2.5, 5), (0, 0, 0, 0, 0, 4, 9),
                                    (1, 2, 2, 5, 5, 4.0, 14), (1, 2, 0, 5, 5, 3.0, 3)]:
        out[k][b, a, y, x, 4] = obj
        out[k][b, a, y, x, 5 + cls] = 6.0
    return out


def tensors(arrays):
    return [kova.CreateTensorPTRWithName(f"out{i}", kova.Handle(0), a, True, True) for i, a in enumerate(arrays)]


def records(lists):
    return [[(r.class_id(), r.score(), r.x1(), r.y1(), r.x2(), r.y2()) for r in image] for image in lists]


@pytest.mark.parametrize("keep_aspect, multiclass", [(True, False), (False, True), (True, True)])
def test_matches_reference_in_any_input_order(keep_aspect, multiclass):
    arrays = heads(5)
    post = kova.algo_yolov5_post_cpu_opt(SHAPES)
    ost_w, ost_h = [1920, 500], [1080, 800]
    given = tensors([arrays[2], arrays[0], arrays[1]])
    got = post.process(given, ost_w, ost_h, [0.4, 0.4], [0.45, 0.45], keep_aspect, multiclass)
    assert len(got) == 2
    for j in range(2):
        expected = sync_yolov5([a[j] for a in arrays], ANCHORS, [0.4], 0.45, ost_w[j], ost_h[j], 640, 640,
                               keep_aspect, multiclass)
        assert len(got[j]) == len(expected) >= 2
        for t, e in zip(got[j], expected):   # ascending score; coordinates truncated toward zero
            assert t == (int(e["x1"]), int(e["y1"]), int(e["x2"]), int(e["y2"]), e["class_id"], pytest.approx(e["score"]))
        assert [t[5] for t in got[j]] == sorted(t[5] for t in got[j])
    for t in given:
        kova.ReleaseTensorPtr(t)


def test_dict_form_and_native_records_agree():
    arrays = heads(6)
    post = kova.algo_yolov5_post_cpu_opt(SHAPES)
    owned = {f"out{i}": kova.Tensor(kova.Handle(0), a) for i, a in enumerate(arrays)}
    by_dict = post.process(owned, [640, 640], [640, 640], [[0.4], [0.4]], [0.5, 0.5], False, False)
    named = tensors(arrays)
    assert by_dict == post.process(named, [640, 640], [640, 640], [0.4, 0.4], [0.5, 0.5], False, False)
    for t in named:
        kova.ReleaseTensorPtr(t)


@pytest.mark.parametrize("args, why", [
    (dict(thr=[[0.3, 0.5], [0.3]], multiclass=True), "threshold list of 2 for 80 classes"),
    (dict(thr=[[], [0.3]]), "empty threshold list"),
    (dict(ost_w=[640]), "fewer widths than images"),
    (dict(drop=1), "a slot left empty"),
])
def test_refusals_give_an_empty_result(args, why):
    arrays = heads(7)
    post = kova.algo_yolov5_post_cpu_opt(SHAPES)
    named = tensors(arrays[args.get("drop", 0):])
    thr = args.get("thr", [[0.4], [0.4]])
    assert post.process(named, args.get("ost_w", [640, 640]), [640, 640], thr, [0.5, 0.5], False,
                        args.get("multiclass", False)) == [], why
    for t in named:
        kova.ReleaseTensorPtr(t)


def test_decoded_output_needs_anchors_first():
    n = 3 * (80 * 80 + 40 * 40 + 20 * 20)
    rows = np.zeros((1, n, 85), np.float32)
    rows[0, 7, :6] = [100, 100, 40, 40, 0.9, 0.9]
    post = kova.algo_yolov5_post_cpu_opt([[1, n, 85]])
    named = tensors([rows])
    assert post.process(named, [640], [640], [0.5], [0.5], False, False) == []
    assert post.reset_anchors([[[10, 13], [16, 30], [33, 23]], [[1, 1]]]) == 50005
    assert post.reset_anchors([[[10, 13, 7]]]) == 0
    assert post.process(named, [640], [640], [0.5], [0.5], False, False) == [[(80, 80, 120, 120, 0, pytest.approx(0.81))]]
    kova.ReleaseTensorPtr(named[0])


@pytest.mark.parametrize("shapes", [[[1, 3, 80, 80, 85], [1, 3, 40, 40, 84]], [[1, 3, 80, 85]], []])
def test_constructor_refusals(shapes):
    with pytest.raises(RuntimeError, match="invalid argument"):
        kova.algo_yolov5_post_cpu_opt(shapes)


def test_box_past_the_right_edge_ends_at_the_image_width():
    head = np.full((1, 3, 20, 20, 85), -8, np.float32)
    head[0, 2, 10, 19, 4] = 5
    head[0, 2, 10, 19, 5] = 5
    head[0, 2, 10, 19, 0:4] = [0, 0, 5, 0]   # width near 4 x 373
    shapes = [[1, 3, 80, 80, 85], [1, 3, 40, 40, 85], [1, 3, 20, 20, 85]]
    arrays = [np.full(s, -8, np.float32) for s in shapes[:2]] + [head]
    post = kova.algo_yolov5_post_cpu_opt(shapes)
    named = tensors(arrays)
    ((box,),) = post.process(named, [640], [640], [0.5], [0.5], False, False)
    assert box[2] == 640
    for t in named:
        kova.ReleaseTensorPtr(t)
