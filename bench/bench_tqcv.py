"""Image operations of the facade against OpenCV on the same data, in one run.

vpp_resize of a 1920x1080 NV12 frame to a 640x640 BGR planar network input (into a reused output image, and
creating its output), against cv2.cvtColor + cv2.resize + planar split (numpy copy), each with OpenCV's default
thread count; and crop_and_resize of 16 crops of a BGR planar frame to 224x224 BGR planar images,
against cv2.resize of the same crops + planar split.
Figures are frames (or batches) per second; the ratio is kova's rate over the reference's (target >= 1.0).
"""
import cv2
import numpy as np

import kova
from runner import report, timeit_pair


def nv12_frame(h, w):
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:h, 0:w]
    bgr = np.stack([x * 255 // w, y * 255 // h, (x ^ y) & 255], -1).astype(np.uint8)
    bgr = np.clip(bgr.astype(int) + rng.integers(0, 16, bgr.shape), 0, 255).astype(np.uint8)
    i420 = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420).reshape(-1)
    u, v = i420[h * w: h * w * 5 // 4], i420[h * w * 5 // 4:]
    return np.concatenate([i420[: h * w], np.stack([u, v], -1).reshape(-1)])


def bench_vpp_resize(handle, tqcv):
    h, w = 1080, 1920
    nv12 = nv12_frame(h, w)
    img = kova.TQImage(handle, nv12.tobytes(), h, w, kova.FORMAT_NV12)
    out = kova.TQImage()
    alg = kova.tqcv_resize_algorithm.TQCV_INTER_LINEAR
    host = nv12.reshape(h * 3 // 2, w)

    def into_reused():
        tqcv.vpp_resize(img, out, 640, 640, alg)

    def creating():
        return tqcv.vpp_resize(img, 640, 640, alg)

    def reference():
        bgr = cv2.resize(cv2.cvtColor(host, cv2.COLOR_YUV2BGR_NV12), (640, 640), interpolation=cv2.INTER_LINEAR)
        return np.ascontiguousarray(bgr.transpose(2, 0, 1))

    value, ref = timeit_pair(into_reused, reference, repeat=21, number=5)
    report("vpp_resize 1920x1080 NV12 -> 640x640 BGR planar, reused output", 1 / value, "frames/s", 1 / ref,
           "ratio >= 1.4")
    value, ref = timeit_pair(creating, reference, repeat=21, number=5)
    report("vpp_resize 1920x1080 NV12 -> 640x640 BGR planar, new output", 1 / value, "frames/s", 1 / ref,
           "ratio >= 1.0")


def bench_crops(handle, tqcv):
    h, w = 1080, 1920
    rng = np.random.default_rng(1)
    bgr = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    img = kova.TQImage(handle, np.ascontiguousarray(bgr.transpose(2, 0, 1)).tobytes(), h, w,
                       kova.FORMAT_BGR_PLANAR)
    crops = [(int(x), int(y), int(cw), int(ch)) for x, y, cw, ch in
             zip(rng.integers(0, 1400, 16), rng.integers(0, 600, 16), rng.integers(64, 480, 16),
                 rng.integers(64, 460, 16))]
    alg = kova.tqcv_resize_algorithm.TQCV_INTER_LINEAR

    def ours():
        return [tqcv.crop_and_resize(img, x, y, cw, ch, 224, 224, alg) for x, y, cw, ch in crops]

    def reference():  # BGR planar results, as the network input that kova produces
        return [np.ascontiguousarray(
            cv2.resize(bgr[y:y + ch, x:x + cw], (224, 224), interpolation=cv2.INTER_LINEAR).transpose(2, 0, 1))
            for x, y, cw, ch in crops]

    value, ref = timeit_pair(ours, reference, repeat=21, number=3)
    report("crop_and_resize 16 crops -> 224x224", 1 / value, "batches/s", 1 / ref, "ratio >= 1.0")


def main():
    handle = kova.Handle(0)
    tqcv = kova.Tqcv(handle)
    bench_vpp_resize(handle, tqcv)
    bench_crops(handle, tqcv)


if __name__ == "__main__":
    main()
