"""The Tqcv overloads on image arrays of 2, 3, 4 and 8 images."""
import cv2
import numpy as np
import pytest

import kova
from tqcv_images import D, F, close, device_image, picture, to_bgr, yuv_reference

R = kova.tqcv_resize_algorithm
pytestmark = pytest.mark.usefixtures("emu")
ARRAYS = {2: kova.TQImageArray2D, 3: kova.TQImageArray3D, 4: kova.TQImageArray4D, 8: kova.TQImageArray8D}


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


def batch(handle, n, h=24, w=32, fmt=F.FORMAT_BGR_PLANAR):
    """An array of n different pictures and the pictures themselves."""
    pictures = [picture(h, w, seed=i) for i in range(n)]
    if fmt in (F.FORMAT_NV12, F.FORMAT_YUV420P):  # device copies take RGB and gray layouts only
        array = ARRAYS[n]()
        for i, bgr in enumerate(pictures):
            assert array.attach_from(i, device_image(handle, bgr, fmt)) == 0
        return array, pictures
    array = ARRAYS[n](handle, h, w, fmt, D.DATA_TYPE_EXT_1N_BYTE)
    for i, bgr in enumerate(pictures):
        assert array.copy_from(i, device_image(handle, bgr, fmt)) == 0
    return array, pictures


def slot_bgr(array, i):
    return to_bgr(kova.TQImage(array[i]))


@pytest.mark.parametrize("n", list(ARRAYS))
def test_vpp_resize_scales_every_image(handle, tqcv, n):
    array, pictures = batch(handle, n)
    out = tqcv.vpp_resize(array, 16, 12)
    assert type(out) is ARRAYS[n]
    for i, bgr in enumerate(pictures):
        close(slot_bgr(out, i), cv2.resize(bgr, (16, 12), interpolation=cv2.INTER_NEAREST), 1)


@pytest.mark.parametrize("op", ["crop_and_resize", "vpp_crop_and_resize"])
def test_one_crop_serves_the_whole_batch(handle, tqcv, op):
    array, pictures = batch(handle, 3)
    out = getattr(tqcv, op)(array, 4, 2, 20, 16, 10, 8, R.TQCV_INTER_LINEAR)
    for i, bgr in enumerate(pictures):
        close(slot_bgr(out, i), cv2.resize(bgr[2:18, 4:24], (10, 8), interpolation=cv2.INTER_LINEAR), 1)
    for i, bgr in enumerate(pictures):
        np.testing.assert_array_equal(slot_bgr(tqcv.crop(array, 1, 1, 5, 6), i), bgr[1:7, 1:6])
        np.testing.assert_array_equal(slot_bgr(tqcv.vpp_crop(array, 1, 1, 5, 6), i), bgr[1:7, 1:6])


def test_vpp_resize_into_an_array_needs_the_algorithm(handle, tqcv):
    array, pictures = batch(handle, 4)
    out = kova.TQImageArray4D(handle, 5, 5, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_1N_BYTE)
    with pytest.raises(TypeError):
        tqcv.vpp_resize(array, out, 16, 12)
    assert tqcv.vpp_resize(array, out, 16, 12, R.TQCV_INTER_NEAREST) == 0
    close(slot_bgr(out, 3), cv2.resize(pictures[3], (16, 12), interpolation=cv2.INTER_NEAREST), 1)


def test_padding_forms_fill_around_the_window(handle, tqcv):
    array, pictures = batch(handle, 2)
    pad = kova.PaddingAtrr(2, 3, 16, 12, 9, 8, 7)
    for out in (tqcv.vpp_resize_padding(array, 20, 18, pad),
                tqcv.vpp_crop_and_resize_padding(array, 0, 0, 32, 24, 20, 18, pad)):
        for i, bgr in enumerate(pictures):
            expected = np.empty((18, 20, 3), np.uint8)
            expected[:] = (7, 8, 9)
            expected[3:15, 2:18] = cv2.resize(bgr, (16, 12), interpolation=cv2.INTER_NEAREST)
            close(slot_bgr(out, i), expected, 1)


def test_convert_to_keeps_the_input_format(handle, tqcv):
    array, pictures = batch(handle, 2, fmt=F.FORMAT_RGB_PLANAR)
    out = tqcv.convert_to(array, ((1.0, 1.0), (1.0, 1.0), (1.0, 1.0)))
    assert kova.TQImage(out[0]).format() == F.FORMAT_RGB_PLANAR
    close(slot_bgr(out, 1), np.clip(pictures[1].astype(int) + 1, 0, 255), 0)
    target = kova.TQImageArray2D()
    assert tqcv.convert_to(array, target, ((1.0, 0.0), (1.0, 0.0), (1.0, 0.0))) == 0
    np.testing.assert_array_equal(slot_bgr(target, 0), pictures[0])


def test_yuv2bgr_converts_every_image(handle, tqcv):
    array, pictures = batch(handle, 2, fmt=F.FORMAT_NV12)
    out = tqcv.yuv2bgr(array)
    for i, bgr in enumerate(pictures):
        close(slot_bgr(out, i), yuv_reference(bgr, F.FORMAT_NV12), 2)


def test_copies_between_arrays(handle, tqcv):
    array, pictures = batch(handle, 2, h=8, w=8)
    big = kova.TQImageArray2D(handle, 10, 12, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_1N_BYTE)
    assert tqcv.image_copy_to_padding(array, big, 1, 2, 3, start_x=4, start_y=2) == 0
    for i, bgr in enumerate(pictures):
        expected = np.empty((10, 12, 3), np.uint8)
        expected[:] = (3, 2, 1)
        expected[2:10, 4:12] = bgr
        np.testing.assert_array_equal(slot_bgr(big, i), expected)
    assert tqcv.image_copy_to(array, big, 5, 0) == 1
    assert tqcv.image_copy_to(array, kova.TQImageArray2D()) == 4003
    with pytest.raises(TypeError):
        tqcv.image_copy_to(array, kova.TQImageArray4D())


def test_arrays_and_tensors_share_memory(handle, tqcv):
    array, pictures = batch(handle, 3)
    tensor = tqcv.tq_image_to_tensor(array)
    assert tensor.shape() == [3, 3, 24, 32]
    np.testing.assert_array_equal(tensor.asnumpy()[2], pictures[2].transpose(2, 0, 1))
    again = kova.TQImageArray3D()
    assert tqcv.tensor_to_tq_image(tensor, again) is None
    np.testing.assert_array_equal(slot_bgr(again, 1), pictures[1])
    with pytest.raises(kova.KovaTQImageError):
        tqcv.tensor_to_tq_image(tensor, kova.TQImageArray4D())


def test_arrays_without_overloads_are_refused(handle, tqcv):
    with pytest.raises(TypeError):
        tqcv.crop(kova.TQImageArray16D(), 0, 0, 10, 10)
    array, _ = batch(handle, 8, h=4, w=4)
    assert type(tqcv.crop(array, 0, 0, 2, 2)) is kova.TQImageArray8D


ALPHA_BETA = ((1.0, 3.0), (1.0, -2.0), (0.5, 0.0))
MATRICES = [((1.0, 0.0, 3.0), (0.0, 1.0, -2.0)), ((0.0, 1.0, 5.0), (1.0, 0.0, 1.0))]
# Each batch operation into an output array: (into output, array-returning form, output to be re-sized).
INTO_OUTPUT = {
    "vpp_resize": (lambda tqcv, a, out: tqcv.vpp_resize(a, out, 16, 12, R.TQCV_INTER_NEAREST),
                   lambda tqcv, a: tqcv.vpp_resize(a, 16, 12)),
    "convert_to": (lambda tqcv, a, out: tqcv.convert_to(a, out, ALPHA_BETA),
                   lambda tqcv, a: tqcv.convert_to(a, ALPHA_BETA)),
    "warp": (lambda tqcv, a, out: tqcv.warp(a, out, MATRICES),
             lambda tqcv, a: tqcv.warp(a, MATRICES)),
}
# The output as the failing call finds it: empty (the call creates it) or at another size with its
# block (the call re-sizes it; a warp keeps a created output, so it only creates).
OUTPUT_STATES = [("vpp_resize", "new"), ("vpp_resize", "other size"), ("convert_to", "new"),
                 ("convert_to", "other size"), ("warp", "new")]


@pytest.mark.parametrize("failing", [("tq_image_alloc_contiguous_mem", 1), ("tq_image_create", 1),
                                     ("tq_image_create", 2)], ids=lambda f: f"{f[0]}#{f[1]}")
@pytest.mark.parametrize("op, state", OUTPUT_STATES)
def test_a_failed_output_allocation_costs_only_its_call(handle, tqcv, emu, op, state, failing):
    into, returning = INTO_OUTPUT[op]
    array, _ = batch(handle, 2)
    expected = tqcv.tq_image_to_tensor(returning(tqcv, array)).asnumpy()
    if state == "new":
        out, raised = kova.TQImageArray2D(), (kova.KovaTQImageError, "^tqcv api fail$")
    else:
        out = kova.TQImageArray2D(handle, 5, 7, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_1N_BYTE)
        raised = (RuntimeError, "^device memory not enough$")
    emu.fail_at(*failing)
    with pytest.raises(raised[0], match=raised[1]):
        into(tqcv, array, out)
    # The retry gives the output its block back, so it is one tensor again and holds the right values.
    assert into(tqcv, array, out) == 0
    assert out.check_need_free() is True
    np.testing.assert_array_equal(tqcv.tq_image_to_tensor(out).asnumpy(), expected)
    assert into(tqcv, array, out) == 0
    np.testing.assert_array_equal(tqcv.tq_image_to_tensor(out).asnumpy(), expected)


def test_a_same_size_output_keeps_attached_memory(handle, tqcv):
    array, pictures = batch(handle, 2)
    images = [kova.TQImage(handle, 12, 16, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_1N_BYTE) for _ in range(2)]
    out = kova.TQImageArray2D()
    for i, image in enumerate(images):
        assert out.attach_from(i, image) == 0
    assert tqcv.vpp_resize(array, out, 16, 12, R.TQCV_INTER_NEAREST) == 0
    # The resized pixels land in the caller's images, not in memory the output made for itself.
    for image, bgr in zip(images, pictures):
        close(to_bgr(image), cv2.resize(bgr, (16, 12), interpolation=cv2.INTER_NEAREST), 1)
