"""Detection post-processing against numpy and OpenCV references measured in the same run.

Figures: YOLOX-nano post-processing of one [1, 3549, 85] output (decode, NMS, map back) through
algo_yolox_post against a vectorised numpy decode with cv2.dnn.NMSBoxes (target: at least 5x faster),
rotated NMS on 2,000 boxes against cv2.dnn.NMSBoxesRotated, and algo_yolov5_post_1output on dense
[1, 25200, 85] outputs (thousands of candidates, as a low evaluation threshold gives; one class per
row, or several classes per row with multi-class NMS) against a numpy decode with cv2.dnn.NMSBoxes on
class-offset boxes (target: at least as fast, with the same kept boxes).

First the library's own decode, NMS and map back of one output, timed on one thread by the
native driver kova_bench_yolox_post (no hand-off between threads): the post-processing itself.
Then one output's round trip on the tensor path an engine pipeline uses: the output
tensor (host and device memory, as an engine's outputs) is handed over by push_data while the
worker is idle, get_result_npy returns its detections. Beside it: outputs back to back (each
round trip then also waits for the worker to release the previous tensor's memory), the numpy
path (push_npy copies the array), and streams (cost per output while the worker overlaps with
the caller).
"""
import math
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import kova  # noqa: E402
from engine_models import letterbox, write_model, yolox_network  # noqa: E402
from runner import MODELS_DIR, build_dir, report, timeit  # noqa: E402

PICTURE = pathlib.Path("/usr/share/darknet/data/dog.jpg")
SIZE, ROWS = 416, 3549
THRESHOLD, NMS = 0.25, 0.45


def yolox_output():
    """The network's output on the sample picture, or a synthetic output when model or picture is missing."""
    model = MODELS_DIR / "yolox_nano.onnx"
    if model.exists() and PICTURE.exists():
        image = cv2.imread(str(PICTURE))
        with tempfile.TemporaryDirectory() as tmp:
            engine = kova.Engine(write_model(pathlib.Path(tmp) / "yolox.tqmodel", yolox_network(model)), 0, kova.SYSIO)
            (out,) = engine.process("yolox_nano", {"images": letterbox(image, SIZE)}).values()
        ratio = min(SIZE / image.shape[0], SIZE / image.shape[1])
        return out, image.shape[1], image.shape[0], int(image.shape[1] * ratio), int(image.shape[0] * ratio)
    rng = np.random.default_rng(0)
    out = rng.uniform(0, 0.05, (1, ROWS, 85)).astype(np.float32)
    out[0, :, :4] = rng.normal(0, 0.5, (ROWS, 4))
    out[0, rng.choice(ROWS, 40), 4:6] = 0.9
    return out, 768, 576, 416, 312


def grid():
    xs, ys, ss = [], [], []
    for s in (8, 16, 32):
        n = SIZE // s
        gy, gx = np.mgrid[0:n, 0:n]
        xs.append(gx.ravel())
        ys.append(gy.ravel())
        ss.append(np.full(n * n, s))
    return np.concatenate(xs).astype(np.float32), np.concatenate(ys).astype(np.float32), np.concatenate(ss).astype(np.float32)


GX, GY, GS = grid()


def numpy_reference(out, ost_w, ost_h, rw_px, rh_px):
    rows = out[0]
    cls = rows[:, 5:].argmax(1)
    scores = rows[:, 4] * rows[np.arange(len(rows)), 5 + cls]
    keep = scores > THRESHOLD
    r = rows[keep]
    xc = (GX[keep] + r[:, 0]) * GS[keep]
    yc = (GY[keep] + r[:, 1]) * GS[keep]
    w = GS[keep] * np.exp(r[:, 2])
    h = GS[keep] * np.exp(r[:, 3])
    boxes = np.stack([xc - w / 2, yc - h / 2, w, h], 1)
    idx = cv2.dnn.NMSBoxes(boxes.tolist(), scores[keep].tolist(), THRESHOLD, NMS)
    idx = np.asarray(idx, int).reshape(-1)
    sx, sy = ost_w / rw_px, ost_h / rh_px
    b = boxes[idx]
    x1 = np.clip(b[:, 0] * sx, 0, ost_w - 1)
    y1 = np.clip(b[:, 1] * sy, 0, ost_h - 1)
    x2 = np.clip((b[:, 0] + b[:, 2]) * sx, 0, ost_w - 1)
    y2 = np.clip((b[:, 1] + b[:, 3]) * sy, 0, ost_h - 1)
    return np.stack([x1, y1, x2, y2], 1), cls[keep][idx], scores[keep][idx]


def library_code(out, ost_w, ost_h, rw_px, rh_px, repeats=2000):
    """Median seconds per output and the kept boxes of the native driver, as get_result_npy tuples.

    The driver prints scores with 9 digits, which give back the float32 value exactly.
    """
    exe = build_dir() / "bench" / "native" / "kova_bench_yolox_post"
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(np.ascontiguousarray(out[0], dtype=np.float32).tobytes())
        f.flush()
        args = [f.name, ROWS, out.shape[2] - 5, SIZE, SIZE, THRESHOLD, NMS, ost_w, ost_h, 0, 0, rw_px, rh_px, repeats]
        run = subprocess.run([str(exe), *map(str, args)], check=True, capture_output=True, text=True)
    seconds, *rows = run.stdout.split("\n")
    boxes = [tuple(int(v) for v in row.split()[:5]) + (float(np.float32(row.split()[5])),) for row in rows if row]
    return float(seconds), boxes


def same_as_reference(found, ref, ost_w, ost_h):
    """The same boxes in any order: classes and scores equal, corners within a pixel of the reference's.

    The library rounds corners and clips near edges only at 0 (a box in the letterbox padding
    keeps a near edge past the picture); the reference clips all edges into it, so the library's
    corners are clipped alike here. Order is not compared: equal scores may come out either way;
    both sides are sorted on rounded corners so that near boxes pair up alike.
    """
    corners, classes, scores = ref
    if len(found) != len(classes):
        return False
    got = np.array([box[:4] for box in found], np.float64).reshape(-1, 4)
    got = np.clip(got, 0, [ost_w - 1, ost_h - 1, ost_w - 1, ost_h - 1])
    mine = np.column_stack([[box[4] for box in found], [box[5] for box in found], got])
    theirs = np.column_stack([classes, scores, np.floor(corners + 0.5)]).astype(np.float64)
    mine, theirs = (m[np.lexsort(m[:, ::-1].T)] for m in (mine, theirs))
    return (np.array_equal(mine[:, 0], theirs[:, 0]) and np.allclose(mine[:, 1], theirs[:, 1], rtol=1e-6)
            and np.abs(mine[:, 2:] - theirs[:, 2:]).max(initial=0.0) <= 1.0)


DENSE_ROWS, DENSE_SIZE, CLASS_OFFSET = 25200, 640, 7680
DENSE_THRESHOLD = 0.01
DENSE_PICTURE, DENSE_PAD = (1280, 720), (0, 140, 640, 360)


def dense_yolov5_output(seed, candidates, classes_per_row):
    """[1, 25200, 85] rows: `candidates` class scores above threshold in clusters around objects,
    the other rows empty. Centres and sizes are whole pixels (exact corners, exact IoU ties) and
    every score is distinct, so no kept box depends on how equal scores are ordered."""
    rng = np.random.default_rng(seed)
    out = np.zeros((1, DENSE_ROWS, 85), np.float32)
    rows_used = candidates // classes_per_row
    rows = rng.choice(DENSE_ROWS, rows_used, replace=False)
    objects = rows_used // 25
    centre = rng.integers(16, DENSE_SIZE - 16, (objects, 2))
    size = rng.integers(8, 200, (objects, 2))
    object_class = rng.integers(0, 80, objects)
    which = rng.integers(0, objects, rows_used)
    out[0, rows, 0:2] = centre[which] + rng.integers(-8, 9, (rows_used, 2))
    out[0, rows, 2:4] = np.maximum(2, size[which] + rng.integers(-10, 11, (rows_used, 2)))
    out[0, rows, 4] = 1.0
    scores = (rng.permutation(rows_used * classes_per_row) + 1).astype(np.float32) / np.float32(1 << 14)
    scores = scores.reshape(rows_used, classes_per_row) * np.float32(0.9) + np.float32(0.05)
    for k in range(classes_per_row):
        cls = object_class[which] if k == 0 else rng.integers(0, 80, rows_used)
        out[0, rows, 5 + cls] = np.maximum(out[0, rows, 5 + cls], scores[:, k])
    return out


def dense_reference(out, multiclass, nms):
    """numpy decode, cv2.dnn.NMSBoxes on class-offset boxes, corners back on the picture:
    (corners, classes, scores) of the kept boxes, and the candidate count."""
    rows = out[0]
    rows = rows[rows[:, 4] >= DENSE_THRESHOLD]
    probs = rows[:, 5:] * rows[:, 4:5]
    if multiclass:
        r, c = np.nonzero(probs > DENSE_THRESHOLD)
    else:
        r = np.arange(len(rows))
        c = probs.argmax(1)
        passed = probs[r, c] > DENSE_THRESHOLD
        r, c = r[passed], c[passed]
    scores = probs[r, c]
    b = rows[r, :4].astype(np.float64)
    offset = c * CLASS_OFFSET
    boxes = np.stack([b[:, 0] - b[:, 2] / 2 + offset, b[:, 1] - b[:, 3] / 2 + offset, b[:, 2], b[:, 3]], 1)
    idx = np.asarray(cv2.dnn.NMSBoxes(boxes.tolist(), scores.tolist(), DENSE_THRESHOLD, nms), int).reshape(-1)
    (ost_w, ost_h), (px, py, pw, ph) = DENSE_PICTURE, DENSE_PAD
    k = boxes[idx]
    x1, y1 = k[:, 0] - offset[idx], k[:, 1] - offset[idx]
    corners = np.stack([(x1 - px) * ost_w / pw, (y1 - py) * ost_h / ph,
                        (x1 + k[:, 2] - px) * ost_w / pw, (y1 + k[:, 3] - py) * ost_h / ph], 1)
    corners = np.clip(corners, 0, [ost_w - 1, ost_h - 1, ost_w - 1, ost_h - 1])
    return (corners, c[idx], scores[idx]), len(scores)


def dense_figures(name, out, multiclass, samples=15):
    """One output's round trip through algo_yolov5_post_1output against the reference, sampled
    alternately; the tensors (an engine's outputs) are made before the clock starts."""
    handle = kova.Handle(0)
    post = kova.algo_yolov5_post_1output([1, DENSE_ROWS, 85], DENSE_SIZE, DENSE_SIZE,
                                         input_use_multiclass_nms=multiclass)
    args = ([DENSE_THRESHOLD], [NMS], [DENSE_PICTURE[0]], [DENSE_PICTURE[1]], [list(DENSE_PAD)])

    def round_trip(tensor):
        assert post.push_data([0], [0], tensor, *args) == 0
        return post.get_result_npy()[0]

    found = round_trip(kova.CreateTensorPTRWithName("output", handle, out, True, True))
    ref, candidates = dense_reference(out, multiclass, NMS)
    assert same_as_reference(found, ref, *DENSE_PICTURE), (len(found), len(ref[1]))
    times, ref_times = [], []
    for _ in range(samples):
        tensor = kova.CreateTensorPTRWithName("output", handle, out, True, True)
        start = time.perf_counter()
        round_trip(tensor)
        times.append(time.perf_counter() - start)
        start = time.perf_counter()
        dense_reference(out, multiclass, NMS)
        ref_times.append(time.perf_counter() - start)
    value, reference = statistics.median(times), statistics.median(ref_times)
    report(f"yolov5 1output {name} ({candidates} candidates, {len(found)} kept) vs numpy+NMSBoxes",
           1 / value, "outputs/s", 1 / reference, "ratio >= 1.0")


def timed_with_fresh_tensors(post, out, count, samples, run, gap=0.0):
    """Median seconds per output of `run(tensors)` over `samples` sets of `count` new output tensors.

    The tensors (host and device memory, as an engine's outputs) are made before the clock starts:
    making them is the network's part, not post-processing.
    """
    handle = kova.Handle(0)
    times = []
    for _ in range(samples):
        tensors = [kova.CreateTensorPTRWithName("output", handle, out, True, True) for _ in range(count)]
        time.sleep(gap)
        times.append(timeit(lambda: run(tensors), repeat=1, warmup=0) / count)
    return statistics.median(times)


def main():
    out, ost_w, ost_h, rw_px, rh_px = yolox_output()
    post = kova.algo_yolox_post([1, ROWS, 85], SIZE, SIZE)
    args = ([THRESHOLD], [NMS], [ost_w], [ost_h], [[0, 0, rw_px, rh_px]])

    def push_npy():
        return post.push_npy(0, 0, out, THRESHOLD, NMS, ost_w, ost_h, 0, 0, rw_px, rh_px)

    def round_trips(tensors):
        for tensor in tensors:
            post.push_data([0], [0], tensor, *args)
            post.get_result_npy()

    def npy_round_trip():
        push_npy()
        return post.get_result_npy()

    found = npy_round_trip()[0]
    ref = numpy_reference(out, ost_w, ost_h, rw_px, rh_px)
    assert len(found) == len(ref[0]), (len(found), len(ref[0]))
    single_thread, driver_found = library_code(out, ost_w, ost_h, rw_px, rh_px)
    assert driver_found == [tuple(box) for box in found], (driver_found, found)
    assert same_as_reference(driver_found, ref, ost_w, ost_h), (driver_found, ref)
    post.push_data([0], [0], kova.CreateTensorPTRWithName("output", kova.Handle(0), out, True, True), *args)
    assert post.get_result_npy()[0] == found
    reference = timeit(lambda: numpy_reference(out, ost_w, ost_h, rw_px, rh_px), repeat=15, number=20)

    def line(name, value, target=None):
        speedup = f"speed-up {reference / value:.1f}x"
        report(name, value * 1e3, "ms", reference * 1e3, f"{target} ({speedup})" if target else speedup)

    line("yolox post decode+NMS+map back (library code, one thread)", single_thread, ">= 5x faster")
    line(f"yolox post [1,{ROWS},85], one output ({len(found)} boxes)",
         timed_with_fresh_tensors(post, out, 1, 100, round_trips, gap=0.002), ">= 5x faster")
    line("yolox post, outputs back to back, per output", timed_with_fresh_tensors(post, out, 16, 25, round_trips))
    line("yolox post, one output via push_npy", timeit(npy_round_trip, repeat=15, number=20))

    # Streams: all outputs pushed, then all results taken; the worker decodes one output while
    # the caller pushes the next, so the cost per output is the larger of the two.
    stream = 16

    def tensor_stream(tensors):
        for tensor in tensors:
            post.push_data([0], [0], tensor, *args)
        for _ in tensors:
            post.get_result_npy()

    def npy_stream():
        for _ in range(stream):
            push_npy()
        for _ in range(stream):
            post.get_result_npy()

    line(f"yolox post, stream of {stream} outputs, per output", timed_with_fresh_tensors(post, out, stream, 25,
                                                                                         tensor_stream))
    line(f"yolox post, stream of {stream} via push_npy, per output", timeit(npy_stream, repeat=25) / stream)

    rng = np.random.default_rng(1)
    n = 2000
    boxes = np.column_stack([rng.uniform(0, 1000, (n, 2)), rng.uniform(10, 60, (n, 2)),
                             rng.uniform(-math.pi, math.pi, n)]).astype(np.float32)
    scores = rng.uniform(0, 1, n).astype(np.float32)
    box_list, score_list = boxes.tolist(), scores.tolist()
    rotated = [((float(b[0]), float(b[1])), (float(b[2]), float(b[3])), -math.degrees(b[4])) for b in boxes]
    kept = kova.nms_rotated(box_list, score_list, 0.3)
    value = timeit(lambda: kova.nms_rotated(box_list, score_list, 0.3), repeat=5)
    reference = timeit(lambda: cv2.dnn.NMSBoxesRotated(rotated, score_list, 0.0, 0.3), repeat=5)
    report(f"nms_rotated 2000 boxes ({len(kept)} kept)", value * 1e3, "ms", reference * 1e3)

    dense_figures("dense, one class per row", dense_yolov5_output(1, 7600, 1), False)
    dense_figures("dense, multi-class", dense_yolov5_output(2, 8000, 3), True)


if __name__ == "__main__":
    main()
