"""Engine.process against the runtime's launch alone on the same data.

Figures: YOLOX-nano per call (numpy form) against the bare launch (ratio, target <= 1.03), and the
per-call overhead of Engine.process on the built-in identity program with a [1, 3, 16, 16] input
(Engine.process minus the bare launch, target < 30 us).
"""
import ctypes
import pathlib
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import kova  # noqa: E402
import tqrt_ctypes as tc  # noqa: E402
from engine_models import letterbox, net, write_model, yolox_network  # noqa: E402
from runner import MODELS_DIR, report, timeit_pair  # noqa: E402


class BareRuntime:
    """The runtime driven directly: one network, device tensors at the first stage, launch and wait."""

    def __init__(self, model_path, graph, inputs, output_shapes):
        self.platform = tc.Platform()
        self.tqlib, self.tqrt = self.platform.tqlib, self.platform.tqrt
        self.tqlib.tq_thread_sync.argtypes = [ctypes.c_void_p]
        self.device = tc.Device(self.platform)
        self.runtime = self.tqrt.tqrt_create(self.device.handle)
        assert self.tqrt.tqrt_load_tqmodel(self.runtime, str(model_path).encode())
        self.graph = graph.encode()
        self.inputs = (tc.Tensor * len(inputs))()
        for desc, array in zip(self.inputs, inputs):
            assert self.tqrt.tqrt_tensor(ctypes.byref(desc), self.runtime, 0, tc.shape_of(array.shape))
            self.device.upload(desc, array)
        self.outputs = (tc.Tensor * len(output_shapes))()
        for desc, shape in zip(self.outputs, output_shapes):
            assert self.tqrt.tqrt_tensor(ctypes.byref(desc), self.runtime, 0, tc.shape_of(shape))

    def launch(self):
        ok = self.tqrt.tqrt_launch_tensor_ex(self.runtime, self.graph, self.inputs, len(self.inputs), self.outputs,
                                             len(self.outputs), True, True)
        self.tqlib.tq_thread_sync(self.device.handle)
        assert ok


def main():
    with tempfile.TemporaryDirectory() as tmp:
        onnx_path = MODELS_DIR / "yolox_nano.onnx"
        if onnx_path.exists():
            import cv2

            model = write_model(pathlib.Path(tmp) / "yolox.tqmodel", yolox_network(onnx_path))
            image = letterbox(cv2.imread("/usr/share/darknet/data/dog.jpg"))
            engine = kova.Engine(model, 0, kova.SYSIO)
            bare = BareRuntime(model, "yolox_nano", [image], [[1, 3549, 85]])
            value, reference = timeit_pair(lambda: engine.process("yolox_nano", {"images": image}), bare.launch)
            report("Engine.process yolox_nano (ms)", value * 1e3, "ms", reference * 1e3, target="ratio <= 1.03")
        else:
            print(f"yolox_nano.onnx not found in {MODELS_DIR}; skipping the detector figure")

        model = write_model(pathlib.Path(tmp) / "identity.tqmodel",
                            net("identity", stages=[([[1, 3, 16, 16]], [[1, 3, 16, 16]])]))
        x = np.random.default_rng(0).random((1, 3, 16, 16), dtype=np.float32)
        engine = kova.Engine(model, 0, kova.SYSIO)
        bare = BareRuntime(model, "identity", [x], [[1, 3, 16, 16]])
        value, reference = timeit_pair(lambda: engine.process("identity", {"x": x}), bare.launch, repeat=9, number=2000)
        report("Engine.process identity [1,3,16,16] (us)", value * 1e6, "us", reference * 1e6)
        report("Engine.process per-call overhead (us)", (value - reference) * 1e6, "us", target="< 30 us")


if __name__ == "__main__":
    main()
