"""Device images made from numpy pictures through device-backed matrices."""
import numpy as np
import pytest

import kova
from tqcv_images import D, F, picture, to_bgr

pytestmark = pytest.mark.usefixtures("emu")


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


def test_numpy_pictures_become_device_images(handle, tqcv):
    bgr = picture(48, 64)
    img = tqcv.mat_to_tq_image(bgr)
    assert img.format() == F.FORMAT_BGR_PACKED
    np.testing.assert_array_equal(to_bgr(img), bgr)
    wide = np.zeros((48, 128, 3), np.uint8)
    wide[:, ::2] = bgr
    target = kova.TQImage(handle, 10, 10, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_1N_BYTE)
    assert tqcv.mat_to_tq_image(wide[:, ::2], target) == 0
    np.testing.assert_array_equal(to_bgr(target), bgr)


@pytest.mark.parametrize("array,expected", [(np.zeros((48, 64, 4), np.uint8), 4004),
                                            (np.zeros((48, 64), np.uint8), 4004)])
def test_numpy_pictures_of_other_shapes_are_refused(handle, tqcv, array, expected):
    assert tqcv.mat_to_tq_image(array, kova.TQImage()) == expected
    with pytest.raises(kova.KovaTQImageError):
        tqcv.mat_to_tq_image(array)


@pytest.mark.parametrize("value", [np.zeros((4, 4, 3), np.float32), [[[0, 0, 0]]]])
def test_numpy_pictures_are_never_converted(tqcv, value):
    with pytest.raises(TypeError):
        tqcv.mat_to_tq_image(value)
