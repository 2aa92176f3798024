"""The image unit's threads: its own bounded pool, started by the first operation that shares out
work, and no other thread (OpenCV's pool included) started by the per-frame operations."""
import pytest

FRAME_OPERATIONS = """
import os
import numpy as np
import kova
from child_result import report

def threads():
    return len(os.listdir("/proc/self/task"))

handle = kova.Handle(0)
tqcv = kova.Tqcv(handle)
rng = np.random.default_rng(0)
h, w = 1080, 1920
planar = kova.TQImage(handle, rng.integers(0, 256, (3, h, w), dtype=np.uint8).tobytes(), h, w,
                      kova.FORMAT_BGR_PLANAR)
nv12 = kova.TQImage(handle, rng.integers(0, 256, h * w * 3 // 2, dtype=np.uint8).tobytes(), h, w,
                    kova.FORMAT_NV12)
linear = kova.tqcv_resize_algorithm.TQCV_INTER_LINEAR
before = threads()
for _ in range(3):
    bgr = tqcv.convert_format(nv12, kova.FORMAT_BGR_PLANAR)
    tqcv.vpp_resize(nv12, 640, 640, linear)
    tqcv.convert_to(tqcv.resize(bgr, 640, 640, linear), ((0.5, 1.0), (0.5, 1.0), (0.5, 1.0)))
    tqcv.crop_and_resize(bgr, 10, 20, 600, 400, 224, 224, linear)
    picture = tqcv.convert_format(bgr, kova.FORMAT_YUV420P)
    tqcv.rectangle(picture, 100, 100, 300, 200, (255, 0, 0), 2)
    tqcv.convert_format(picture, kova.FORMAT_NV12)
report(threads() - before)
"""


@pytest.mark.parametrize("setting, started", [("1", 0), ("3", 2), ("5", 4)])
def test_frame_operations_start_only_the_units_own_workers(run_python, setting, started):
    result = run_python(FRAME_OPERATIONS, env={"TQEMU_IMAGE_THREADS": setting})
    assert result.report == started
