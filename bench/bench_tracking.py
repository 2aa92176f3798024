"""Tracking: the LAPJV and Hungarian solvers against lap and scipy, DeepSORT with 1,000 confirmed tracks, the
ByteTrack controller against supervision."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from runner import build_dir, report, timeit

BUILD = build_dir()
sys.path.insert(0, str(BUILD))

import kova  # noqa: E402


def bench_lapjv():
    import lap
    from scipy.optimize import linear_sum_assignment

    exe = BUILD / "bench" / "native" / "kova_bench_lapjv"
    rng = np.random.default_rng(0)
    for n in (100, 500):
        cost = rng.random((n, n))
        repeats = 30 if n == 100 else 7
        t_lap = timeit(lambda: lap.lapjv(cost), repeat=repeats)
        t_scipy = timeit(lambda: linear_sum_assignment(cost), repeat=repeats)
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(np.ascontiguousarray(cost, dtype=np.float64).tobytes())
            f.flush()
            out = subprocess.run([str(exe), f.name, str(n), str(repeats)], check=True, capture_output=True, text=True)
        t_kova, total = map(float, out.stdout.split())
        expected = cost[linear_sum_assignment(cost)].sum()
        assert abs(total - expected) < 1e-9 * n, (total, expected)
        best = min(t_lap, t_scipy)
        report(f"lapjv dense {n}x{n} (lap {t_lap*1e3:.3f} ms, scipy {t_scipy*1e3:.3f} ms)", t_kova * 1e3, "ms",
               reference=best * 1e3, target="ratio <= 1.1")


def gated_cost(n, rng):
    """A frame of n slowly moving tracks: small costs near the diagonal, the rest gated to one large value."""
    cost = np.full((n, n), 100000.0, np.float32)
    for i in range(n):
        near = np.clip(i + rng.integers(-3, 4, 4), 0, n - 1)
        cost[i, near] = rng.random(4).astype(np.float32) * 0.5
    return cost


def bench_hungarian():
    import scipy
    from scipy.optimize import linear_sum_assignment

    exe = BUILD / "bench" / "native" / "kova_bench_hungarian"
    rng = np.random.default_rng(0)
    n = 1000
    for name, cost in (("uniform", rng.random((n, n)).astype(np.float32)), ("gated tracks", gated_cost(n, rng))):
        reference = cost.astype(np.float64)
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(np.ascontiguousarray(cost).tobytes())
            f.flush()

            def run_kova():
                out = subprocess.run([str(exe), f.name, str(n), str(n), "3"], check=True, capture_output=True,
                                     text=True)
                return tuple(map(float, out.stdout.split()))

            # Sides alternate, three solves per sample each; the solver's own time is read from its driver.
            kova_samples, scipy_samples = [], []
            for _ in range(5):
                seconds, total = run_kova()
                kova_samples.append(seconds)
                scipy_samples.append(timeit(lambda: linear_sum_assignment(reference), repeat=3, warmup=0))
        t_kova, t_scipy = statistics.median(kova_samples), statistics.median(scipy_samples)
        expected = reference[linear_sum_assignment(reference)].sum()
        assert abs(total - expected) <= 1e-6 * max(1.0, abs(expected)), (total, expected)
        report(f"hungarian {name} {n}x{n} (same cost {expected:.4f}; scipy {scipy.__version__} "
               f"linear_sum_assignment, float64, 1 thread)", t_kova * 1e3, "ms", reference=t_scipy * 1e3,
               target="ratio <= 3")


def bench_deepsort(objects=1000, feature_dim=32, frames=8):
    """DeepSORT per frame once every one of `objects` slowly moving boxes holds a confirmed track."""
    rng = np.random.default_rng(2)
    start = rng.uniform(0, 4000, (objects, 2))
    velocity = rng.uniform(-2, 2, (objects, 2))
    size = rng.uniform(20, 60, (objects, 2))
    identity = rng.normal(size=(objects, feature_dim))
    tracker = kova.deepsort_tracker_controller(0.2, 100, feature_dim)
    per_frame = []
    for f in range(frames):
        xy = start + velocity * f
        detections = [(int(x), int(y), int(x + w), int(y + h), 0, 0.9) for (x, y), (w, h) in zip(xy, size)]
        features = identity + rng.normal(0, 0.05, identity.shape)
        features /= np.linalg.norm(features, axis=1, keepdims=True)
        features = features.astype(np.float32).tolist()
        begin = time.perf_counter()
        tracks = tracker.process(detections, features)
        per_frame.append(time.perf_counter() - begin)
    assert len(tracks) == objects, len(tracks)
    # The first three frames confirm the tracks (n_init 3); the later ones match all of them.
    report(f"deepsort_tracker_controller {objects} confirmed tracks (no reference)",
           statistics.median(per_frame[3:]) * 1e3, "ms/frame", target="< 1000 ms/frame")


def scene(frames=1000, objects=100, seed=1):
    """Boxes moving on straight lines with jitter; every frame holds all of them."""
    rng = np.random.default_rng(seed)
    start = rng.uniform(0, 1800, (objects, 2))
    velocity = rng.uniform(-3, 3, (objects, 2))
    size = rng.uniform(20, 60, (objects, 2))
    score = rng.uniform(0.3, 1.0, (frames, objects))
    out = []
    for f in range(frames):
        xy = start + velocity * f + rng.normal(0, 1, (objects, 2))
        xyxy = np.concatenate([xy, xy + size], axis=1).astype(np.int64)
        out.append((xyxy, score[f].astype(np.float32)))
    return out


def bench_bytetrack():
    import supervision as sv

    frames = scene()
    tuples = [[(int(a), int(b), int(c), int(d), 0, float(s)) for (a, b, c, d), s in zip(xyxy, sc)]
              for xyxy, sc in frames]

    def run_kova():
        tracker = kova.bytetrack_tracker_controller()
        for dets in tuples:
            tracker.process(dets)

    def run_reference():
        tracker = sv.ByteTrack()
        for xyxy, sc in frames:
            tracker.update_with_detections(sv.Detections(xyxy=xyxy.astype(np.float32), confidence=sc,
                                                         class_id=np.zeros(len(sc), dtype=int)))

    # The controller prints a line at construction; keep it out of the report.
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as quiet:
        os.dup2(quiet.fileno(), 1)
        try:
            t_kova = timeit(run_kova, repeat=3)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
    per_frame = 1e3 / len(frames)
    name = "bytetrack_tracker_controller 100 dets/frame"
    if getattr(sv, "ByteTrack", None) is None:
        report(f"{name} (supervision {sv.__version__} has no ByteTrack: no reference)", t_kova * per_frame,
               "ms/frame", target="20x faster than the reference")
        return
    t_ref = timeit(run_reference, repeat=3)
    report(name, t_kova * per_frame, "ms/frame", reference=t_ref * per_frame, target="ratio <= 0.05 (20x faster)")


if __name__ == "__main__":
    bench_lapjv()
    bench_hungarian()
    bench_deepsort()
    bench_bytetrack()
