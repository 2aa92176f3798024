"""Images over tensor memory, tensors over image memory, and images made from numpy pictures."""
import gc

import numpy as np
import pytest

import kova
from tqcv_images import D, F, device_image, picture

pytestmark = pytest.mark.usefixtures("emu")


@pytest.fixture
def tqcv(handle):
    return kova.Tqcv(handle)


def device_tensor(handle, values):
    tensor = kova.Tensor(handle, np.ascontiguousarray(values), True, True)
    tensor.sync_s2d()
    return tensor


@pytest.mark.parametrize("layout,shape,bgr2rgb,fmt", [
    ("nchw", (1, 3, 24, 32), False, F.FORMAT_BGR_PLANAR),
    ("nchw", (1, 3, 24, 32), True, F.FORMAT_RGB_PLANAR),
    ("nhwc", (1, 24, 32, 3), False, F.FORMAT_BGR_PACKED),
    ("nhwc", (1, 24, 32, 3), True, F.FORMAT_RGB_PACKED),
])
def test_tensor_memory_becomes_an_image_without_a_copy(handle, tqcv, layout, shape, bgr2rgb, fmt):
    values = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
    tensor = device_tensor(handle, values)
    img = tqcv.tensor_to_tq_image(tensor, bgr2rgb, layout)
    assert (img.width(), img.height(), img.format(), img.dtype()) == (32, 24, fmt, D.DATA_TYPE_EXT_FLOAT32)
    np.testing.assert_array_equal(img.asnumpy().reshape(-1), values.reshape(-1))
    by_format = tqcv.tensor_to_tq_image(tensor, fmt)
    assert (by_format.width(), by_format.height(), by_format.format()) == (32, 24, fmt)


def test_an_image_from_a_tensor_keeps_the_tensor_alive(handle, tqcv):
    values = np.arange(2 * 3 * 4, dtype=np.uint8).reshape(1, 1, 4, 6)
    img = tqcv.tensor_to_tq_image(device_tensor(handle, values), F.FORMAT_GRAY)
    gc.collect()
    np.testing.assert_array_equal(img.asnumpy()[0], values[0, 0])


def test_layout_format_and_shape_refusals(handle, tqcv):
    tensor = device_tensor(handle, np.zeros((1, 3, 4, 4), np.float32))
    with pytest.raises(ValueError, match="Invalid layout!"):
        tqcv.tensor_to_tq_image(tensor, False, "NCHW")
    with pytest.raises(ValueError, match="Invalid format!"):
        tqcv.tensor_to_tq_image(tensor, F.FORMAT_NV12)
    with pytest.raises(kova.KovaTQImageError):
        tqcv.tensor_to_tq_image(device_tensor(handle, np.zeros((4, 4), np.float32)))
    with pytest.raises(kova.KovaTQImageError, match="not supported"):
        tqcv.tensor_to_tq_image(device_tensor(handle, np.zeros((1, 3, 4, 4), np.int32)))


@pytest.mark.parametrize("shape,args", [
    ((1, 5, 4, 4), (False, "nchw")),
    ((1, 4, 4, 4), (False, "nchw")),
    ((1, 4, 4, 4), (F.FORMAT_BGR_PLANAR,)),
    ((1, 1, 4, 4), (F.FORMAT_RGB_PLANAR,)),
    ((1, 4, 4, 5), (True, "nhwc")),
    ((1, 3, 4, 4), (F.FORMAT_GRAY,)),
    ((3, 4, 4), (F.FORMAT_RGB_PACKED,)),
])
def test_a_tensor_whose_channels_do_not_fit_the_format_is_refused(handle, tqcv, shape, args):
    tensor = device_tensor(handle, np.ones(shape, np.float32))
    with pytest.raises(kova.KovaTQImageError, match="invalid argument"):
        tqcv.tensor_to_tq_image(tensor, *args)
    kept = kova.TQImage(handle, 2, 2, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE)
    with pytest.raises(kova.KovaTQImageError, match="invalid argument"):
        tqcv.tensor_to_tq_image(tensor, kept, *args)
    assert (kept.width(), kept.height(), kept.format()) == (2, 2, F.FORMAT_GRAY)


def test_an_image_over_a_larger_tensor_reads_only_its_own_planes(handle, tqcv):
    values = np.arange(3 * 3 * 4 * 5, dtype=np.float32).reshape(3, 3, 4, 5)
    img = tqcv.tensor_to_tq_image(device_tensor(handle, values), F.FORMAT_BGR_PLANAR)
    np.testing.assert_array_equal(img.asnumpy(), values[0])
    too_small = device_tensor(handle, np.zeros((1, 3, 2, 5), np.float32))
    with pytest.raises(kova.KovaTQImageError, match="invalid argument"):
        tqcv.tensor_to_tq_image(too_small, img, F.FORMAT_BGR_PLANAR)
    np.testing.assert_array_equal(img.asnumpy(), values[0])


def test_a_created_image_keeps_its_geometry_and_takes_the_new_memory(handle, tqcv):
    first = device_tensor(handle, np.zeros((1, 3, 4, 6), np.float32))
    second = device_tensor(handle, np.ones((1, 3, 4, 6), np.float32))
    img = tqcv.tensor_to_tq_image(first)
    tqcv.tensor_to_tq_image(second, img, F.FORMAT_RGB_PLANAR)
    assert img.format() == F.FORMAT_BGR_PLANAR
    assert (img.asnumpy() == 1).all()
    owned = kova.TQImage(handle, 2, 2, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE)
    tqcv.tensor_to_tq_image(second, owned, F.FORMAT_BGR_PLANAR)
    assert (owned.width(), owned.height(), owned.format()) == (6, 4, F.FORMAT_BGR_PLANAR)


@pytest.mark.parametrize("fmt,shape", [(F.FORMAT_GRAY, (1, 1, 48, 64)), (F.FORMAT_BGR_PLANAR, (1, 3, 48, 64)),
                                       (F.FORMAT_RGB_PACKED, (1, 48, 64, 3))])
def test_image_memory_becomes_a_tensor(handle, tqcv, fmt, shape):
    img = device_image(handle, picture(48, 64), fmt)
    tensor = tqcv.tq_image_to_tensor(img)
    assert (tensor.shape(), tensor.dtype()) == (list(shape), kova.Dtype.TQ_UINT8)
    expected = img.asnumpy()
    del img
    gc.collect()
    np.testing.assert_array_equal(tensor.asnumpy().reshape(-1), expected.reshape(-1))


def test_image_to_tensor_refusals(handle, tqcv):
    with pytest.raises(kova.KovaTQImageError, match="not supported"):
        tqcv.tq_image_to_tensor(device_image(handle, picture(8, 8), F.FORMAT_NV12))
    padded = kova.TQImage(handle, bytes(8 * 64), 8, 20, F.FORMAT_GRAY, strides=[64])
    tensor = kova.Tensor(handle, np.zeros(4, np.float32), True, True)
    with pytest.raises(kova.KovaTQImageError):
        tqcv.tq_image_to_tensor(padded, tensor)
    assert tensor.shape() == [4]


def test_type_mappings(tqcv):
    assert tqcv.get_tq_data_type(D.DATA_TYPE_EXT_FLOAT32) == kova.Dtype.TQ_FLOAT32
    assert tqcv.get_tq_image_data_format(kova.Dtype.TQ_INT8) == D.DATA_TYPE_EXT_1N_BYTE_SIGNED
    with pytest.raises(kova.KovaTQImageError, match="not supported"):
        tqcv.get_tq_image_data_format(kova.Dtype.TQ_INT32)
    assert tqcv.get_handle().get_device_id() == 0
