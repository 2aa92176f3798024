"""Device image to host, 1920x1080 BGR planar: TQImage.asnumpy (planar array) against a numpy copy of the
same planes, and TQImage.asmat (packed BGR array) against cv2.merge of the same planes on the host (OpenCV's
interleave, default thread count)."""
import cv2
import numpy as np

import kova
from runner import report, timeit, timeit_pair


def main():
    h, w = 1080, 1920
    pixels = np.random.default_rng(0).integers(0, 256, (3, h, w), dtype=np.uint8)
    image = kova.TQImage(kova.Handle(0), pixels, h, w, kova.FORMAT_BGR_PLANAR)
    assert np.array_equal(image.asnumpy(), pixels)
    value = timeit(image.asnumpy, repeat=15, number=5)
    reference = timeit(pixels.copy, repeat=15, number=5)
    report("TQImage.asnumpy 1920x1080 BGR planar", value * 1e3, "ms", reference * 1e3, "ratio <= 1.5")

    planes = list(pixels)
    assert np.array_equal(image.asmat(), cv2.merge(planes))
    value, reference = timeit_pair(image.asmat, lambda: cv2.merge(planes), repeat=15, number=5)
    report("TQImage.asmat 1920x1080 BGR planar -> packed", value * 1e3, "ms", reference * 1e3, "ratio <= 1.0")


if __name__ == "__main__":
    main()
