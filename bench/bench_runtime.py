"""Network runtime: packed YOLOX-nano through the runtime against OpenCV dnn directly on the same ONNX
(same process, same OpenCV, same thread count), and the per-launch overhead of the identity program.

The native driver platform/tqrt_bench is taken from the build tree runner.build_dir() finds.
TQEMU_TPU_THREADS sets the thread count of both sides (default 1).
"""
import pathlib
import subprocess
import sys
import tempfile

from runner import MODELS_DIR, build_dir, report

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "platform" / "tools"))
import tqmodel_pack as tp  # noqa: E402


def driver():
    path = build_dir() / "platform" / "tqrt_bench"
    if not path.exists():
        sys.exit(f"bench_runtime: {path} not found; build first or set KOVA_BUILD_DIR")
    return path


def run(driver_path, model, network, launches, samples, *reference):
    out = subprocess.run([str(driver_path), str(model), network, str(launches), str(samples), *map(str, reference)],
                         check=True, capture_output=True, text=True).stdout
    return {key: float(value) for key, value in (line.split() for line in out.splitlines())}


def main():
    exe = driver()
    with tempfile.TemporaryDirectory() as tmp:
        identity = pathlib.Path(tmp) / "identity.tqmodel"
        identity.write_bytes(tp.pack([tp.network("identity", [tp.tensor("x")], [tp.tensor("y")],
                                                 [tp.stage([[1, 16]], [[1, 16]])], tp.builtin_program("identity"))]))
        figures = run(exe, identity, "identity", 20000, 7)
        report("tqrt identity launch [1,16] float32", figures["runtime_us_per_launch"], "us/launch", target="< 20")

        onnx = MODELS_DIR / "yolox_nano.onnx"
        if not onnx.exists():
            print(f"bench_runtime: {onnx} not found (set KOVA_MODELS_DIR); YOLOX figure skipped")
            return
        yolox = pathlib.Path(tmp) / "yolox.tqmodel"
        yolox.write_bytes(tp.pack([tp.network("yolox_nano", [tp.tensor("images")], [tp.tensor("output")],
                                              [tp.stage([[1, 3, 416, 416]], [[1, 3549, 85]])], tp.onnx_program(onnx))]))
        figures = run(exe, yolox, "yolox_nano", 5, 7, onnx, "images", "output")
        report(f"tqrt yolox_nano launch ({int(figures['threads'])} thread(s))", figures["runtime_us_per_launch"] / 1000,
               "ms", reference=figures["reference_us_per_launch"] / 1000, target="ratio <= 1.05")


if __name__ == "__main__":
    main()
