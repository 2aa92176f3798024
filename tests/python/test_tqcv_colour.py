"""Linear transform, format conversions, warps, copies and multi-rectangle crops against OpenCV."""
import cv2
import numpy as np
import pytest

import kova
from tqcv_images import D, F, close, device_image, host_planes, picture, to_bgr, yuv_reference

pytestmark = pytest.mark.usefixtures("emu")


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


IDENTITY = ((1.0, 0.0), (1.0, 0.0), (1.0, 0.0))


def test_convert_to_applies_one_affine_map_per_channel(handle, tqcv):
    bgr = picture(24, 40)
    out = tqcv.convert_to(device_image(handle, bgr), ((0.5, 10.0), (2.0, -20.0), (1.0, 3.0)))
    expected = bgr.astype(np.float32) * (0.5, 2.0, 1.0) + (10.0, -20.0, 3.0)
    close(to_bgr(out), np.clip(np.rint(expected), 0, 255).astype(np.uint8), 1)


def test_convert_to_with_identity_coefficients_reproduces_the_input(handle, tqcv):
    bgr = picture(24, 40, seed=1)
    out = kova.TQImage(handle, 24, 40, F.FORMAT_RGB_PLANAR, D.DATA_TYPE_EXT_1N_BYTE)
    img = device_image(handle, bgr, F.FORMAT_RGB_PLANAR)
    assert tqcv.convert_to(img, out, IDENTITY) == 0
    np.testing.assert_array_equal(to_bgr(out), bgr)


def test_convert_to_refuses_bgr_packed_input(handle, tqcv, capfd):
    img = device_image(handle, picture(8, 8), F.FORMAT_BGR_PACKED)
    assert tqcv.convert_to(img, kova.TQImage(), IDENTITY) == 2
    assert "convert_to error: not support FORMAT_BGR_PACKED now!" in capfd.readouterr().out
    with pytest.raises(kova.KovaUnknownError):
        tqcv.convert_to(img, IDENTITY)


def sixteen_bit_png(path):
    cv2.imwrite(str(path), np.full((4, 4), 40000, np.uint16))
    return str(path)


# Statuses outside the class table keep their class and "status code" text, and say what was refused.
@pytest.mark.parametrize("call, text", [
    (lambda h, t, p: t.image_add_weighted(device_image(h, picture(8, 8)), 1.0, device_image(h, picture(8, 10)), 1.0,
                                          0.0),
     "status code 2: image_add_weighted: The width, height and format of input2 must be consistent with that of "
     "input1!"),
    (lambda h, t, p: t.image_add_weighted(device_image(h, picture(8, 8)), 1.0, kova.TQImage(), 1.0, 0.0),
     "status code 2: image_add_weighted: input2 must be created before!"),
    (lambda h, t, p: t.convert_to(device_image(h, picture(8, 8), F.FORMAT_BGR_PACKED), IDENTITY),
     "status code 2: convert_to: convert_to error: not support FORMAT_BGR_PACKED now!"),
    (lambda h, t, p: t.yuv2bgr(device_image(h, picture(8, 8), F.FORMAT_BGR_PACKED)),
     "status code 1: yuv2bgr: input (FORMAT_BGR_PACKED 8x8, DATA_TYPE_EXT_1N_BYTE) refused: tqcv_image_yuv2bgr_ext "
     "returned 1 (invalid argument)"),
    (lambda h, t, p: t.imread(sixteen_bit_png(p / "deep.png")),
     "status code 9: imread: the picture has no usable device memory"),
], ids=["add_weighted-size", "add_weighted-empty", "convert_to-packed", "yuv2bgr-packed", "imread-16-bit"])
def test_image_returning_forms_say_what_they_refused(handle, tqcv, tmp_path, call, text):
    with pytest.raises(kova.KovaUnknownError) as refused:
        call(handle, tqcv, tmp_path)
    assert text in str(refused.value)


@pytest.mark.parametrize("src", [F.FORMAT_NV12, F.FORMAT_YUV420P, F.FORMAT_NV21])
@pytest.mark.parametrize("op", ["vpp_convert_format", "convert_format"])
def test_yuv_to_bgr_conversions_follow_bt601_limited_range(handle, tqcv, op, src):
    bgr = picture(32, 48, seed=2)
    out = getattr(tqcv, op)(device_image(handle, bgr, src))
    assert (out.format(), out.width(), out.height()) == (F.FORMAT_BGR_PLANAR, 48, 32)
    close(to_bgr(out), yuv_reference(bgr, src), 2)


@pytest.mark.parametrize("src", [F.FORMAT_NV12, F.FORMAT_YUV420P])
def test_yuv2bgr_matches_opencv(handle, tqcv, src):
    bgr = picture(32, 48, seed=3)
    close(to_bgr(tqcv.yuv2bgr(device_image(handle, bgr, src))), yuv_reference(bgr, src), 2)


@pytest.mark.parametrize("dst", [F.FORMAT_RGB_PACKED, F.FORMAT_BGR_PACKED, F.FORMAT_RGB_PLANAR])
@pytest.mark.parametrize("op", ["vpp_convert_format", "convert_format"])
def test_rgb_layouts_convert_losslessly(handle, tqcv, op, dst):
    bgr = picture(20, 30, seed=4)
    np.testing.assert_array_equal(to_bgr(getattr(tqcv, op)(device_image(handle, bgr), dst)), bgr)


@pytest.mark.parametrize("src", [F.FORMAT_YUV420P, F.FORMAT_NV12, F.FORMAT_BGR_PLANAR])
def test_convert_format_to_gray_is_the_luma_plane(handle, tqcv, src):
    bgr = picture(32, 48, seed=5)
    out = tqcv.convert_format(device_image(handle, bgr, src), F.FORMAT_GRAY)
    assert out.format() == F.FORMAT_GRAY
    luma = host_planes(bgr, F.FORMAT_YUV420P)[: 32 * 48].reshape(32, 48)
    close(to_bgr(out), luma, 0 if src != F.FORMAT_BGR_PLANAR else 2)


def test_luma_copy_honours_a_padded_output_stride(handle, tqcv):
    bgr = picture(16, 40, seed=6)
    out = kova.TQImage(handle, np.zeros(16 * 64, np.uint8).tobytes(), 16, 40, F.FORMAT_GRAY, strides=[64])
    assert tqcv.convert_yuv420p_to_gray(device_image(handle, bgr, F.FORMAT_YUV420P), out) == 0
    np.testing.assert_array_equal(to_bgr(out), host_planes(bgr, F.FORMAT_YUV420P)[: 16 * 40].reshape(16, 40))


@pytest.mark.parametrize("src,out_fmt,size", [
    (F.FORMAT_NV12, None, (40, 16)),                # input must be YUV420P
    (F.FORMAT_YUV420P, F.FORMAT_GRAY, (20, 16)),    # sizes differ
    (F.FORMAT_YUV420P, F.FORMAT_BGR_PLANAR, (40, 16)),  # output must be gray
])
def test_luma_copy_refusals(handle, tqcv, src, out_fmt, size):
    out = kova.TQImage() if out_fmt is None else kova.TQImage(handle, size[1], size[0], out_fmt,
                                                               D.DATA_TYPE_EXT_1N_BYTE)
    img = device_image(handle, picture(16, 40), src)
    assert tqcv.convert_yuv420p_to_gray(img, out) == 2
    assert tqcv.convert_yuv420p_to_gray_(img.data(), out.data()) == 2


def test_copy_places_the_input_and_padding_fills_the_rest(handle, tqcv):
    small = picture(10, 12, seed=9)
    img = device_image(handle, small)
    out = device_image(handle, np.full((20, 30, 3), 7, np.uint8))
    assert tqcv.image_copy_to(img, out, 18, 10) == 0
    expected = np.full((20, 30, 3), 7, np.uint8)
    expected[10:20, 18:30] = small
    np.testing.assert_array_equal(to_bgr(out), expected)
    assert tqcv.image_copy_to_padding(img, out, 1, 2, 259, start_x=0, start_y=0) == 0
    expected[:] = (3, 2, 1)  # BGR planes of colour r=1, g=2, b=259 & 0xFF
    expected[0:10, 0:12] = small
    np.testing.assert_array_equal(to_bgr(out), expected)


@pytest.mark.parametrize("x,y", [(19, 10), (18, 11), (-1, 0), (0, -5)])
def test_copy_offsets_outside_the_output_are_refused(handle, tqcv, x, y):
    img = device_image(handle, picture(10, 12))
    out = kova.TQImage(handle, 20, 30, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_1N_BYTE)
    with pytest.raises(kova.KovaTQImageError, match="tqcv api fail"):
        tqcv.image_copy_to(img, out, x, y)


def test_copy_needs_a_created_output_of_the_same_format(handle, tqcv):
    img = device_image(handle, picture(4, 4))
    with pytest.raises(kova.KovaTQImageError, match="invalid argument"):
        tqcv.image_copy_to(img, kova.TQImage())
    packed = kova.TQImage(handle, 8, 8, F.FORMAT_BGR_PACKED, D.DATA_TYPE_EXT_1N_BYTE)
    with pytest.raises(kova.KovaTQImageError, match="mismatch TQImage"):
        tqcv.image_copy_to_padding(img, packed, 0, 0, 0)


def test_crop_by_rectangles_returns_one_image_per_rectangle(handle, tqcv):
    bgr = picture(30, 40, seed=10)
    outs = tqcv.crop(device_image(handle, bgr), [[0, 0, 40, 30], [10, 5, 20, 15], [39, 29, 1, 1]])
    for out, (x, y, w, h) in zip(outs, [(0, 0, 40, 30), (10, 5, 20, 15), (39, 29, 1, 1)]):
        np.testing.assert_array_equal(to_bgr(out), bgr[y:y + h, x:x + w])
    assert tqcv.crop(device_image(handle, bgr), []) == []


@pytest.mark.parametrize("rect", [[-1, 0, 5, 5], [0, -1, 5, 5], [0, 0, 0, 5], [0, 0, 5, 0], [36, 0, 5, 5],
                                  [0, 26, 5, 5], [0, 0, 5]])
def test_crop_rectangles_outside_the_image_are_refused(handle, tqcv, rect):
    with pytest.raises(kova.KovaTQImageError, match="Tqcv crop\\(\\) failed!"):
        tqcv.crop(device_image(handle, picture(30, 40)), [[0, 0, 4, 4], rect])
