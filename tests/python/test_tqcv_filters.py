"""Gaussian blur, Sobel derivatives, transposition and weighted sums against OpenCV on the host."""
import cv2
import numpy as np
import pytest

import kova
from tqcv_images import D, F, close, device_image, picture, to_bgr, yuv_reference

pytestmark = pytest.mark.usefixtures("emu")


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


def gray(h, w, seed=0):
    return cv2.cvtColor(picture(h, w, seed), cv2.COLOR_BGR2GRAY)


def planes(fn, bgr):
    """fn applied to every plane of a BGR picture."""
    return np.stack([fn(np.ascontiguousarray(bgr[..., c])) for c in range(3)], -1)


@pytest.mark.parametrize("kw, kh, sx, sy", [(3, 3, 1.0, 0.0), (5, 7, 1.5, 2.5), (9, 3, 0.0, 0.0)])
def test_gaussian_blur_matches_opencv(handle, tqcv, kw, kh, sx, sy):
    bgr = picture(40, 60, seed=1)
    out = tqcv.gaussian_blur(device_image(handle, bgr), kw, kh, sx, sy)
    assert (out.format(), out.width(), out.height()) == (F.FORMAT_BGR_PLANAR, 60, 40)
    np.testing.assert_array_equal(to_bgr(out), planes(lambda p: cv2.GaussianBlur(p, (kw, kh), sx, sigmaY=sy), bgr))


@pytest.mark.parametrize("dx, dy, ksize, scale, delta", [(1, 0, 3, 1.0, 0.0), (0, 1, 5, 0.5, 10.0), (1, 1, 3, 2.0, -40.0)])
def test_sobel_writes_the_saturated_absolute_derivative(handle, tqcv, dx, dy, ksize, scale, delta):
    g = gray(30, 50, seed=2)
    img = device_image(handle, cv2.cvtColor(g, cv2.COLOR_GRAY2BGR), F.FORMAT_GRAY)
    expected = cv2.convertScaleAbs(cv2.Sobel(g, cv2.CV_32F, dx, dy, ksize=ksize, scale=scale, delta=delta))
    np.testing.assert_array_equal(to_bgr(tqcv.Sobel(img, dx, dy, ksize, scale, delta)), expected)
    out = kova.TQImage()
    assert tqcv.Sobel(img, out, dx, dy, ksize, scale, delta) == 0
    np.testing.assert_array_equal(to_bgr(out), expected)


def test_sobel_defaults_are_ksize_3_scale_1_delta_0(handle, tqcv):
    g = gray(20, 20, seed=3)
    img = device_image(handle, cv2.cvtColor(g, cv2.COLOR_GRAY2BGR), F.FORMAT_GRAY)
    np.testing.assert_array_equal(to_bgr(tqcv.Sobel(img, 1, 0)), cv2.convertScaleAbs(cv2.Sobel(g, cv2.CV_32F, 1, 0)))


@pytest.mark.parametrize("fmt", [F.FORMAT_BGR_PLANAR, F.FORMAT_RGB_PLANAR, F.FORMAT_GRAY])
def test_transpose_exchanges_width_and_height(handle, tqcv, fmt):
    bgr = picture(24, 40, seed=4)
    out = tqcv.transpose(device_image(handle, bgr, fmt))
    assert (out.width(), out.height(), out.format()) == (24, 40, fmt)
    src = to_bgr(device_image(handle, bgr, fmt))
    np.testing.assert_array_equal(to_bgr(out), np.swapaxes(src, 0, 1))


def test_transpose_of_a_float_gray_image(handle, tqcv):
    values = np.random.default_rng(5).standard_normal((6, 10)).astype(np.float32)
    img = kova.TQImage(handle, values.tobytes(), 6, 10, F.FORMAT_GRAY, D.DATA_TYPE_EXT_FLOAT32)
    out = kova.TQImage()
    assert tqcv.transpose(img, out) == 0
    assert (out.width(), out.height(), out.dtype()) == (6, 10, D.DATA_TYPE_EXT_FLOAT32)
    np.testing.assert_array_equal(out.asnumpy().reshape(10, 6), values.T)


@pytest.mark.parametrize("op, args, size", [
    ("Sobel", (1, 0, 3, 1.0, 0.0), (640, 480)),
    ("transpose", (), (480, 640)),
])
def test_a_created_output_of_another_size_is_reset(handle, tqcv, op, args, size):
    img = device_image(handle, picture(480, 640, seed=6), F.FORMAT_GRAY)
    out = kova.TQImage(handle, 50, 100, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE)
    assert getattr(tqcv, op)(img, out, *args) == 0
    assert (out.width(), out.height(), out.format()) == (*size, F.FORMAT_GRAY)


def test_transpose_creates_a_missing_output_at_the_exchanged_size(handle, tqcv):
    out = kova.TQImage()
    assert tqcv.transpose(device_image(handle, picture(480, 640, seed=6), F.FORMAT_GRAY), out) == 0
    assert (out.width(), out.height()) == (480, 640)


def test_filter_width_limits(handle, tqcv):
    def gray_image(width):
        return kova.TQImage(handle, 4, width, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE)

    assert tqcv.gaussian_blur(gray_image(2043), 5, 5, 1.0).width() == 2043
    with pytest.raises(kova.KovaTQImageError, match="tqcv api fail"):
        tqcv.gaussian_blur(gray_image(2044), 5, 5, 1.0)
    assert tqcv.Sobel(gray_image(2044), kova.TQImage(), 1, 0) == 0
    assert tqcv.Sobel(gray_image(2045), kova.TQImage(), 1, 0) == 2


@pytest.mark.parametrize("op, args, make, status, message", [
    ("gaussian_blur", (3, 3, 1.0, 0.0), lambda h: kova.TQImage(), 2, "input image width not supported!"),
    ("gaussian_blur", (3, 3, 1.0, 0.0), lambda h: kova.TQImage(h, 8, 8, F.FORMAT_NV12, D.DATA_TYPE_EXT_1N_BYTE),
     2, "input format not supported!"),
    ("gaussian_blur", (3, 3, 1.0, 0.0), lambda h: kova.TQImage(h, 8, 8, F.FORMAT_GRAY, D.DATA_TYPE_EXT_FLOAT32),
     2, "input data type not supported!"),
    ("Sobel", (1, 0, 3, 1.0, 0.0), lambda h: kova.TQImage(), 4003, "Sobel:input data is empty!"),
    ("transpose", (), lambda h: kova.TQImage(), 4003, "input image is empty!"),
    ("transpose", (), lambda h: kova.TQImage(h, 8, 8, F.FORMAT_NV12, D.DATA_TYPE_EXT_1N_BYTE), 2,
     "input format not supported"),
])
def test_filters_refuse_inputs_they_cannot_work_on(handle, tqcv, capfd, op, args, make, status, message):
    if op != "gaussian_blur":  # the blur has no Python form with an output
        assert getattr(tqcv, op)(make(handle), kova.TQImage(), *args) == status
    with pytest.raises(kova.KovaTQImageError, match="tqcv api fail"):
        getattr(tqcv, op)(make(handle), *args)
    captured = capfd.readouterr()
    assert message in captured.out + captured.err


@pytest.mark.parametrize("kw, kh", [(13, 2**31 - 1), (2**31 - 1, 13), (-2**31, 3), (3, 0), (4, 3), (3, 2049)])
def test_blur_kernels_the_device_cannot_use_are_refused_before_any_work(handle, tqcv, capfd, kw, kh):
    with pytest.raises(kova.KovaTQImageError, match="tqcv api fail"):
        tqcv.gaussian_blur(device_image(handle, picture(3, 17), F.FORMAT_GRAY), kw, kh, 1.0, 1.0)
    assert f"kernel {kw}x{kh} not supported" in capfd.readouterr().out


@pytest.mark.parametrize("dx, dy, ksize", [(1, 0, 9), (1, 0, -2**31), (0, 0, 3), (3, 0, 3), (-1, 1, 3), (2, 0, 1)])
def test_sobel_kernels_the_device_cannot_use_leave_the_output_untouched(handle, tqcv, capfd, dx, dy, ksize):
    out = kova.TQImage(handle, 5, 7, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE)
    assert tqcv.Sobel(device_image(handle, picture(3, 17), F.FORMAT_GRAY), out, dx, dy, ksize, 1.0, 0.0) == 2
    assert (out.width(), out.height()) == (7, 5)
    assert f"ksize {ksize} with orders dx {dx}, dy {dy} not supported" in capfd.readouterr().out


def test_image_add_weighted_matches_opencv(handle, tqcv):
    a, b = picture(20, 30, seed=7), picture(20, 30, seed=8)
    for fmt in (F.FORMAT_BGR_PLANAR, F.FORMAT_RGB_PLANAR):
        out = tqcv.image_add_weighted(device_image(handle, a, fmt), 0.7, device_image(handle, b, fmt), 0.4, 12.0)
        assert out.format() == fmt
        np.testing.assert_array_equal(to_bgr(out), cv2.addWeighted(a, 0.7, b, 0.4, 12.0))


def test_image_add_weighted_of_yuv_inputs_gives_bgr_planar(handle, tqcv):
    a, b = picture(32, 48, seed=9), picture(32, 48, seed=10)
    out = tqcv.image_add_weighted(device_image(handle, a, F.FORMAT_NV12), 0.5, device_image(handle, b, F.FORMAT_NV12),
                                  0.5, 0.0)
    assert out.format() == F.FORMAT_BGR_PLANAR
    expected = cv2.addWeighted(yuv_reference(a, F.FORMAT_NV12), 0.5, yuv_reference(b, F.FORMAT_NV12), 0.5, 0.0)
    close(to_bgr(out), expected, 3)


@pytest.mark.parametrize("first, second, output, message", [
    (F.FORMAT_NV12, F.FORMAT_YUV420P, None, "The width, height and format of input2 must be consistent"),
    (F.FORMAT_BGR_PLANAR, F.FORMAT_BGR_PLANAR, (F.FORMAT_BGR_PLANAR, 10), "The width, height of output must be"),
    (F.FORMAT_BGR_PLANAR, F.FORMAT_BGR_PLANAR, (F.FORMAT_RGB_PLANAR, 20), "The output format must same as input1"),
    (F.FORMAT_NV12, F.FORMAT_NV12, (F.FORMAT_NV12, 20), "The output format must be FORMAT_BGR_PLANAR!"),
    (F.FORMAT_BGR_PLANAR, F.FORMAT_BGR_PLANAR, (F.FORMAT_BGR_PACKED, 20), "The output format must be FORMAT_BGR_PLANAR!"),
])
def test_image_add_weighted_refusals(handle, tqcv, capfd, first, second, output, message):
    bgr = picture(20, 20, seed=11)
    out = kova.TQImage() if output is None else kova.TQImage(handle, output[1], 20, output[0], D.DATA_TYPE_EXT_1N_BYTE)
    status = tqcv.image_add_weighted(device_image(handle, bgr, first), 1.0, device_image(handle, bgr, second), 1.0,
                                     0.0, out)
    assert status == 2
    assert message in capfd.readouterr().out


def test_image_add_weighted_needs_created_inputs(handle, tqcv):
    img = device_image(handle, picture(8, 8))
    assert tqcv.image_add_weighted(kova.TQImage(), 1.0, img, 1.0, 0.0, kova.TQImage()) == 2
    with pytest.raises(kova.KovaUnknownError):
        tqcv.image_add_weighted(img, 1.0, kova.TQImage(), 1.0, 0.0)
