"""Affine and perspective warps against OpenCV's warps of the same picture."""
import cv2
import numpy as np
import pytest

import kova
from tqcv_images import D, F, device_image, picture, to_bgr, yuv_reference

pytestmark = pytest.mark.usefixtures("emu")


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


AFFINE = ((0.9, 0.1, 3.0), (-0.1, 0.9, 2.0))


@pytest.mark.parametrize("bilinear", [0, 1])
def test_warp_similar_to_opencv_matches_warp_affine(handle, tqcv, bilinear):
    bgr = picture(40, 60, seed=7)
    out = tqcv.warp(device_image(handle, bgr), AFFINE, use_bilinear=bilinear, similar_to_opencv=True)
    flags = cv2.INTER_LINEAR if bilinear else cv2.INTER_NEAREST
    reference = cv2.warpAffine(bgr, np.array(AFFINE, np.float32), (60, 40), flags=flags)
    diff = np.abs(to_bgr(out).astype(int) - reference.astype(int))
    assert np.percentile(diff, 99) <= 2


def inverse_map(src, m):
    """out[y, x] = src[m @ (x, y, 1)] for a matrix of whole numbers, zero where that falls outside."""
    h, w = src.shape[:2]
    ys, xs = np.mgrid[0:h, 0:w]
    sx = (m[0][0] * xs + m[0][1] * ys + m[0][2]).astype(int)
    sy = (m[1][0] * xs + m[1][1] * ys + m[1][2]).astype(int)
    inside = (sx >= 0) & (sx < w) & (sy >= 0) & (sy < h)
    out = np.zeros_like(src)
    out[inside] = src[sy[inside], sx[inside]]
    return out


SHIFT = ((1.0, 0.0, 3.0), (0.0, 1.0, -2.0))
SWAP = ((0.0, 1.0, 5.0), (1.0, 0.0, 1.0))


@pytest.mark.parametrize("matrix", [SHIFT, SWAP], ids=["shift", "swap"])
@pytest.mark.parametrize("bilinear", [0, 1])
def test_warp_default_form_maps_output_positions_to_input_positions(handle, tqcv, matrix, bilinear):
    bgr = picture(40, 60, seed=9)
    out = tqcv.warp(device_image(handle, bgr), matrix, use_bilinear=bilinear)
    np.testing.assert_array_equal(to_bgr(out), inverse_map(bgr, matrix))
    array = kova.TQImageArray2D(handle, 40, 60, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_1N_BYTE)
    pictures = [picture(40, 60, seed=10 + i) for i in range(2)]
    for i, p in enumerate(pictures):
        assert array.copy_from(i, device_image(handle, p)) == 0
    warped = tqcv.warp(array, [SHIFT, matrix], bilinear)
    np.testing.assert_array_equal(slot_bgr(warped, 0), inverse_map(pictures[0], SHIFT))
    np.testing.assert_array_equal(slot_bgr(warped, 1), inverse_map(pictures[1], matrix))


def test_warp_refuses_non_planar_input_and_mismatched_outputs(handle, tqcv):
    nv12 = device_image(handle, picture(16, 16), F.FORMAT_NV12)
    with pytest.raises(kova.KovaTQImageError, match="TQImage related error!"):
        tqcv.warp(nv12, AFFINE)
    img = device_image(handle, picture(16, 16))
    packed = kova.TQImage(handle, 16, 16, F.FORMAT_BGR_PACKED, D.DATA_TYPE_EXT_1N_BYTE)
    assert tqcv.warp(img, packed, AFFINE) == 4007


# A width that is not a multiple of 16 is converted on the tensor unit first, others on the VPP.
@pytest.mark.parametrize("width", [64, 66])
@pytest.mark.parametrize("src", [F.FORMAT_BGR_PLANAR, F.FORMAT_NV12, F.FORMAT_YUV420P])
def test_warp_perspective_maps_the_quadrilateral_onto_the_output(handle, tqcv, src, width):
    bgr = picture(48, width, seed=8)
    corners = ((8, 4), (56, 6), (6, 44), (58, 40))
    out = tqcv.warp_perspective(device_image(handle, bgr, src), corners, 40, 30, use_bilinear=1)
    assert (out.width(), out.height(), out.format()) == (40, 30, F.FORMAT_BGR_PLANAR)
    source = bgr if src == F.FORMAT_BGR_PLANAR else yuv_reference(bgr, src)
    dst = np.float32([[0, 0], [39, 0], [0, 29], [39, 29]])
    m = cv2.getPerspectiveTransform(np.float32(corners), dst)
    reference = cv2.warpPerspective(source, m, (40, 30), flags=cv2.INTER_LINEAR)
    diff = np.abs(to_bgr(out).astype(int) - reference.astype(int))
    assert np.percentile(diff, 95) <= 6


def test_warp_perspective_refusals(handle, tqcv):
    img = device_image(handle, picture(16, 16))
    corners = ((0, 0), (15, 0), (0, 15), (15, 15))
    with pytest.raises(kova.KovaTQImageError, match="not supported"):
        tqcv.warp_perspective(img, corners, 8, 8, format=F.FORMAT_NV12)
    with pytest.raises(kova.KovaTQImageError, match="not supported"):
        tqcv.warp_perspective(img, corners, 8, 8, dtype=D.DATA_TYPE_EXT_FLOAT32)


def slot_bgr(array, i):
    return to_bgr(kova.TQImage(array[i]))


def test_warp_of_an_array_takes_one_matrix_per_image(handle, tqcv):
    array = kova.TQImageArray2D(handle, 24, 32, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_1N_BYTE)
    for i in range(2):
        assert array.copy_from(i, device_image(handle, picture(24, 32, seed=i))) == 0
    shift = ((1.0, 0.0, 2.0), (0.0, 1.0, 0.0))
    same = ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0))
    out = tqcv.warp(array, [same, shift], similar_to_opencv=True)
    np.testing.assert_array_equal(slot_bgr(out, 0), slot_bgr(array, 0))
    np.testing.assert_array_equal(slot_bgr(out, 1)[:, 2:], slot_bgr(array, 1)[:, :-2])
    for wrong in ([same], [same, same, same]):
        with pytest.raises(TypeError):
            tqcv.warp(array, wrong)
    target = kova.TQImageArray2D()
    assert tqcv.warp(array, target, [shift, same], 0, True) == 0
    np.testing.assert_array_equal(slot_bgr(target, 1), slot_bgr(array, 1))
