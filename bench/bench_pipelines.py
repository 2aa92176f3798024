"""The video road over 1, 2 and 4 channels of an H.264 encode of vtest.avi, one emulated TPU per channel.

Three figures per channel count, measured in the same run on the same frames and TPUs:
- road: MultiDecoder -> EngineImagePreProcess (letterbox) -> YOLOX-nano -> algo_yolox_post -> ByteTrack,
  end-to-end frames/s;
- inference only: MultiEngine on the same TPUs over the same number of letterboxed frames (reference for
  the road's overhead; target road / inference-only >= 0.85 at 4 channels);
- the same road written frame by frame in Python in one thread: PyAV decoding, cv2.resize letterbox,
  MultiEngine over the same TPUs fed 4 frames at a time, a numpy YOLOX decode with cv2.dnn.NMSBoxes and
  supervision's ByteTrack (target: road >= 1.5x this at 4 channels).
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
import warnings

os.environ.setdefault("TQEMU_DEVICES", "4")

import cv2  # noqa: E402
import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import kova  # noqa: E402
from engine_models import write_model, yolox_network  # noqa: E402
from runner import MODELS_DIR, report  # noqa: E402

VTEST = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
FRAMES = int(os.environ.get("KOVA_BENCH_ROAD_FRAMES", "60"))
SIZE = 416
CONF, NMS = 0.4, 0.45


def encode_clip(directory):
    path = pathlib.Path(directory) / "vtest_h264.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", VTEST, "-frames:v", str(FRAMES), "-c:v", "libx264",
                    "-preset", "veryfast", "-pix_fmt", "yuv420p", str(path)], check=True)
    return path


def native_road(model, clip, channels):
    """Frames/s of the whole road with one decoder, pipeline and post-processor per TPU."""
    kova.set_loglevel(kova.WARN)
    done = [0]
    lock = threading.Lock()

    def device(tpu):
        decoder = kova.MultiDecoder(FRAMES + 1, tpu, 0)
        channel = decoder.add_channel(str(clip), 0, 0)
        pipeline = kova.EngineImagePreProcess(model, tpu)
        pipeline.InitImagePreProcess(kova.TQ_PADDING_TPU_LINEAR, False, 8, 8)
        pipeline.SetPaddingAtrr()
        pipeline.SetConvertAtrr(((1.0, 0.0), (1.0, 0.0), (1.0, 0.0)))
        post = kova.algo_yolox_post([1, 3549, 85], SIZE, SIZE)
        tracker = kova.bytetrack_tracker_controller(frame_rate=10)
        return decoder, channel, pipeline, post, tracker

    devices = [device(tpu) for tpu in range(channels)]
    start = time.perf_counter()

    def feed(decoder, channel, pipeline, post, tracker):
        image = kova.TQImage()
        index = 0
        while True:
            status = decoder.read(channel, image, 1)
            if status == -1:
                break
            if status == 0:
                while pipeline.PushImage(channel, index, image) == 2:
                    time.sleep(0.001)
                index += 1
        pipeline.exhausted()

    def drain(decoder, channel, pipeline, post, tracker):
        pending = 0
        while True:
            outputs, images, channel_ids, image_ids, paddings = pipeline.GetBatchData(True)
            if not channel_ids:
                break
            post.push_data(channel_ids, image_ids, outputs[0], [CONF], [NMS], [i.width() for i in images],
                           [i.height() for i in images], paddings)
            pending += 1
            while pending > 1:
                detections, _, _ = post.get_result_npy()
                tracker.process(detections)
                pending -= 1
        for _ in range(pending):
            detections, _, _ = post.get_result_npy()
            tracker.process(detections)
        with lock:
            done[0] += FRAMES

    threads = [threading.Thread(target=body, args=d) for d in devices for body in (feed, drain)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - start
    assert done[0] == FRAMES * channels
    del devices
    return FRAMES * channels / seconds


def letterbox(frame):
    ratio = min(SIZE / frame.shape[0], SIZE / frame.shape[1])
    w, h = int(frame.shape[1] * ratio), int(frame.shape[0] * ratio)
    canvas = np.full((SIZE, SIZE, 3), 114, np.uint8)
    canvas[:h, :w] = cv2.resize(frame, (w, h), interpolation=cv2.INTER_LINEAR)
    return canvas.transpose(2, 0, 1).astype(np.float32), ratio


def yolox_grid():
    grids, strides = [], []
    for stride in (8, 16, 32):
        n = SIZE // stride
        ys, xs = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
        grids.append(np.stack([xs, ys], -1).reshape(-1, 2))
        strides.append(np.full((n * n, 1), stride))
    return np.concatenate(grids).astype(np.float32), np.concatenate(strides).astype(np.float32)


GRID, STRIDES = yolox_grid()


def yolox_decode(output, ratio):
    """Boxes (x1, y1, x2, y2) in the frame, scores and classes above CONF after NMS."""
    xy = (output[:, :2] + GRID) * STRIDES
    wh = np.exp(output[:, 2:4]) * STRIDES
    classes = output[:, 5:].argmax(1)
    scores = output[:, 4] * output[np.arange(len(output)), 5 + classes]
    keep = scores > CONF
    xy, wh, scores, classes = xy[keep], wh[keep], scores[keep], classes[keep]
    boxes = np.concatenate([xy - wh / 2, wh], 1) / ratio
    picked = cv2.dnn.NMSBoxes(boxes.tolist(), scores.tolist(), CONF, NMS)
    picked = np.array(picked, dtype=int).reshape(-1)
    xyxy = np.concatenate([boxes[:, :2], boxes[:, :2] + boxes[:, 2:]], 1)
    return xyxy[picked], scores[picked], classes[picked]


def python_road(model, clip, channels):
    """The road frame by frame in one Python thread, frames of all channels batched 4 at a time."""
    import av
    import supervision as sv

    multi = kova.MultiEngine(model, list(range(channels)))
    containers = [av.open(str(clip)) for _ in range(channels)]
    decoders = [c.decode(video=0) for c in containers]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # the tracker's announced rename
        trackers = [sv.ByteTrack(frame_rate=10) for _ in range(channels)]
    start = time.perf_counter()
    open_channels = list(range(channels))
    batch, owners, ratios = [], [], []
    frames = 0

    def flush():
        outputs = multi.process({"images": np.stack(batch)})["output"]
        for output, owner, ratio in zip(outputs, owners, ratios):
            xyxy, scores, classes = yolox_decode(output, ratio)
            trackers[owner].update_with_detections(sv.Detections(xyxy=xyxy.reshape(-1, 4), confidence=scores,
                                                                 class_id=classes))
        batch.clear(), owners.clear(), ratios.clear()

    while open_channels:
        for channel in list(open_channels):
            frame = next(decoders[channel], None)
            if frame is None:
                open_channels.remove(channel)
                continue
            image, ratio = letterbox(frame.to_ndarray(format="bgr24"))
            batch.append(image), owners.append(channel), ratios.append(ratio)
            frames += 1
            if len(batch) == 4:
                flush()
    if batch:
        flush()
    seconds = time.perf_counter() - start
    for c in containers:
        c.close()
    del multi
    return frames / seconds


def inference_only(model, channels):
    images = np.random.default_rng(1).uniform(0, 255, (FRAMES * channels, 3, SIZE, SIZE)).astype(np.float32)
    multi = kova.MultiEngine(model, list(range(channels)))
    start = time.perf_counter()
    for first in range(0, len(images), 32):  # the most one call takes
        multi.process({"images": images[first:first + 32]})
    seconds = time.perf_counter() - start
    del multi
    return FRAMES * channels / seconds


def main():
    onnx = MODELS_DIR / "yolox_nano.onnx"
    if not onnx.exists() or not os.path.exists(VTEST):
        print(f"skipped: {onnx} or {VTEST} not found (set KOVA_MODELS_DIR, run scripts/setup.sh)")
        return
    with tempfile.TemporaryDirectory() as tmp:
        model = write_model(pathlib.Path(tmp) / "yolox.tqmodel", yolox_network(onnx))
        clip = encode_clip(tmp)
        for channels in (1, 2, 4):
            road = native_road(model, clip, channels)
            inference = inference_only(model, channels)
            python = python_road(model, clip, channels)
            report(f"road {channels} channel(s) / {channels} TPU(s), {FRAMES} frames each", road, "frames/s",
                   reference=inference, target=">= 0.85 at 4 channels" if channels == 4 else None)
            report(f"road vs Python road, {channels} channel(s)", road, "frames/s", reference=python,
                   target=">= 1.5 at 4 channels" if channels == 4 else None)


if __name__ == "__main__":
    main()
