"""Network runtime: the per-launch overhead of the identity program, and the packed YOLOX-nano through
Engine.process against onnxruntime on the same ONNX file in the same process, at 1 and 4 threads.

The reference is onnxruntime's CPU execution provider with its default graph optimisations and
intra_op_num_threads set to the thread count under test (inter-op 1, sequential execution); the runtime
side runs with TQEMU_TPU_THREADS set to the same count. Both sides are sampled alternately on the same
input (a letterboxed Debian sample picture). Each sample times two runs after 100 ms idle and one untimed
run: onnxruntime's workers keep three cores busy for some 60 ms after a run, and would otherwise take the
cores of the engine run that follows. Each thread count runs in a child process of its own, so a setting
read once per process cannot leak from one count to the next. Pin the run with taskset to give both sides
the same cores.

The native driver platform/tqrt_bench (identity figure) is taken from the build tree runner.build_dir() finds.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

from runner import MODELS_DIR, build_dir, report, timeit_pair

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "platform" / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
import tqmodel_pack as tp  # noqa: E402

THREAD_COUNTS = (1, 4)
TARGETS = {1: "ratio <= 1.5", 4: "ratio <= 1.2"}
PICTURE = "/usr/share/darknet/data/dog.jpg"


def driver():
    path = build_dir() / "platform" / "tqrt_bench"
    if not path.exists():
        sys.exit(f"bench_runtime: {path} not found; build first or set KOVA_BUILD_DIR")
    return path


def identity_launch():
    with tempfile.TemporaryDirectory() as tmp:
        identity = pathlib.Path(tmp) / "identity.tqmodel"
        identity.write_bytes(tp.pack([tp.network("identity", [tp.tensor("x")], [tp.tensor("y")],
                                                 [tp.stage([[1, 16]], [[1, 16]])], tp.builtin_program("identity"))]))
        out = subprocess.run([str(driver()), str(identity), "identity", "20000", "7"], check=True,
                             capture_output=True, text=True).stdout
    figures = {key: float(value) for key, value in (line.split() for line in out.splitlines())}
    report("tqrt identity launch [1,16] float32", figures["runtime_us_per_launch"], "us/launch", target="< 20")


def yolox_against_onnxruntime(threads):
    """Runs in a child whose TQEMU_TPU_THREADS is `threads`."""
    import cv2
    import onnxruntime as ort

    import kova
    from engine_models import letterbox, write_model, yolox_network

    onnx = MODELS_DIR / "yolox_nano.onnx"
    image = letterbox(cv2.imread(PICTURE))
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    session = ort.InferenceSession(str(onnx), options, providers=["CPUExecutionProvider"])
    with tempfile.TemporaryDirectory() as tmp:
        engine = kova.Engine(write_model(pathlib.Path(tmp) / "yolox.tqmodel", yolox_network(onnx)), 0, kova.SYSIO)
        ours = engine.process("yolox_nano", {"images": image})["output"]
        theirs = session.run(["output"], {"images": image})[0]
        if not abs(ours - theirs).max() < 1e-2:
            sys.exit(f"bench_runtime: the runtime and onnxruntime disagree by {abs(ours - theirs).max()}")
        value, reference = timeit_pair(lambda: engine.process("yolox_nano", {"images": image}),
                                       lambda: session.run(["output"], {"images": image}), number=2, pause=0.1, lead=1)
    report(f"Engine.process yolox_nano, {threads} thread(s) vs onnxruntime", value * 1e3, "ms", reference * 1e3,
           target=TARGETS.get(threads))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--yolox-threads", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.yolox_threads:
        yolox_against_onnxruntime(args.yolox_threads)
        return
    identity_launch()
    if not (MODELS_DIR / "yolox_nano.onnx").exists():
        print(f"bench_runtime: yolox_nano.onnx not found in {MODELS_DIR} (set KOVA_MODELS_DIR); YOLOX figures skipped")
        return
    for threads in THREAD_COUNTS:
        env = dict(os.environ, TQEMU_TPU_THREADS=str(threads))
        subprocess.run([sys.executable, __file__, "--yolox-threads", str(threads)], env=env, check=True)


if __name__ == "__main__":
    main()
