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
from engine_models import letterbox, net, write_model, yolox_network  # noqa: E402
from runner import MODELS_DIR, report, timeit  # noqa: E402


class Shape(ctypes.Structure):
    _fields_ = [("dim_count", ctypes.c_int), ("dims", ctypes.c_int * 8)]


class MemDesc(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_ulonglong), ("reserved", ctypes.c_uint), ("fd", ctypes.c_int),
                ("flags", ctypes.c_uint), ("size", ctypes.c_uint)]


class TensorDesc(ctypes.Structure):
    _fields_ = [("dtype", ctypes.c_int), ("shape", Shape), ("device_mem", MemDesc), ("store_mode", ctypes.c_int),
                ("pad", ctypes.c_int)]


def loaded_library(name):
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if path.endswith("/" + name):
                return ctypes.CDLL(path)
    raise RuntimeError(f"{name} is not loaded")


class BareRuntime:
    """The runtime driven directly: one network, device tensors at the first stage, launch and wait."""

    def __init__(self, model_path, graph, inputs, output_shapes):
        self.tqlib = loaded_library("libtqlib.so")
        self.tqrt = loaded_library("libtqrt.so")
        self.tqrt.tqrt_create.restype = ctypes.c_void_p
        self.tqrt.tqrt_create.argtypes = [ctypes.c_void_p]
        self.tqrt.tqrt_load_tqmodel.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.tqrt.tqrt_tensor.argtypes = [ctypes.POINTER(TensorDesc), ctypes.c_void_p, ctypes.c_int, Shape]
        self.tqrt.tqrt_launch_tensor_ex.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(TensorDesc),
                                                    ctypes.c_int, ctypes.POINTER(TensorDesc), ctypes.c_int,
                                                    ctypes.c_bool, ctypes.c_bool]
        self.tqrt.tqrt_launch_tensor_ex.restype = ctypes.c_bool
        self.tqlib.tq_thread_sync.argtypes = [ctypes.c_void_p]
        self.tqlib.tq_memcpy_s2d.argtypes = [ctypes.c_void_p, MemDesc, ctypes.c_void_p]
        self.handle = ctypes.c_void_p()
        assert self.tqlib.tq_dev_request(ctypes.byref(self.handle), 0) == 0
        self.runtime = self.tqrt.tqrt_create(self.handle)
        assert self.tqrt.tqrt_load_tqmodel(self.runtime, str(model_path).encode())
        self.graph = graph.encode()
        self.inputs = (TensorDesc * len(inputs))()
        for desc, array in zip(self.inputs, inputs):
            assert self.tqrt.tqrt_tensor(ctypes.byref(desc), self.runtime, 0, self.shape(array.shape))
            assert self.tqlib.tq_memcpy_s2d(self.handle, desc.device_mem, array.ctypes.data) == 0
        self.outputs = (TensorDesc * len(output_shapes))()
        for desc, shape in zip(self.outputs, output_shapes):
            assert self.tqrt.tqrt_tensor(ctypes.byref(desc), self.runtime, 0, self.shape(shape))

    @staticmethod
    def shape(dims):
        shape = Shape()
        shape.dim_count = len(dims)
        for i, d in enumerate(dims):
            shape.dims[i] = d
        return shape

    def launch(self):
        ok = self.tqrt.tqrt_launch_tensor_ex(self.runtime, self.graph, self.inputs, len(self.inputs), self.outputs,
                                             len(self.outputs), True, True)
        self.tqlib.tq_thread_sync(self.handle)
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
            reference = timeit(bare.launch, repeat=9)
            value = timeit(lambda: engine.process("yolox_nano", {"images": image}), repeat=9)
            report("Engine.process yolox_nano (ms)", value * 1e3, "ms", reference * 1e3, target="ratio <= 1.03")
        else:
            print(f"yolox_nano.onnx not found in {MODELS_DIR}; skipping the detector figure")

        model = write_model(pathlib.Path(tmp) / "identity.tqmodel",
                            net("identity", stages=[([[1, 3, 16, 16]], [[1, 3, 16, 16]])]))
        x = np.random.default_rng(0).random((1, 3, 16, 16), dtype=np.float32)
        engine = kova.Engine(model, 0, kova.SYSIO)
        bare = BareRuntime(model, "identity", [x], [[1, 3, 16, 16]])
        reference = timeit(bare.launch, repeat=9, number=2000)
        value = timeit(lambda: engine.process("identity", {"x": x}), repeat=9, number=2000)
        report("Engine.process identity [1,3,16,16] (us)", value * 1e6, "us", reference * 1e6)
        report("Engine.process per-call overhead (us)", (value - reference) * 1e6, "us", target="< 30 us")


if __name__ == "__main__":
    main()
