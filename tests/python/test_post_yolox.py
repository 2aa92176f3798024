"""YOLOX post-processing against the numpy reference, its edge cases, and the detector end to end."""
import numpy as np
import pytest

import kova
from engine_models import letterbox, write_model, yolox_network
from post_reference import assert_same_records, map_sized, run_async_reference, yolox_candidates

ROWS_416 = 52 * 52 + 26 * 26 + 13 * 13


def yolox_output(rng, planted, rows=ROWS_416):
    """Background rows below any useful score, plus planted rows (row, class, objectness, class score, t)."""
    out = np.zeros((1, rows, 85), np.float32)
    out[0, :, :4] = rng.normal(0, 0.5, (rows, 4))
    out[0, :, 4] = rng.uniform(0, 0.05, rows)
    out[0, :, 5:] = rng.uniform(0, 0.5, (rows, 80))
    for row, cls, obj, score, t in planted:
        out[0, row, :4] = t
        out[0, row, 4] = obj
        out[0, row, 5 + cls] = score
    return out


def run_one(post, out, thr, nms, ost, pad):
    assert post.push_npy(3, 7, out, thr, nms, ost[0], ost[1], *pad) == 0
    records, channel, image = post.get_result()
    assert (channel, image) == (3, 7)
    return records


PLANTED = [
    (100, 16, 0.95, 0.9, (0.3, 0.2, 1.5, 1.2)),    # a dog at stride 8
    (101, 2, 0.9, 0.8, (0.1, 0.4, 1.4, 1.1)),      # overlaps it, other class: suppressed together
    (2800, 0, 0.9, 0.85, (0.5, 0.5, 1.0, 1.6)),    # a person at stride 16
    (3500, 7, 0.8, 0.7, (0.2, 0.7, 2.0, 1.0)),     # stride 32
    (10, 5, 0.7, 0.6, (-0.4, -0.3, 1.0, 1.0)),     # near the top-left corner: clipped
]


@pytest.mark.parametrize("ost, pad", [((416, 416), (0, 0, 416, 416)), ((1280, 720), (0, 0, 416, 234)),
                                      ((500, 900), (90, 0, 231, 416))])
def test_matches_reference(ost, pad):
    rng = np.random.default_rng(1)
    out = yolox_output(rng, PLANTED)
    post = kova.algo_yolox_post([1, ROWS_416, 85], 416, 416)
    got = run_one(post, out, 0.3, 0.45, ost, pad)
    expected = run_async_reference(yolox_candidates(out[0], 0.3, 416, 416), 0.45, False, map_sized, *ost, pad)
    assert len(expected) == 4
    assert_same_records(got, expected)


def test_score_must_exceed_threshold():
    out = np.zeros((1, ROWS_416, 85), np.float32)
    out[0, 60, 4] = 0.5
    out[0, 60, 5 + 3] = 0.5  # score 0.25
    post = kova.algo_yolox_post([1, ROWS_416, 85], 416, 416)
    assert run_one(post, out, 0.25, 0.5, (416, 416), (0, 0, 416, 416)) == []
    got = run_one(post, out, 0.2, 0.5, (416, 416), (0, 0, 416, 416))
    assert [(r.class_id(), r.score()) for r in got] == [(3, 0.25)]


def test_grid_rows_and_clipping_without_shift():
    rows = 80 * 80 + 40 * 40 + 20 * 20
    out = np.zeros((1, rows, 85), np.float32)
    out[0, 0, 4:6] = 1.0                     # row 0: centre (0, 0), size 8x8
    out[0, 80 * 80 + 1, 4:6] = 1.0           # column 1, row 0 of the stride-16 grid
    out[0, 80 * 80 + 1, 0:2] = 0.5
    post = kova.algo_yolox_post([1, rows, 85])
    got = sorted(run_one(post, out, 0.5, 0.1, (640, 640), (0, 0, 640, 640)), key=lambda r: r.x2())
    corner, stride16 = got
    # The box -4..4 is clipped to 0..4 at the image edge, not moved to 0..8; its size stays 8.
    assert (corner.x1(), corner.y1(), corner.x2(), corner.y2()) == (0, 0, 4, 4)
    assert (corner.width(), corner.height()) == (8, 8)
    assert (stride16.x1(), stride16.x2(), stride16.y1(), stride16.y2()) == (16, 32, 0, 16)


def test_rounding_of_tuples():
    out = np.zeros((1, ROWS_416, 85), np.float32)
    out[0, 0, :4] = [1.3, 1.3, 0.0, 0.0]  # centre 10.4, size 8: edges 6.4 and 14.4
    out[0, 0, 4:6] = 1.0
    post = kova.algo_yolox_post([1, ROWS_416, 85], 416, 416)
    post.push_npy(0, 0, out, 0.5, 0.5, 416, 416, 0, 0, 416, 416)
    (box,), _, _ = post.get_result_npy()
    assert box[:5] == (6, 6, 14, 14, 0)
    out[0, 0, :2] = 1.3125  # centre 10.5: edges 6.5 and 14.5 round up
    post.push_npy(0, 0, out, 0.5, 0.5, 416, 416, 0, 0, 416, 416)
    (box,), _, _ = post.get_result_npy()
    assert box[:4] == (7, 7, 15, 15)


@pytest.mark.parametrize("shape, network, array_shape, status", [
    ([1, ROWS_416, 85], 416, (1, ROWS_416, 84), 50005),
    ([1, ROWS_416, 85], 416, (2, ROWS_416, 85), 50004),
])
def test_refusals(shape, network, array_shape, status):
    post = kova.algo_yolox_post(shape, network, network)
    assert post.push_npy(0, 0, np.zeros(array_shape, np.float32), 0.5, 0.5, 10, 10, 0, 0, 10, 10) == status


@pytest.mark.parametrize("pad", [(0, 0, 0, 416), (0, 0, 416, 0)])
def test_resized_size_of_zero_is_refused(pad):
    post = kova.algo_yolox_post([1, ROWS_416, 85], 416, 416)
    assert post.push_npy(0, 0, np.zeros((1, ROWS_416, 85), np.float32), 0.5, 0.5, 10, 10, *pad) == 50004


@pytest.mark.parametrize("rows, network", [
    (ROWS_416, 320),          # more rows than the 320x320 grids hold
    (ROWS_416, 640),          # fewer
    (ROWS_416, 2**31 - 1),    # grids of billions of cells are never built
    (ROWS_416, 0),
])
def test_network_size_must_match_the_rows(rows, network):
    with pytest.raises(RuntimeError, match="invalid argument"):
        kova.algo_yolox_post([1, rows, 85], network, network)


def test_constructor_checks_rank():
    with pytest.raises(RuntimeError, match="invalid argument"):
        kova.algo_yolox_post([3549, 85])


COCO = {0: "person", 1: "bicycle", 2: "car", 16: "dog", 17: "horse"}


@pytest.mark.parametrize("picture, expected", [("dog.jpg", {16, 1, 2}), ("person.jpg", {0, 16, 17})])
def test_yolox_nano_end_to_end(tmp_path, yolox_onnx, sample_image, picture, expected):
    cv2 = pytest.importorskip("cv2")
    engine = kova.Engine(write_model(tmp_path / "yolox.tqmodel", yolox_network(yolox_onnx)), 0, kova.SYSIO)
    image = cv2.imread(str(sample_image(picture)))
    ratio = min(416 / image.shape[0], 416 / image.shape[1])
    pad = (0, 0, int(image.shape[1] * ratio), int(image.shape[0] * ratio))
    (output,) = engine.process("yolox_nano", {"images": letterbox(image, 416)}).values()
    post = kova.algo_yolox_post([1, ROWS_416, 85], 416, 416)
    assert post.push_npy(0, 0, output, 0.5, 0.45, image.shape[1], image.shape[0], *pad) == 0
    boxes, _, _ = post.get_result_npy()
    found = {b[4] for b in boxes}
    assert expected <= found, [(COCO.get(b[4], b[4]), b[5]) for b in boxes]
    for x1, y1, x2, y2, _, score in boxes:
        assert score > 0.5 and 0 <= x1 < x2 < image.shape[1] and 0 <= y1 < y2 < image.shape[0]


def test_box_in_the_padding_is_never_inverted():
    # One confident box centred in the bottom padding band of a 416x416 input holding a 416x312 picture.
    out = np.zeros((1, 3549, 85), np.float32)
    row = 40 * 52 + 20                      # stride-8 cell x=20, y=40: centre y = 324 > 312
    out[0, row, :4] = (0.5, 0.5, 0.0, 0.0)  # 8x8 box
    out[0, row, 4] = 0.9
    out[0, row, 5] = 0.9
    post = kova.algo_yolox_post([1, 3549, 85], 416, 416)
    post.push_npy(0, 0, out, 0.5, 0.45, 768, 576, 0, 0, 416, 312)
    (x1, y1, x2, y2, class_id, score), = post.get_result_npy()[0]
    assert 0 <= x1 <= x2 <= 767 and 0 <= y1 <= y2 <= 575
