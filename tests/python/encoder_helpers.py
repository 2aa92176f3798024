"""Pictures for the encoder tests: coloured bands in the formats the encoder takes, and decoding of
what it wrote."""
import cv2
import numpy as np

import kova

F = kova.Format

# Bands (BGR) that tell the planes apart: a swapped or mis-strided chroma plane changes them.
BANDS = [(40, 40, 200), (200, 60, 40), (60, 190, 70), (230, 230, 230)]


def bands(w, h, colours=BANDS):
    """An h x w x 3 BGR picture of vertical bands."""
    picture = np.zeros((h, w, 3), np.uint8)
    step = w // len(colours)
    for i, colour in enumerate(colours):
        picture[:, i * step:(i + 1) * step if i + 1 < len(colours) else w] = colour
    return picture


def as_format(picture, fmt):
    """The picture's bytes laid out in `fmt` (compact strides)."""
    h, w = picture.shape[:2]
    if fmt == F.FORMAT_BGR_PLANAR:
        return np.ascontiguousarray(picture.transpose(2, 0, 1))
    if fmt == F.FORMAT_BGR_PACKED:
        return np.ascontiguousarray(picture)
    if fmt == F.FORMAT_GRAY:
        return cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY)
    i420 = cv2.cvtColor(picture, cv2.COLOR_BGR2YUV_I420).reshape(-1)
    if fmt == F.FORMAT_YUV420P:
        return i420
    if fmt == F.FORMAT_NV12:
        y = i420[:w * h]
        u = i420[w * h:w * h * 5 // 4]
        v = i420[w * h * 5 // 4:]
        return np.concatenate([y, np.stack([u, v], axis=1).reshape(-1)])
    raise ValueError(fmt)


def device_image(handle, picture, fmt=F.FORMAT_BGR_PLANAR):
    h, w = picture.shape[:2]
    return kova.TQImage(handle, as_format(picture, fmt), h, w, fmt)


def decoded_frames(path):
    """Every frame of the file, decoded to BGR by OpenCV's own FFmpeg."""
    capture = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    capture.release()
    return frames


def band_means(frame, count=len(BANDS)):
    """Mean BGR of the middle of each band."""
    h, w = frame.shape[:2]
    step = w // count
    return [frame[h // 4:3 * h // 4, i * step + step // 4:(i + 1) * step - step // 4].reshape(-1, 3).mean(axis=0)
            for i in range(count)]


def assert_bands(frame, colours=BANDS, tolerance=12):
    for mean, colour in zip(band_means(frame, len(colours)), colours):
        assert np.abs(mean - np.array(colour)).max() <= tolerance, (mean, colour)
