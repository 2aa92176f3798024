"""The main job: load the YOLOX-nano detector on the emulated device and run it on a picture."""
import importlib.util
import os
import pathlib
import sys
import tempfile
import time

import cv2
import numpy as np

import kova

REPO = pathlib.Path(__file__).resolve().parents[1]
MODELS_DIR = pathlib.Path(os.environ.get("KOVA_MODELS_DIR", REPO.parent / "shared" / "models"))
PICTURE = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/darknet/data/dog.jpg"


def load_packer():
    spec = importlib.util.spec_from_file_location("tqmodel_pack", REPO / "platform" / "tools" / "tqmodel_pack.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def pack_yolox(path):
    """YOLOX-nano as a tqmodel: float32 images [1, 3, 416, 416] in, output [1, 3549, 85] out."""
    packer = load_packer()
    network = packer.network("yolox_nano", [packer.tensor("images")], [packer.tensor("output")],
                             [packer.stage([[1, 3, 416, 416]], [[1, 3549, 85]])],
                             packer.onnx_program(MODELS_DIR / "yolox_nano.onnx"))
    path.write_bytes(packer.pack([network]))


def letterbox(image, size=416, pad=114):
    """Scaled into a size x size square at the top-left, padded, NCHW float32 BGR 0-255."""
    ratio = min(size / image.shape[0], size / image.shape[1])
    resized = cv2.resize(image, (int(image.shape[1] * ratio), int(image.shape[0] * ratio)))
    canvas = np.full((size, size, 3), pad, np.uint8)
    canvas[:resized.shape[0], :resized.shape[1]] = resized
    return np.ascontiguousarray(canvas.transpose(2, 0, 1)[None], dtype=np.float32)


print(f"kova {kova.__version__}")
with tempfile.TemporaryDirectory() as tmp:
    model = pathlib.Path(tmp) / "yolox_nano.tqmodel"
    pack_yolox(model)
    engine = kova.Engine(str(model), 0, kova.SYSIO)

graph = engine.get_graph_names()[0]
print(f"device {engine.get_device_id()}, graphs {engine.get_graph_names()}")
for name in engine.get_input_names(graph):
    print(f"  input  {name}: {engine.get_input_shape(graph, name)} {engine.get_input_dtype(graph, name).name}")

image = letterbox(cv2.imread(PICTURE))
start = time.perf_counter()
outputs = engine.process(graph, {"images": image})
elapsed = (time.perf_counter() - start) * 1e3
for name, array in outputs.items():
    print(f"  output {name}: {list(array.shape)}")
scores = outputs["output"][0, :, 4] * outputs["output"][0, :, 5:].max(axis=1)
print(f"{PICTURE}: {elapsed:.1f} ms, {int((scores > 0.5).sum())} candidate boxes above 0.5")
