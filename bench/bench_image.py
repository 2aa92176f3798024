"""Device image to host: TQImage.asnumpy of a 1920x1080 BGR planar image against a numpy copy."""
import numpy as np

import kova
from runner import report, timeit


def main():
    h, w = 1080, 1920
    pixels = np.random.default_rng(0).integers(0, 256, (3, h, w), dtype=np.uint8)
    image = kova.TQImage(kova.Handle(0), pixels, h, w, kova.FORMAT_BGR_PLANAR)
    assert np.array_equal(image.asnumpy(), pixels)
    value = timeit(image.asnumpy, repeat=15, number=5)
    reference = timeit(pixels.copy, repeat=15, number=5)
    report("TQImage.asnumpy 1920x1080 BGR planar", value * 1e3, "ms", reference * 1e3, "ratio <= 1.5")


if __name__ == "__main__":
    main()
