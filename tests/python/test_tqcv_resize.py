"""Crop, resize and VPP conversions of the operations facade against OpenCV on the host."""
import cv2
import numpy as np
import pytest

import kova
from tqcv_images import D, F, close, device_image, picture, scaled_yuv_reference, to_bgr

R = kova.tqcv_resize_algorithm
CV_ALG = {R.TQCV_INTER_NEAREST: cv2.INTER_NEAREST, R.TQCV_INTER_LINEAR: cv2.INTER_LINEAR,
          R.TQCV_INTER_BICUBIC: cv2.INTER_CUBIC}

pytestmark = pytest.mark.usefixtures("emu")


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


@pytest.mark.parametrize("alg", list(CV_ALG), ids=lambda a: a.name)
@pytest.mark.parametrize("op", ["resize", "vpp_resize"])
@pytest.mark.parametrize("size", [(40, 30), (97, 61)])
def test_resize_matches_opencv(handle, tqcv, op, alg, size):
    bgr = picture(48, 64)
    out = getattr(tqcv, op)(device_image(handle, bgr), *size, alg)
    assert (out.width(), out.height(), out.format()) == (*size, F.FORMAT_BGR_PLANAR)
    close(to_bgr(out), cv2.resize(bgr, size, interpolation=CV_ALG[alg]), 1)


# (x, y, w, h, resize_w, resize_h)
CROPS = [(0, 0, 64, 48, 32, 24), (10, 6, 30, 20, 60, 40), (33, 27, 31, 21, 31, 21), (5, 5, 1, 1, 3, 2)]


@pytest.mark.parametrize("op", ["crop_and_resize", "vpp_crop_and_resize"])
@pytest.mark.parametrize("crop", CROPS, ids=str)
def test_crop_and_resize_matches_opencv(handle, tqcv, op, crop):
    x, y, w, h, rw, rh = crop
    bgr = picture(48, 64, seed=1)
    out = getattr(tqcv, op)(device_image(handle, bgr), x, y, w, h, rw, rh, resize_alg=R.TQCV_INTER_LINEAR)
    close(to_bgr(out), cv2.resize(bgr[y:y + h, x:x + w], (rw, rh), interpolation=cv2.INTER_LINEAR), 1)


@pytest.mark.parametrize("op", ["crop", "vpp_crop"])
def test_crop_cuts_the_rectangle_unscaled(handle, tqcv, op):
    bgr = picture(48, 64, seed=2)
    out = getattr(tqcv, op)(device_image(handle, bgr), 7, 3, 50, 40)
    assert (out.width(), out.height()) == (50, 40)
    np.testing.assert_array_equal(to_bgr(out), bgr[3:43, 7:57])


@pytest.mark.parametrize("fmt", [F.FORMAT_NV12, F.FORMAT_YUV420P, F.FORMAT_NV21])
def test_vpp_resize_converts_yuv_while_scaling(handle, tqcv, fmt):
    bgr = picture(96, 128, seed=3)
    out = tqcv.vpp_resize(device_image(handle, bgr, fmt), 64, 48, R.TQCV_INTER_LINEAR)
    assert out.format() == F.FORMAT_BGR_PLANAR
    close(to_bgr(out), scaled_yuv_reference(bgr, (64, 48)), 3)


def test_vpp_resize_of_full_hd_nv12_gives_a_compact_640_wide_bgr_planar_image(handle, tqcv):
    nv12 = kova.TQImage(handle, 1080, 1920, F.FORMAT_NV12, D.DATA_TYPE_EXT_1N_BYTE)
    out = tqcv.vpp_resize(nv12, 640, 640)
    assert (out.width(), out.height(), out.format()) == (640, 640, F.FORMAT_BGR_PLANAR)
    assert (out.check_contiguous_memory(), out.check_align()) == (1, 1)


@pytest.mark.parametrize("dtype", [D.DATA_TYPE_EXT_1N_BYTE, D.DATA_TYPE_EXT_FLOAT32])
def test_new_resize_outputs_have_rows_rounded_to_64_bytes(handle, tqcv, dtype):
    img = kova.TQImage(handle, 20, 30, F.FORMAT_BGR_PLANAR, dtype)
    out = tqcv.resize(img, 100, 10)
    # 100 bytes round to 128, 400 bytes to 448: aligned, no longer compact.
    assert (out.check_align(), out.check_contiguous_memory(), out.dtype()) == (1, 0, dtype)


@pytest.mark.parametrize("fmt,expected", [(F.FORMAT_NV12, F.FORMAT_BGR_PLANAR), (F.FORMAT_GRAY, F.FORMAT_GRAY),
                                          (F.FORMAT_RGB_PLANAR, F.FORMAT_RGB_PLANAR),
                                          (F.FORMAT_BGR_PACKED, F.FORMAT_BGR_PLANAR)])
def test_an_empty_output_gets_the_format_of_the_resize_rule(handle, tqcv, fmt, expected):
    out = kova.TQImage()
    assert tqcv.vpp_resize(device_image(handle, picture(32, 32), fmt), out, 16, 16) == 0
    assert (out.width(), out.height(), out.format()) == (16, 16, expected)


def test_an_output_of_another_size_is_announced_and_reset_keeping_its_format(handle, tqcv, capfd):
    bgr = picture(32, 48, seed=4)
    out = kova.TQImage(handle, 5, 5, F.FORMAT_RGB_PACKED, D.DATA_TYPE_EXT_1N_BYTE)
    assert tqcv.vpp_resize(device_image(handle, bgr), out, 24, 16, R.TQCV_INTER_NEAREST) == 0
    assert "output will be reset to 24x16" in capfd.readouterr().out
    assert (out.width(), out.height(), out.format()) == (24, 16, F.FORMAT_RGB_PACKED)
    close(to_bgr(out), cv2.resize(bgr, (24, 16), interpolation=cv2.INTER_NEAREST), 1)


def test_an_output_at_the_target_size_is_used_as_it_is(handle, tqcv, capfd):
    out = kova.TQImage(handle, 16, 24, F.FORMAT_BGR_PACKED, D.DATA_TYPE_EXT_1N_BYTE)
    assert tqcv.vpp_resize(device_image(handle, picture(32, 48)), out, 24, 16) == 0
    assert "output will be reset" not in capfd.readouterr().out
    assert out.format() == F.FORMAT_BGR_PACKED


def test_a_vpp_refusal_falls_back_to_the_tensor_unit(emu, handle, tqcv, capfd):
    bgr = picture(48, 64, seed=5)
    emu.set_vpp_unsupported(True)
    out = tqcv.vpp_crop_and_resize(device_image(handle, bgr), 8, 4, 40, 30, 20, 15, R.TQCV_INTER_LINEAR)
    assert "vpp not support, try tpu resize" in capfd.readouterr().out
    close(to_bgr(out), cv2.resize(bgr[4:34, 8:48], (20, 15), interpolation=cv2.INTER_LINEAR), 1)


def test_padding_forms_place_the_scaled_picture_in_the_window(handle, tqcv):
    bgr = picture(40, 60, seed=6)
    img = device_image(handle, bgr)
    pad = kova.PaddingAtrr(10, 5, 30, 20, 200, 100, 50)
    expected = np.empty((32, 48, 3), np.uint8)
    expected[:] = (50, 100, 200)
    expected[5:25, 10:40] = cv2.resize(bgr, (30, 20), interpolation=cv2.INTER_NEAREST)
    for out in (tqcv.vpp_resize_padding(img, 48, 32, pad),
                tqcv.vpp_crop_and_resize_padding(img, 0, 0, 60, 40, 48, 32, pad),
                tqcv.crop_and_resize_padding(img, 0, 0, 60, 40, 48, 32, pad)):
        assert (out.width(), out.height(), out.format()) == (48, 32, F.FORMAT_BGR_PLANAR)
        close(to_bgr(out), expected, 1)


def test_crop_and_resize_padding_refuses_a_window_outside_the_output(handle, tqcv):
    img = device_image(handle, picture(40, 60))
    with pytest.raises(kova.KovaTQImageError, match="tqcv api fail"):
        tqcv.crop_and_resize_padding(img, 0, 0, 60, 40, 48, 32, kova.PaddingAtrr(30, 0, 30, 20, 0, 0, 0))


@pytest.mark.parametrize("call", [
    lambda t, img: t.crop_and_resize(img, 50, 0, 20, 10, 10, 10),
    lambda t, img: t.resize(img, 0, 10),
    lambda t, img: t.vpp_crop(img, -1, 0, 10, 10),
    lambda t, img: t.vpp_resize_padding(img, 10, 10, kova.PaddingAtrr(5, 5, 10, 10, 0, 0, 0)),
], ids=["crop-past-edge", "zero-width", "negative-crop", "window-past-output"])
def test_device_refusals_raise_the_image_error(handle, tqcv, call):
    with pytest.raises(kova.KovaTQImageError):
        call(tqcv, device_image(handle, picture(32, 64)))


def test_argument_forms_of_the_binding(handle, tqcv):
    img = device_image(handle, picture(32, 32))
    assert tqcv.crop_and_resize(img, 0, 0, 16, 16, 8, 8, resize_alg=R.TQCV_INTER_LINEAR).width() == 8
    with pytest.raises(TypeError):
        tqcv.crop_and_resize(img, 0, 0, 16, 16, 8, 8, 1)
    with pytest.raises(TypeError):
        tqcv.crop(input=img, crop_x0=0, crop_y0=0, crop_w=4, crop_h=4)
    out = kova.TQImage()
    assert tqcv.vpp_resize(img, out, 8, 8) == 0 and out.width() == 8


@pytest.mark.parametrize("function", ["tq_image_create", "tq_image_alloc_dev_mem_heap_mask", "tqcv_image_resize",
                                      "tqcv_image_copy_to"])
def test_crop_and_resize_padding_releases_its_temporaries_on_every_failure(emu, handle, tqcv, function):
    img = device_image(handle, picture(40, 60))
    emu.fail_next(function)
    with pytest.raises(kova.KovaTQImageError, match="tqcv api fail"):
        tqcv.crop_and_resize_padding(img, 0, 0, 60, 40, 48, 32, kova.PaddingAtrr(10, 5, 30, 20, 0, 0, 0))


def test_a_failing_image_returning_operation_logs_its_name_before_raising(handle, tqcv, emu, capfd):
    emu.fail_next("tqcv_image_resize")
    with pytest.raises(kova.KovaTQImageError, match="TQImage related error!"):
        tqcv.resize(device_image(handle, picture(8, 8)), 4, 4)
    assert "cvwrapper: resize: " in capfd.readouterr().out
