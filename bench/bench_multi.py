"""YOLOX-nano throughput of MultiEngine over 1, 2 and 4 emulated TPUs.

Each emulated TPU computes on one thread (the runtime's default), so the 4-TPU figure shows how well the
workers overlap launches. Reference: the 1-TPU figure of the same run; target: 4-TPU / 1-TPU >= 2.0 on an
8-core machine.
"""
import os
import pathlib
import sys
import tempfile

os.environ.setdefault("TQEMU_DEVICES", "4")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import kova  # noqa: E402
from engine_models import write_model, yolox_network  # noqa: E402
from runner import MODELS_DIR, report, timeit  # noqa: E402

IMAGES = 32


def main():
    onnx = MODELS_DIR / "yolox_nano.onnx"
    if not onnx.exists():
        print(f"skipped: {onnx} not found (set KOVA_MODELS_DIR)")
        return
    images = np.random.default_rng(1).uniform(0, 255, (IMAGES, 3, 416, 416)).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        path = write_model(pathlib.Path(tmp) / "yolox.tqmodel", yolox_network(onnx))
        rates = {}
        for count in (1, 2, 4):
            multi = kova.MultiEngine(path, list(range(count)))
            seconds = timeit(lambda: multi.process({"images": images}), repeat=3)
            rates[count] = IMAGES / seconds
            del multi
    cores = os.cpu_count()
    for count in (1, 2, 4):
        report(f"MultiEngine YOLOX-nano {count} TPU(s), {IMAGES} images", rates[count], "images/s",
               reference=rates[1])
    report(f"scaling 4 TPUs / 1 TPU ({cores} cores)", rates[4] / rates[1], "x", target=">= 2.0 on 8 cores")


if __name__ == "__main__":
    main()
