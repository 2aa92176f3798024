"""Records YOLOX-nano detections of the first frames of Debian's vtest.avi (package opencv-doc) as the
SORT fixture vtest_detections.csv: one line per box, `frame,x1,y1,x2,y2,class`, frames from 0.

The boxes come from kova's own road: the ONNX export packed into a tqmodel, run by kova.Engine on
letterboxed frames, decoded and suppressed by kova.algo_yolox_post. Run from a build tree:
    PYTHONPATH=build/dev python3 tests/native/tracking/data/record_vtest_detections.py
"""
import argparse
import os
import pathlib
import sys
import tempfile

import cv2

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[3]
sys.path.insert(0, str(REPO / "tests" / "python"))

import kova  # noqa: E402
from engine_models import letterbox, write_model, yolox_network  # noqa: E402

MODELS_DIR = pathlib.Path(os.environ.get("KOVA_MODELS_DIR", REPO.parent / "shared" / "models"))
VTEST = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
SIZE = 416
ROWS = 52 * 52 + 26 * 26 + 13 * 13


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--conf", type=float, default=0.3, help="detection threshold")
    parser.add_argument("--nms", type=float, default=0.45, help="NMS threshold")
    parser.add_argument("--output", default=str(HERE / "vtest_detections.csv"))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        model = write_model(pathlib.Path(tmp) / "yolox.tqmodel", yolox_network(MODELS_DIR / "yolox_nano.onnx"))
        engine = kova.Engine(model, 0, kova.SYSIO)
    post = kova.algo_yolox_post([1, ROWS, 85], SIZE, SIZE)
    capture = cv2.VideoCapture(VTEST)
    lines = []
    for frame in range(args.frames):
        ok, image = capture.read()
        if not ok:
            raise SystemExit(f"{VTEST} ends after {frame} frames")
        height, width = image.shape[:2]
        ratio = min(SIZE / height, SIZE / width)
        out = engine.process("yolox_nano", {"images": letterbox(image, SIZE)})["output"]
        post.push_npy(0, frame, out, args.conf, args.nms, width, height, 0, 0, int(width * ratio),
                      int(height * ratio))
        boxes, _, _ = post.get_result_npy()
        lines += [f"{frame},{x1},{y1},{x2},{y2},{cls}" for x1, y1, x2, y2, cls, _ in boxes]
    pathlib.Path(args.output).write_text("\n".join(lines) + "\n")
    print(f"{len(lines)} boxes in {args.frames} frames -> {args.output}")


if __name__ == "__main__":
    main()
