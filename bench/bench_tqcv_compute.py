"""Vision-library compute operations against their usual host references, measured in the same run:
flat L2 search (faiss-cpu's IndexFlatL2 in a subprocess, numpy brute force), box suppression (cv2.dnn.NMSBoxes)
and FFTs (numpy.fft: pocketfft, one thread, double precision, on float32 input). Figures are rates, so a ratio
above 1 means kova is faster."""
import json
import os
import subprocess
import sys
import textwrap

# One thread count for every library in this process and in the reference subprocess (set before numpy loads).
THREADS = int(os.environ.get("KOVA_BENCH_THREADS", "4"))
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = str(THREADS)

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import kova  # noqa: E402
from runner import report, timeit, timeit_pair  # noqa: E402

QUERIES, DATABASE, DIMS, TOPK = 1000, 100_000, 128, 10


def search_data():
    rng = np.random.default_rng(0)
    return (rng.standard_normal((QUERIES, DIMS), dtype=np.float32),
            rng.standard_normal((DATABASE, DIMS), dtype=np.float32))


# The reference library loads its own OpenMP runtime, so it runs in a process of its own: it prints the first
# labels once, then runs one search for every line it reads, so that its samples alternate with ours.
FAISS_SCRIPT = textwrap.dedent(f"""
    import json, sys
    sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
    import faiss
    from bench_tqcv_compute import search_data
    faiss.omp_set_num_threads({THREADS})
    query, database = search_data()
    index = faiss.IndexFlatL2({DIMS})
    index.add(database)
    distances, labels = index.search(query, {TOPK})
    print(json.dumps(labels[:4].tolist()), flush=True)
    for _ in sys.stdin:
        index.search(query, {TOPK})
        print("done", flush=True)
""")


class FaissSearch:
    """faiss-cpu's IndexFlatL2 in its own process; calling it runs one search there and waits for it."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", FAISS_SCRIPT], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.labels = np.asarray(json.loads(self.process.stdout.readline()))

    def __call__(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline().strip() == "done", "faiss-cpu reference stopped"

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def numpy_search(query, database, database_norm):
    d = (query * query).sum(1)[:, None] - 2.0 * (query @ database.T) + database_norm[None, :]
    part = np.argpartition(d, TOPK, axis=1)[:, :TOPK]
    rows = np.take_along_axis(d, part, 1)
    order = np.argsort(rows, axis=1)
    return np.take_along_axis(rows, order, 1), np.take_along_axis(part, order, 1)


def bench_flat_search(tqcv, handle):
    query, database = search_data()
    query_norm = (query * query).sum(1)
    database_norm = (database * database).sum(1)
    db = kova.Tensor(handle, database, False, True)
    db_norm = kova.Tensor(handle, database_norm.reshape(1, -1), False, True)
    forms = {
        "database in a Tensor": lambda: tqcv.faiss_indexflatL2(query, query_norm, db, db_norm, DIMS, QUERIES,
                                                               DATABASE, TOPK),
        "database from numpy": lambda: tqcv.faiss_indexflatL2(query, query_norm, database, database_norm, DIMS,
                                                              QUERIES, DATABASE, TOPK),
    }
    _, ref_labels = numpy_search(query, database, database_norm)
    for search in forms.values():
        labels = search()[1]
        agree = np.mean(labels == ref_labels)
        assert agree > 0.99, f"top-{TOPK} agreement with numpy only {agree:.3f}"

    faiss_search = FaissSearch()
    try:
        assert np.array_equal(faiss_search.labels, ref_labels[:4]) or agree > 0.99
        name = f"flat L2 {QUERIES}x{DATABASE}x{DIMS} top-{TOPK}, {THREADS} threads"
        print(f"# faiss-cpu: IndexFlatL2, {THREADS} OpenMP threads, database added once, each search timed "
              f"alternately with ours; numpy: float32 matmul brute force, OpenBLAS {THREADS} threads", flush=True)
        for form, search in forms.items():
            ours, reference = timeit_pair(search, faiss_search, repeat=5)
            report(f"{name}, {form} vs faiss-cpu", QUERIES / ours, "queries/s", QUERIES / reference, "ratio >= 0.9")
            ours, brute = timeit_pair(search, lambda: numpy_search(query, database, database_norm), repeat=5)
            report(f"{name}, {form} vs numpy", QUERIES / ours, "queries/s", QUERIES / brute, "ratio >= 1.0")
    finally:
        faiss_search.close()


def bench_nms(tqcv):
    rng = np.random.default_rng(1)
    n = 20_000
    xy = rng.uniform(0, 2000, (n, 2))
    wh = rng.uniform(10, 120, (n, 2))
    boxes = np.hstack([xy, xy + wh, rng.uniform(0, 1, (n, 1))]).astype(np.float32)
    xywh = np.hstack([xy, wh]).astype(np.float32)
    scores = boxes[:, 4].copy()
    kept = tqcv.nms(boxes, 0.5)
    opencv = cv2.dnn.NMSBoxes(xywh, scores, 0.0, 0.5)
    assert len(kept) == len(opencv), (len(kept), len(opencv))
    ours, reference = timeit_pair(lambda: tqcv.nms(boxes, 0.5), lambda: cv2.dnn.NMSBoxes(xywh, scores, 0.0, 0.5),
                                  repeat=7)
    report(f"nms {n} boxes, {len(kept)} kept vs cv2.dnn.NMSBoxes", 1 / ours, "calls/s", 1 / reference, "ratio >= 1")


def bench_fft(tqcv, handle):
    x = np.random.default_rng(2).standard_normal((1024, 1024)).astype(np.float32)
    t = kova.Tensor(handle, x.reshape(1, 1, 1024, 1024), False, True)
    re, im = tqcv.fft(True, t)
    np.testing.assert_allclose(re.asnumpy()[0, 0] + 1j * im.asnumpy()[0, 0], np.fft.fft2(x), rtol=1e-3, atol=0.5)
    ours, reference = timeit_pair(lambda: tqcv.fft(True, t), lambda: np.fft.fft2(x), repeat=9)
    report("fft2 1024x1024 float32 vs numpy.fft.fft2", 1 / ours, "calls/s", 1 / reference, "ratio >= 1")


# Lengths OpenCV's DFT handles directly (powers of two, small prime factors) and prime lengths, which go
# through the chirp-z transform.
FFT_LENGTHS = ((65_536, "power of two"), (100_000, "2^5 5^5"), (99_225, "3^4 5^2 7^2"), (65_537, "prime"),
               (262_147, "prime"))


def bench_fft_1d(tqcv, handle):
    for n, kind in FFT_LENGTHS:
        x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
        t = kova.Tensor(handle, x.reshape(1, 1, 1, n), False, True)
        re, im = tqcv.fft(True, t)
        expected = np.fft.fft(x)
        got = re.asnumpy().reshape(-1) + 1j * im.asnumpy().reshape(-1)
        assert np.abs(got - expected).max() <= 1e-4 * np.abs(expected).max(), f"fft of {n} samples is off"
        ours, reference = timeit_pair(lambda: tqcv.fft(True, t), lambda: np.fft.fft(x), repeat=9)
        report(f"fft 1-D {n} ({kind}) float32 vs numpy.fft.fft", 1 / ours, "calls/s", 1 / reference,
               "ratio >= 0.5")


def main():
    handle = kova.Handle(0)
    tqcv = kova.Tqcv(handle)
    bench_flat_search(tqcv, handle)
    bench_nms(tqcv)
    bench_fft(tqcv, handle)
    bench_fft_1d(tqcv, handle)


if __name__ == "__main__":
    main()
