"""Network runtime: loading tqmodel files whose networks or stages repeat one ONNX graph (YOLOX-nano).

Figures, each beside the reference of loading the distinct work alone, sampled alternately in the same run:
- 40 networks that share one graph blob against one such network;
- one network with 16 batch stages (batch 1 to 16) against its first stage alone; every batch size is a
  static shape of its own, so the runtime compiles each;
- 4 networks sharing one graph, launched from 4 threads at once, against the same networks loaded from 4
  files (a compiled model each): a shared model must not make launches of different networks wait for
  each other.
Each load runs on a fresh runtime instance through the C interface (ctypes releases the interpreter lock).
"""
import argparse
import json
import pathlib
import sys
import threading

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import tqrt_ctypes as tc  # noqa: E402
from engine_models import pack_tool as tp, yolox_network  # noqa: E402
from runner import MODELS_DIR, report, timeit_pair  # noqa: E402

NETWORKS = 40
STAGES = 16
CONCURRENT = 4


def shared_graph_model(onnx, count):
    """count YOLOX-nano networks whose programs all refer to the one graph blob of the file."""
    first = yolox_network(onnx, "yolox_0")
    header = tp.read_header(tp.pack([first]))
    entry = header["networks"][0]
    header["networks"] = [dict(entry, name=f"yolox_{i}") for i in range(count)]
    return tp.pack([first], header_override=json.dumps(header))


def batch_stages_model(onnx, batches):
    return tp.pack([tp.network("yolox", [tp.tensor("images")], [tp.tensor("output")],
                               [tp.stage([[b, 3, 416, 416]], [[b, 3549, 85]]) for b in batches],
                               tp.onnx_program(onnx))])


def load_time_pair(device, data, reference_data, repeat):
    def load(block):
        def run():
            runtime = tc.Runtime(device)
            try:
                assert runtime.load(block), "the runtime refused the model"
            finally:
                runtime.close()
        return run
    return timeit_pair(load(data), load(reference_data), repeat=repeat)


class ConcurrentLaunches:
    """One thread per network, each launching its network `rounds` times; the call waits for all."""

    def __init__(self, runtime, names, rounds=4):
        self.runtime, self.names, self.rounds = runtime, names, rounds
        image = np.random.default_rng(1).random((1, 3, 416, 416), np.float32)
        self.tensors = [(runtime.input(image), runtime.tensor(tc.TQ_FLOAT32, (1, 3549, 85))) for _ in names]

    def _launch(self, name, tensors):
        for _ in range(self.rounds):
            assert self.runtime.launch(name, [tensors[0]], [tensors[1]])

    def __call__(self):
        threads = [threading.Thread(target=self._launch, args=args) for args in zip(self.names, self.tensors)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


def concurrent_launch_pair(device, onnx, repeat):
    names = [f"yolox_{i}" for i in range(CONCURRENT)]
    shared, separate = tc.Runtime(device), tc.Runtime(device)
    try:
        assert shared.load(shared_graph_model(onnx, CONCURRENT))
        for name in names:
            assert separate.load(tp.pack([yolox_network(onnx, name)]))
        return timeit_pair(ConcurrentLaunches(shared, names), ConcurrentLaunches(separate, names), repeat=repeat)
    finally:
        shared.close()
        separate.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5, help="samples per side (median reported)")
    args = parser.parse_args()
    onnx = MODELS_DIR / "yolox_nano.onnx"
    if not onnx.exists():
        print(f"bench_model_load: yolox_nano.onnx not found in {MODELS_DIR} (set KOVA_MODELS_DIR); skipped")
        return
    device = tc.Device(tc.Platform())
    try:
        value, reference = load_time_pair(device, shared_graph_model(onnx, NETWORKS), shared_graph_model(onnx, 1),
                                          args.repeat)
        report(f"load {NETWORKS} networks sharing one graph vs 1 network", value * 1e3, "ms", reference * 1e3)
        batches = range(1, STAGES + 1)
        value, reference = load_time_pair(device, batch_stages_model(onnx, batches), batch_stages_model(onnx, [1]),
                                          args.repeat)
        report(f"load 1 network of {STAGES} batch stages vs 1 stage", value * 1e3, "ms", reference * 1e3)
        value, reference = concurrent_launch_pair(device, onnx, args.repeat)
        report(f"{CONCURRENT} networks launched at once: shared vs own graphs", value * 1e3, "ms", reference * 1e3)
    finally:
        device.close()


if __name__ == "__main__":
    main()
