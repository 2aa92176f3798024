"""Common output for benchmarks: one line per figure, with the same-run reference and ratio."""
import os
import pathlib
import statistics
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parents[1]
MODELS_DIR = pathlib.Path(os.environ.get("KOVA_MODELS_DIR", REPO_ROOT.parent / "shared" / "models"))


def build_dir():
    """The build tree: KOVA_BUILD_DIR, else build/wheel (what scripts/build.sh builds) if present, else build/dev."""
    if "KOVA_BUILD_DIR" in os.environ:
        return pathlib.Path(os.environ["KOVA_BUILD_DIR"])
    wheel = REPO_ROOT / "build" / "wheel"
    return wheel if wheel.is_dir() else REPO_ROOT / "build" / "dev"


def timeit(fn, repeat=7, warmup=1, number=1):
    """Runs fn `number` times per sample; returns the median seconds per call."""
    for _ in range(warmup):
        fn()
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


def timeit_pair(fn, reference_fn, repeat=15, warmup=1, number=1, pause=0.0, lead=0):
    """Medians of fn and reference_fn, sampled alternately so that drift in machine load hits both alike.

    For thread pools: pause idles that many seconds before each sample, so that workers the other side left
    spinning (some pools spin for tens of milliseconds after a call) are asleep again and do not take the
    cores; lead makes that many untimed calls before each sample, so that each side's own workers are awake."""
    for _ in range(warmup):
        fn()
        reference_fn()
    samples, reference_samples = [], []
    for _ in range(repeat):
        for f, out in ((fn, samples), (reference_fn, reference_samples)):
            time.sleep(pause)
            for _ in range(lead):
                f()
            start = time.perf_counter()
            for _ in range(number):
                f()
            out.append((time.perf_counter() - start) / number)
    return statistics.median(samples), statistics.median(reference_samples)


def report(name, value, unit, reference=None, target=None):
    """Prints `name value unit [reference ... ratio ...] [target ...]`."""
    line = f"{name:<48} {value:>12.4f} {unit}"
    if reference is not None:
        ratio = value / reference if reference else float("inf")
        line += f"   reference {reference:.4f} {unit}   ratio {ratio:.3f}"
    if target is not None:
        line += f"   target {target}"
    print(line, flush=True)
