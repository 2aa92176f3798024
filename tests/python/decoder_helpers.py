"""Reading helpers shared by the decoder tests."""
import av
import cv2
import numpy as np

import kova

EOF_STATUS = 5007


def read_all(decoder, handle, limit=10000):
    """Every frame up to the end of input as host BGR pictures, and the status that ended the run."""
    pictures = []
    for _ in range(limit):
        image = kova.TQImage()
        ret = decoder.read(handle, image)
        if ret != 0:
            return pictures, ret
        pictures.append(image.asmat())
    raise AssertionError("the decoder never reached the end")


def read_channel(decoder, channel, limit=200):
    """Every frame a MultiDecoder channel delivers until it has ended (blocking reads), as host pictures."""
    frames = []
    image = kova.TQImage()
    while len(frames) < limit:
        status = decoder.read(channel, image, 1)
        if status == -1:
            return frames
        if status == 0:
            frames.append(image.asmat())
    raise AssertionError("the channel never ended")


def count_frames(decoder, handle, limit=10000):
    """Frames read up to the end of input (nothing kept), and the status that ended the run."""
    image = kova.TQImage()
    for count in range(limit):
        ret = decoder.read(handle, image)
        if ret != 0:
            return count, ret
    raise AssertionError("the decoder never reached the end")


def mean_bgr(picture):
    """Mean colour of the picture's centre, away from the chroma edges."""
    h, w = picture.shape[:2]
    return picture[h // 4: 3 * h // 4, w // 4: 3 * w // 4].reshape(-1, 3).mean(axis=0)


def assert_colour(picture, bgr, tolerance=8):
    got = mean_bgr(picture)
    assert np.all(np.abs(got - np.array(bgr)) <= tolerance), f"expected BGR {bgr}, got {got.round(1)}"


def reference_pictures(clip):
    """The clip decoded by PyAV and converted with OpenCV's BT.601 limited-range 4:2:0 conversion."""
    with av.open(str(clip)) as container:
        return [cv2.cvtColor(frame.to_ndarray(format="yuv420p"), cv2.COLOR_YUV2BGR_I420)
                for frame in container.decode(video=0)]
