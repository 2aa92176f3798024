"""Letterboxing 1080p frames into a 640x640 float32 network input through ImagePreProcess.

The pipeline (resize into the padded window, fill, linear conversion to float, batching) takes 1080p BGR
planar or NV12 device images at batch 1 and 4. The reference produces the same tensor from the same
frames with OpenCV in this process: cv2.cvtColor (NV12 only), cv2.resize (INTER_LINEAR) into a canvas
filled with the padding colour, cv2.dnn.blobFromImages to float32 NCHW, with OpenCV's default threads.
Both sides letterbox the same number of frames per sample, sampled alternately, and keep only their
first batch (to compare the tensors), dropping the others once made; the figure is frames/s.
"""
import os
import statistics
import threading
import time

import cv2
import numpy as np

import kova
from runner import report

SIZE = 640
FRAMES = int(os.environ.get("KOVA_BENCH_LETTERBOX_FRAMES", "48"))
PAD = 114
HEIGHT, WIDTH = 1080, 1920
SAMPLES = 7


def scene():
    """A 1080p BGR frame with edges and gradients, so the resize has work that shows."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    frame = np.stack([(x * 255 // WIDTH), (y * 255 // HEIGHT), ((x ^ y) & 255)], -1).astype(np.uint8)
    cv2.circle(frame, (WIDTH // 2, HEIGHT // 2), 300, (20, 200, 90), -1)
    return frame


def nv12_of(bgr):
    """NV12 bytes (Y plane, then interleaved UV) of a BGR frame."""
    i420 = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420).reshape(-1)
    y_size = HEIGHT * WIDTH
    u = i420[y_size:y_size + y_size // 4]
    v = i420[y_size + y_size // 4:]
    return np.concatenate([i420[:y_size], np.stack([u, v], -1).reshape(-1)])


def cv2_letterbox(frames, batch, nv12):
    """The first batch's blob; the others are dropped once made, as a consumer done with them would."""
    ratio = min(SIZE / HEIGHT, SIZE / WIDTH)
    w, h = int(WIDTH * ratio), int(HEIGHT * ratio)
    first_blob = None
    for first in range(0, len(frames), batch):
        canvases = []
        for frame in frames[first:first + batch]:
            bgr = cv2.cvtColor(frame.reshape(HEIGHT * 3 // 2, WIDTH), cv2.COLOR_YUV2BGR_NV12) if nv12 else frame
            canvas = np.full((SIZE, SIZE, 3), PAD, np.uint8)
            canvas[:h, :w] = cv2.resize(bgr, (w, h), interpolation=cv2.INTER_LINEAR)
            canvases.append(canvas)
        blob = cv2.dnn.blobFromImages(canvases, 1.0, swapRB=False, crop=False)
        if first_blob is None:
            first_blob = blob
    return first_blob


def device_frames(handle, frame, count, nv12):
    if nv12:
        return [kova.TQImage(handle, frame, HEIGHT, WIDTH, kova.FORMAT_NV12) for _ in range(count)]
    planes = np.ascontiguousarray(frame.transpose(2, 0, 1))
    return [kova.TQImage(handle, planes, HEIGHT, WIDTH, kova.FORMAT_BGR_PLANAR) for _ in range(count)]


def kova_letterbox(images, batch):
    """All images through one pipeline: a thread pushes them, this one takes the batches. Returns the
    seconds and the first batch's tensor; the others are dropped once taken, as on the cv2 side."""
    pre = kova.ImagePreProcess(batch, kova.TQ_PADDING_TPU_LINEAR, 0, 8, 8)
    pre.SetResizeImageAtrr(SIZE, SIZE, False, kova.DATA_TYPE_EXT_FLOAT32)
    pre.SetPaddingAtrr(PAD, PAD, PAD, 0)
    pre.SetConvertAtrr(((1.0, 0.0), (1.0, 0.0), (1.0, 0.0)))

    def push():
        for index, image in enumerate(images):
            while pre.PushImage(0, index, image) == 2:
                time.sleep(0.0005)
        pre.exhausted()

    pusher = threading.Thread(target=push)
    start = time.perf_counter()
    pusher.start()
    first_tensor = None
    for _ in range(len(images) // batch):
        tensor, taken, _, _, _ = pre.GetBatchData()
        if first_tensor is None:
            first_tensor = tensor
    seconds = time.perf_counter() - start
    pusher.join()
    return seconds, first_tensor


def spread(seconds):
    return f"{FRAMES / max(seconds):.0f}-{FRAMES / min(seconds):.0f}"


def main():
    kova.set_loglevel(kova.WARN)
    handle = kova.Handle(0)
    bgr = scene()
    print(f"reference: OpenCV {cv2.__version__} in this process, {cv2.getNumThreads()} threads: cv2.cvtColor (NV12), "
          f"cv2.resize INTER_LINEAR into a canvas padded with {PAD}, cv2.dnn.blobFromImages; {FRAMES} frames a "
          f"sample, {SAMPLES} samples a side, alternating; each side keeps only its first batch", flush=True)
    for nv12 in (False, True):
        frame = nv12_of(bgr) if nv12 else bgr
        name = "NV12" if nv12 else "BGR planar"
        for batch in (1, 4):
            mine, theirs = [], []
            for _ in range(SAMPLES):
                images = device_frames(handle, frame, FRAMES, nv12)
                seconds, tensor = kova_letterbox(images, batch)
                mine.append(seconds)
                del images
                start = time.perf_counter()
                blob = cv2_letterbox([frame] * FRAMES, batch, nv12)
                theirs.append(time.perf_counter() - start)
            mismatch = float(np.abs(tensor.asnumpy() - blob).max())
            report(f"letterbox 1080p {name} -> 640x640 f32, batch {batch}", FRAMES / statistics.median(mine),
                   "frames/s", reference=FRAMES / statistics.median(theirs), target=">= 1.0")
            print(f"  load average {os.getloadavg()[0]:.1f}; frames/s kova {spread(mine)}, cv2 {spread(theirs)}; "
                  f"largest difference from the reference tensor: {mismatch:g}", flush=True)


if __name__ == "__main__":
    main()
