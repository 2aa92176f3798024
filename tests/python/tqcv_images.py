"""Device images made from host pictures, read back as BGR, and their OpenCV references."""
import cv2
import numpy as np

import kova

F = kova.Format
D = kova.ImgDtype


def picture(h, w, seed=0):
    """A BGR picture with smooth gradients and some noise, so interpolation and colour both matter."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    base = np.stack([x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x + y) * 127 // max(w + h - 2, 1)], -1)
    noise = rng.integers(0, 40, (h, w, 3))
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def i420(bgr):
    return cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420)


def host_planes(bgr, fmt):
    """The bytes of `bgr` laid out in `fmt` (BT.601 limited range for the YUV layouts)."""
    h, w = bgr.shape[:2]
    if fmt == F.FORMAT_BGR_PLANAR:
        return np.ascontiguousarray(bgr.transpose(2, 0, 1))
    if fmt == F.FORMAT_RGB_PLANAR:
        return np.ascontiguousarray(bgr[..., ::-1].transpose(2, 0, 1))
    if fmt == F.FORMAT_BGR_PACKED:
        return np.ascontiguousarray(bgr)
    if fmt == F.FORMAT_RGB_PACKED:
        return np.ascontiguousarray(bgr[..., ::-1])
    if fmt == F.FORMAT_GRAY:
        return cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)
    yuv = i420(bgr).reshape(-1)
    y, u, v = yuv[: h * w], yuv[h * w: h * w * 5 // 4], yuv[h * w * 5 // 4:]
    if fmt == F.FORMAT_YUV420P:
        return yuv
    if fmt in (F.FORMAT_NV12, F.FORMAT_NV21):
        first, second = (u, v) if fmt == F.FORMAT_NV12 else (v, u)
        return np.concatenate([y, np.stack([first, second], -1).reshape(-1)])
    raise ValueError(fmt)


def device_image(handle, bgr, fmt=F.FORMAT_BGR_PLANAR):
    h, w = bgr.shape[:2]
    return kova.TQImage(handle, host_planes(bgr, fmt).tobytes(), h, w, fmt)


def to_bgr(img):
    """An 8-bit BGR planar, RGB planar, packed or gray device image as an HxWx3 (gray: HxW) host array."""
    arr = img.asnumpy()
    fmt = img.format()
    if fmt == F.FORMAT_BGR_PLANAR:
        return arr.transpose(1, 2, 0)
    if fmt == F.FORMAT_RGB_PLANAR:
        return arr.transpose(1, 2, 0)[..., ::-1]
    if fmt == F.FORMAT_BGR_PACKED:
        return arr
    if fmt == F.FORMAT_RGB_PACKED:
        return arr[..., ::-1]
    if fmt == F.FORMAT_GRAY:
        return arr[0]
    raise ValueError(fmt)


def yuv_reference(bgr, fmt):
    """What a BT.601 limited-range decoder makes of `bgr` stored in the YUV layout `fmt`."""
    h, w = bgr.shape[:2]
    planes = host_planes(bgr, fmt)
    code = {F.FORMAT_YUV420P: cv2.COLOR_YUV2BGR_I420, F.FORMAT_NV12: cv2.COLOR_YUV2BGR_NV12,
            F.FORMAT_NV21: cv2.COLOR_YUV2BGR_NV21}[fmt]
    return cv2.cvtColor(planes.reshape(h * 3 // 2, w), code)


def scaled_yuv_reference(bgr, size):
    """`bgr` as 4:2:0 planes, each plane scaled bilinearly to `size` (chroma to half of it), then converted:
    what an image unit that converts at the output size makes of it."""
    h, w = bgr.shape[:2]
    ow, oh = size
    yuv = host_planes(bgr, F.FORMAT_YUV420P)
    y = yuv[: h * w].reshape(h, w)
    u = yuv[h * w: h * w * 5 // 4].reshape(h // 2, w // 2)
    v = yuv[h * w * 5 // 4:].reshape(h // 2, w // 2)
    planes = [cv2.resize(p, s, interpolation=cv2.INTER_LINEAR) for p, s in
              ((y, (ow, oh)), (u, (ow // 2, oh // 2)), (v, (ow // 2, oh // 2)))]
    return cv2.cvtColor(np.concatenate([p.reshape(-1) for p in planes]).reshape(oh * 3 // 2, ow),
                        cv2.COLOR_YUV2BGR_I420)


def close(actual, expected, atol):
    """Largest absolute difference, asserted to be within atol."""
    diff = np.abs(actual.astype(np.int32) - expected.astype(np.int32))
    assert diff.max() <= atol, f"max difference {diff.max()} > {atol} (mean {diff.mean():.3f})"
