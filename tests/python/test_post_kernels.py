"""Post-processing launched as device kernels: parameter blocks, results, refusals and device failures."""
import gc

import numpy as np
import pytest

import kova
from post_reference import sigmoid

ANCHORS = [[[10, 13], [16, 30], [33, 23]], [[30, 61], [62, 45], [59, 119]], [[116, 90], [156, 198], [373, 326]]]
GRIDS = (80, 40, 20)
DEFAULT_MODULE = "/opt/velmar/libvelmar-current/lib/tpu_module/libtq7310x_kernel_module.so"


def heads(batch=1):
    """Heads [batch, 3 * 85, g, g] with one planted cell per image and head."""
    out = [np.full((batch, 255, g, g), -8.0, np.float32) for g in GRIDS]
    for b in range(batch):
        for k, (a, y, x, cls) in enumerate([(0, 10, 12, 5), (1, 3, 4, 9), (2, 6, 7, 14 + b)]):
            base = a * 85
            out[k][b, base:base + 4, y, x] = [0.2, -0.3, 0.4, 0.1]
            out[k][b, base + 4, y, x] = 3.0
            out[k][b, base + 5 + cls, y, x] = 4.0
    return out


def reference(head_arrays, b, anchors=ANCHORS, conf=0.5):
    """The kernel's decode: records (class, score, cx, cy, w, h), highest score first (nothing overlaps here)."""
    found = []
    for k, h in enumerate(head_arrays):
        g = h.shape[2]
        stride = np.float32(640 // g)
        for a in range(3):
            ch = h[b, a * 85:(a + 1) * 85]
            obj = sigmoid(ch[4])
            for y, x in zip(*np.nonzero(obj > conf)):
                cls = int(np.argmax(ch[5:, y, x]))
                score = np.float32(obj[y, x] * sigmoid(ch[5 + cls, y, x]))
                if score > conf:
                    sw = np.float32(2) * sigmoid(ch[2, y, x])
                    sh = np.float32(2) * sigmoid(ch[3, y, x])
                    found.append((cls, score, (np.float32(2) * sigmoid(ch[0, y, x]) - np.float32(0.5) + x) * stride,
                                  (np.float32(2) * sigmoid(ch[1, y, x]) - np.float32(0.5) + y) * stride,
                                  sw * sw * anchors[k][a][0], sh * sh * anchors[k][a][1]))
    found.sort(key=lambda r: -r[1])
    return [(int(np.floor(cx - w / 2 + 0.5)), int(np.floor(cy - h / 2 + 0.5)), int(np.floor(cx + w / 2 + 0.5)),
             int(np.floor(cy + h / 2 + 0.5)), cls, score) for cls, score, cx, cy, w, h in found]


def device_pairs(arrays):
    return [kova.CreateTensorPTRWithName(f"h{i}", kova.Handle(0), a) for i, a in enumerate(arrays)]


def same(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g[:5] == e[:5] and g[5] == pytest.approx(e[5])


def test_detect_out_matches_reference_for_each_image_in_any_order():
    arrays = heads(batch=2)
    post = kova.tpu_kernel_api_yolov5_detect_out(0, [list(a.shape) for a in arrays])
    pairs = device_pairs([arrays[1], arrays[2], arrays[0]])
    got = post.process(pairs, 0.5, 0.45)
    assert len(got) == 2
    for b in range(2):
        same(got[b], reference(arrays, b))
    for p in pairs:
        kova.ReleaseTensorPtr(p)


def test_detect_out_dict_form_and_anchors():
    arrays = heads()
    post = kova.tpu_kernel_api_yolov5_detect_out(0, [list(a.shape) for a in arrays], module_file="any-name.so")
    owned = {f"h{i}": kova.Tensor(kova.Handle(0), a) for i, a in enumerate(arrays)}
    for t in owned.values():
        t.sync_s2d()
    assert post.reset_anchors(ANCHORS[:2]) == 60001
    doubled = [[[2 * w, 2 * h] for w, h in head] for head in ANCHORS]
    assert post.reset_anchors(doubled) == 0
    (got,) = post.process(owned, dete_threshold=0.5, nms_threshold=0.45, release_input=True)
    same(got, reference(arrays, 0, anchors=doubled))
    assert all(t.shape() == list(a.shape) for t, a in zip(owned.values(), arrays))  # never released


def test_release_input_frees_the_tensors(emu_settings):
    gc.collect()
    before = emu_settings.counters()["live_allocations"]
    arrays = heads()
    post = kova.tpu_kernel_api_yolov5_detect_out(0, [list(a.shape) for a in arrays])
    pairs = device_pairs(arrays)
    assert len(post.process(pairs, 0.5, 0.45, True)) == 1
    with pytest.raises(kova.KovaTensorError):
        pairs[0].get_data()
    del post
    gc.collect()
    assert emu_settings.counters()["live_allocations"] == before


@pytest.mark.parametrize("function", ["tpu_kernel_launch", "tq_thread_sync"])
def test_device_failures_are_not_reported_as_results(emu_settings, function):
    arrays = heads()
    post = kova.tpu_kernel_api_yolov5_detect_out(0, [list(a.shape) for a in arrays])
    pairs = device_pairs(arrays)
    assert len(post.process(pairs, 0.5, 0.45)) == 1
    emu_settings.fail_next(function)
    assert post.process(pairs, 0.5, 0.45) == []
    for p in pairs:
        kova.ReleaseTensorPtr(p)


def test_detect_out_input_refusals():
    arrays = heads()
    post = kova.tpu_kernel_api_yolov5_detect_out(0, [list(a.shape) for a in arrays])
    pairs = device_pairs(arrays)
    assert post.process(pairs[:2], 0.5, 0.45) == []                               # count
    other = device_pairs([np.zeros((2, 255, 20, 20), np.float32)])
    assert post.process(pairs[:2] + other, 0.5, 0.45) == []                       # batch size
    assert post.process(pairs[:2] + [pairs[0]], 0.5, 0.45) == []                  # slot taken
    other += device_pairs([arrays[2].astype(np.int8)])
    assert post.process(pairs[:2] + other[1:], 0.5, 0.45) == []                   # not float32
    for p in pairs + other:
        kova.ReleaseTensorPtr(p)


@pytest.mark.parametrize("shapes", [[], [[1, 255, 80, 80], [1, 256, 40, 40]], [[1, 256, 80, 80]], [[1, 255, 80]]])
def test_detect_out_constructor_refusals(shapes):
    with pytest.raises(RuntimeError, match="invalid argument"):
        kova.tpu_kernel_api_yolov5_detect_out(0, shapes)


def test_out_without_decode():
    rows = np.zeros((2, 50, 85), np.float32)
    rows[0, 3, :6] = [100, 50, 20, 10, 0.9, 1.0]
    rows[0, 3, 5:] = 0
    rows[0, 3, 5 + 2] = 1.0
    rows[0, 4, :5] = [102, 51, 20, 10, 0.8]       # same class, overlapping: suppressed
    rows[0, 4, 5 + 2] = 1.0
    rows[1, 7, :5] = [300, 300, 40, 40, 0.7]
    rows[1, 7, 5 + 9] = 0.9
    post = kova.tpu_kernel_api_yolov5_out_without_decode(0, [2, 50, 85])
    pair = kova.CreateTensorPTRWithName("out", kova.Handle(0), rows)
    got = post.process(pair, 0.5, 0.45)
    assert [[t[:5] for t in image] for image in got] == [[(90, 45, 110, 55, 2)], [(280, 280, 320, 320, 9)]]
    assert got[1][0][5] == pytest.approx(0.63)
    small = kova.CreateTensorPTRWithName("small", kova.Handle(0), rows[:1])
    assert post.process(small, 0.5, 0.45) == []       # smaller than the shape: never handed to the kernel
    with pytest.raises(RuntimeError, match="invalid argument"):
        post.process({}, 0.5, 0.45)
    for p in (pair, small):
        kova.ReleaseTensorPtr(p)
    with pytest.raises(RuntimeError, match="invalid argument"):
        kova.tpu_kernel_api_yolov5_out_without_decode(0, [1, 50])


def test_openpose_part_nms():
    maps = np.zeros((1, 3, 6, 8), np.float32)
    maps[0, 0, 2, 3] = 0.9
    maps[0, 0, 4, 6] = 0.7
    maps[0, 2, 1, 1] = 0.8
    maps[0, 2, 1, 2] = 0.5        # neighbour of a higher value: not a peak
    post = kova.tpu_kernel_api_openpose_part_nms(0, 3)
    pair = kova.CreateTensorPTRWithName("maps", kova.Handle(0), maps)
    counts, scores, coords = post.process(pair, [8, 6], [0.3], [5])
    assert counts == [[2, 2, 3]]
    assert scores[0] == pytest.approx([0.9, 0.7, 0.8])
    assert coords == [[2 * 8 + 3, 4 * 8 + 6, 1 * 8 + 1]]
    assert post.process(pair, [8], [0.3], [5]) == ([], [], [])
    assert post.process(pair, [8, 6], [0.3, 0.3], [5]) == ([], [], [])
    assert post.reset_network_c(0) == 60001
    with pytest.raises(RuntimeError, match="invalid argument"):
        post.process({"a": kova.Tensor(kova.Handle(0), maps), "b": kova.Tensor(kova.Handle(0), maps)}, [8, 6], [0.3], [5])
    kova.ReleaseTensorPtr(pair)


def test_default_module_file():
    import inspect
    doc = kova.tpu_kernel_api_openpose_part_nms.__init__.__doc__
    assert DEFAULT_MODULE in doc
    with pytest.raises(RuntimeError, match="invalid argument"):
        kova.tpu_kernel_api_openpose_part_nms(0, 0)
