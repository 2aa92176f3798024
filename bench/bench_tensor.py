"""Tensor hot paths: scaling between float32 and int8 on 16M elements against the numpy expressions
that do the same, and a 64 MiB host -> device -> host round trip against plain memcpy bandwidth."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from runner import report, timeit  # noqa: E402

import kova  # noqa: E402

COUNT = 16 << 20
ROUND_TRIP_BYTES = 64 << 20


def bench_scaling(handle):
    rng = np.random.default_rng(0)
    x = rng.uniform(-200, 200, COUNT).astype(np.float32)
    scale = np.float32(0.61)
    tensor = kova.Tensor(handle, [COUNT], kova.TQ_INT8, True, False)

    def numpy_from():
        return np.clip(np.rint(x * scale), -128, 127).astype(np.int8)

    tensor.scale_from(x, float(scale))
    q = tensor.asnumpy()
    assert np.array_equal(q, numpy_from())
    mel = COUNT / 1e6
    ours = mel / timeit(lambda: tensor.scale_from(x, float(scale)))
    reference = mel / timeit(numpy_from)
    report("scale_from float32->int8, 16M elements", ours, "Melem/s", reference=reference, target="ratio >= 2")

    def numpy_to():
        return q.astype(np.float32) * scale

    assert np.array_equal(tensor.scale_to(float(scale)), numpy_to())
    ours = mel / timeit(lambda: tensor.scale_to(float(scale)))
    reference = mel / timeit(numpy_to)
    report("scale_to int8->float32, 16M elements", ours, "Melem/s", reference=reference, target="ratio >= 2")


def bench_round_trip(handle):
    src = np.random.default_rng(1).integers(0, 255, ROUND_TRIP_BYTES, dtype=np.uint8)
    tensor = kova.Tensor(handle, [ROUND_TRIP_BYTES], kova.TQ_UINT8, True, True)
    result = []

    def round_trip():
        tensor.update_data(src)
        tensor.sync_s2d()
        tensor.sync_d2s()
        result.append(tensor.asnumpy())
        result.pop(0) if len(result) > 1 else None

    round_trip()
    assert np.array_equal(result[-1], src)
    # Each step moves the whole tensor once: four transfers, compared with four plain copies.
    a, b = np.empty_like(src), np.empty_like(src)

    def plain():
        np.copyto(a, src)
        np.copyto(b, a)
        np.copyto(a, b)
        np.copyto(b, a)

    gib = 4 * ROUND_TRIP_BYTES / (1 << 30)
    ours = gib / timeit(round_trip)
    reference = gib / timeit(plain)
    report("tensor 64 MiB update/s2d/d2s/asnumpy bandwidth", ours, "GiB/s", reference=reference,
           target="ratio >= 0.5")


def main():
    handle = kova.Handle(0)
    bench_scaling(handle)
    bench_round_trip(handle)


if __name__ == "__main__":
    main()
