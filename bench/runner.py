"""Common output for benchmarks: one line per figure, with the same-run reference and ratio."""
import statistics
import time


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


def report(name, value, unit, reference=None, target=None):
    """Prints `name value unit [reference ... ratio ...] [target ...]`."""
    line = f"{name:<48} {value:>12.4f} {unit}"
    if reference is not None:
        ratio = value / reference if reference else float("inf")
        line += f"   reference {reference:.4f} {unit}   ratio {ratio:.3f}"
    if target is not None:
        line += f"   target {target}"
    print(line, flush=True)
