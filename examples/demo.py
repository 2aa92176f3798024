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


COCO = ("person bicycle car motorcycle airplane bus train truck boat traffic-light fire-hydrant stop-sign "
        "parking-meter bench bird cat dog horse sheep cow elephant bear zebra giraffe backpack umbrella handbag "
        "tie suitcase frisbee skis snowboard sports-ball kite baseball-bat baseball-glove skateboard surfboard "
        "tennis-racket bottle wine-glass cup fork knife spoon bowl banana apple sandwich orange broccoli carrot "
        "hot-dog pizza donut cake chair couch potted-plant bed dining-table toilet tv laptop mouse remote keyboard "
        "cell-phone microwave oven toaster sink refrigerator book clock vase scissors teddy-bear hair-drier "
        "toothbrush").split()


def letterbox(image, size=416, pad=114):
    """Scaled into a size x size square at the top-left, padded, NCHW float32 BGR 0-255; also the
    placement [start x, start y, width, height] of the scaled picture."""
    ratio = min(size / image.shape[0], size / image.shape[1])
    resized = cv2.resize(image, (int(image.shape[1] * ratio), int(image.shape[0] * ratio)))
    canvas = np.full((size, size, 3), pad, np.uint8)
    canvas[:resized.shape[0], :resized.shape[1]] = resized
    blob = np.ascontiguousarray(canvas.transpose(2, 0, 1)[None], dtype=np.float32)
    return blob, [0, 0, resized.shape[1], resized.shape[0]]


print(f"kova {kova.__version__}")
with tempfile.TemporaryDirectory() as tmp:
    model = pathlib.Path(tmp) / "yolox_nano.tqmodel"
    pack_yolox(model)
    engine = kova.Engine(str(model), 0, kova.SYSIO)

graph = engine.get_graph_names()[0]
print(f"device {engine.get_device_id()}, graphs {engine.get_graph_names()}")
for name in engine.get_input_names(graph):
    print(f"  input  {name}: {engine.get_input_shape(graph, name)} {engine.get_input_dtype(graph, name).name}")

picture = cv2.imread(PICTURE)
image, placement = letterbox(picture)
start = time.perf_counter()
outputs = engine.process(graph, {"images": image})
elapsed = (time.perf_counter() - start) * 1e3
for name, array in outputs.items():
    print(f"  output {name}: {list(array.shape)}")
print(f"{PICTURE}: inference {elapsed:.1f} ms")

# Decode, suppress and map the boxes back to the picture on the post-processor's worker thread.
post = kova.algo_yolox_post([1, 3549, 85], 416, 416)
start = time.perf_counter()
post.push_npy(0, 0, outputs["output"], 0.5, 0.45, picture.shape[1], picture.shape[0], *placement)
detections, _, _ = post.get_result_npy()
elapsed = (time.perf_counter() - start) * 1e3
print(f"post-processing {elapsed:.2f} ms, {len(detections)} detections:")
for x1, y1, x2, y2, class_id, score in detections:
    print(f"  {COCO[class_id]:<14} {score:.2f}  box ({x1}, {y1}) - ({x2}, {y2})")

# A short clip: the picture panned a few pixels per frame, detected and tracked with ByteTrack.
tracker = kova.bytetrack_tracker_controller()
print("tracking a panned clip of 5 frames:")
for frame_index in range(5):
    frame = np.roll(picture, 6 * frame_index, axis=1)
    image, placement = letterbox(frame)
    output = engine.process(graph, {"images": image})["output"]
    post.push_npy(frame_index, 0, output, 0.5, 0.45, frame.shape[1], frame.shape[0], *placement)
    detections, _, _ = post.get_result_npy()
    tracks = tracker.process(detections)
    described = ", ".join(f"#{track_id} {COCO[class_id]} x1={x1}" for x1, _, _, _, class_id, _, track_id in tracks)
    print(f"  frame {frame_index}: {described}")
