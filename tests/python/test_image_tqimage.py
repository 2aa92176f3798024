"""The device image: host round trips, strides, alignment, descriptors and refusals."""
import numpy as np
import pytest

import kova

F = kova.Format
D = kova.ImgDtype


# Every test gives back all the device memory it used.
pytestmark = pytest.mark.usefixtures("no_device_leaks")


ELEM = {D.DATA_TYPE_EXT_1N_BYTE: 1, D.DATA_TYPE_EXT_1N_BYTE_SIGNED: 1, D.DATA_TYPE_EXT_FLOAT32: 4}
NP_TYPE = {D.DATA_TYPE_EXT_1N_BYTE: np.uint8, D.DATA_TYPE_EXT_1N_BYTE_SIGNED: np.int8,
           D.DATA_TYPE_EXT_FLOAT32: np.float32}


def half(x):
    return (x + 1) // 2


def even(x):
    return x + (x & 1)


def plane_layout(fmt, w, h, e):
    """(compact row bytes, rows) of every plane, as the device lays the format out."""
    return {
        F.FORMAT_YUV420P: [(e * w, h), (e * half(w), half(h)), (e * half(w), half(h))],
        F.FORMAT_YUV422P: [(e * w, h), (e * half(w), h), (e * half(w), h)],
        F.FORMAT_YUV444P: [(e * w, h)] * 3,
        F.FORMAT_NV12: [(e * w, h), (e * even(w), half(h))],
        F.FORMAT_NV21: [(e * w, h), (e * even(w), half(h))],
        F.FORMAT_NV16: [(e * w, h), (e * even(w), h)],
        F.FORMAT_NV61: [(e * w, h), (e * even(w), h)],
        F.FORMAT_NV24: [(e * w, h), (2 * e * w, h)],
        F.FORMAT_RGB_PLANAR: [(e * w, 3 * h)],
        F.FORMAT_BGR_PLANAR: [(e * w, 3 * h)],
        F.FORMAT_RGB_PACKED: [(3 * e * w, h)],
        F.FORMAT_BGR_PACKED: [(3 * e * w, h)],
        F.FORMAT_RGBP_SEPARATE: [(e * w, h)] * 3,
        F.FORMAT_BGRP_SEPARATE: [(e * w, h)] * 3,
        F.FORMAT_GRAY: [(e * w, h)],
        F.FORMAT_COMPRESSED: [(e * w, h), (e * even(w), half(h)), (16, h), (16, half(h))],
        F.FORMAT_ARGB_PACKED: [(4 * e * w, h)],
        F.FORMAT_ABGR_PACKED: [(4 * e * w, h)],
    }[fmt]


def host_shape(fmt, w, h):
    if fmt in (F.FORMAT_YUV444P, F.FORMAT_RGB_PLANAR, F.FORMAT_BGR_PLANAR):
        return (3, h, w)
    if fmt in (F.FORMAT_RGB_PACKED, F.FORMAT_BGR_PACKED):
        return (h, w, 3)
    if fmt == F.FORMAT_GRAY:
        return (1, h, w)
    if fmt in (F.FORMAT_ARGB_PACKED, F.FORMAT_ABGR_PACKED):
        return (h, w, 4)
    return None


def random_planes(fmt, w, h, dtype, seed=0):
    """Compact plane bytes of a random image."""
    rng = np.random.default_rng(seed)
    total = sum(row * rows for row, rows in plane_layout(fmt, w, h, ELEM[dtype]))
    if dtype == D.DATA_TYPE_EXT_FLOAT32:
        return rng.standard_normal(total // 4).astype(np.float32).tobytes()
    return rng.integers(0, 256, total, dtype=np.uint8).tobytes()


def expected_array(data, fmt, w, h, dtype):
    arr = np.frombuffer(data, dtype=NP_TYPE[dtype])
    shape = host_shape(fmt, w, h)
    return arr.reshape(shape) if shape else arr


def padded(data, fmt, w, h, e, strides):
    """The compact planes re-laid with the given row strides; padding bytes are 0xEE."""
    out, pos = bytearray(), 0
    for (row, rows), stride in zip(plane_layout(fmt, w, h, e), strides):
        for _ in range(rows):
            out += data[pos:pos + row] + b"\xee" * (stride - row)
            pos += row
    return bytes(out)


@pytest.mark.parametrize("fmt", list(F.__members__.values()), ids=lambda f: f.name)
def test_every_format_round_trips_through_the_device(handle, fmt):
    w, h = 7, 5
    data = random_planes(fmt, w, h, D.DATA_TYPE_EXT_1N_BYTE)
    img = kova.TQImage(handle, data, h, w, fmt)
    out = img.asnumpy()
    assert out.dtype == np.uint8
    np.testing.assert_array_equal(out, expected_array(data, fmt, w, h, D.DATA_TYPE_EXT_1N_BYTE))
    assert (img.width(), img.height(), img.format()) == (w, h, fmt)
    assert img.get_plane_num() == len(plane_layout(fmt, w, h, 1))


@pytest.mark.parametrize("fmt", [F.FORMAT_BGR_PLANAR, F.FORMAT_RGB_PACKED, F.FORMAT_GRAY, F.FORMAT_YUV420P])
@pytest.mark.parametrize("dtype", [D.DATA_TYPE_EXT_FLOAT32, D.DATA_TYPE_EXT_1N_BYTE_SIGNED])
def test_other_data_types_round_trip(handle, fmt, dtype):
    w, h = 6, 4
    data = random_planes(fmt, w, h, dtype, seed=1)
    out = kova.TQImage(handle, data, h, w, fmt, dtype).asnumpy()
    assert out.dtype == NP_TYPE[dtype]
    np.testing.assert_array_equal(out, expected_array(data, fmt, w, h, dtype))


# width, format, data type, compact strides, 64-byte aligned strides
STRIDE_EXAMPLES = [
    (101, F.FORMAT_YUV420P, D.DATA_TYPE_EXT_1N_BYTE, [101, 51, 51], [128, 64, 64]),
    (101, F.FORMAT_NV12, D.DATA_TYPE_EXT_1N_BYTE, [101, 102], [128, 128]),
    (100, F.FORMAT_BGR_PACKED, D.DATA_TYPE_EXT_1N_BYTE, [300], [320]),
    (100, F.FORMAT_RGB_PLANAR, D.DATA_TYPE_EXT_FLOAT32, [400], [448]),
    (100, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE, [100], [128]),
    (1920, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_1N_BYTE, [1920], [1920]),
    (101, F.FORMAT_YUV422P, D.DATA_TYPE_EXT_1N_BYTE, [101, 51, 51], [128, 64, 64]),
    (101, F.FORMAT_YUV444P, D.DATA_TYPE_EXT_1N_BYTE, [101, 101, 101], [128, 128, 128]),
    (7, F.FORMAT_RGBP_SEPARATE, D.DATA_TYPE_EXT_1N_BYTE, [7, 7, 7], [64, 64, 64]),
    (100, F.FORMAT_BGRP_SEPARATE, D.DATA_TYPE_EXT_FLOAT32, [400, 400, 400], [448, 448, 448]),
    (101, F.FORMAT_NV16, D.DATA_TYPE_EXT_1N_BYTE, [101, 102], [128, 128]),
    (101, F.FORMAT_NV21, D.DATA_TYPE_EXT_1N_BYTE, [101, 102], [128, 128]),
    (101, F.FORMAT_NV61, D.DATA_TYPE_EXT_1N_BYTE, [101, 102], [128, 128]),
]


# Strides that differ between planes: only the planes each format's rule names decide.
MIXED_STRIDES = [
    # format, width, strides, check_align, check_contiguous_memory
    (F.FORMAT_RGBP_SEPARATE, 7, [7, 64, 64], 0, 1),
    (F.FORMAT_BGRP_SEPARATE, 64, [64, 128, 192], 1, 1),
    (F.FORMAT_BGRP_SEPARATE, 7, [64, 7, 7], 0, 0),
    (F.FORMAT_YUV444P, 7, [7, 64, 64], 0, 0),
    (F.FORMAT_YUV444P, 7, [7, 7, 64], 0, 0),
    (F.FORMAT_YUV422P, 101, [101, 51, 64], 0, 0),
    (F.FORMAT_YUV420P, 101, [128, 51, 51], 0, 0),
    (F.FORMAT_NV16, 101, [101, 128], 0, 0),
    (F.FORMAT_NV21, 101, [128, 102], 0, 0),
    (F.FORMAT_NV61, 64, [64, 64], 1, 1),
]


@pytest.mark.parametrize("fmt, w, strides, aligned, contiguous", MIXED_STRIDES)
def test_stride_checks_read_the_planes_of_the_format(handle, fmt, w, strides, aligned, contiguous):
    h = 2
    data = random_planes(fmt, w, h, D.DATA_TYPE_EXT_1N_BYTE)
    img = kova.TQImage(handle, padded(data, fmt, w, h, 1, strides), h, w, fmt, D.DATA_TYPE_EXT_1N_BYTE, strides)
    assert (img.check_align(), img.check_contiguous_memory()) == (aligned, contiguous)
    np.testing.assert_array_equal(img.asnumpy(), expected_array(data, fmt, w, h, D.DATA_TYPE_EXT_1N_BYTE))


@pytest.mark.parametrize("w, fmt, dtype, compact, aligned", STRIDE_EXAMPLES)
def test_padded_rows_come_back_without_padding(handle, w, fmt, dtype, compact, aligned):
    h = 3
    data = random_planes(fmt, w, h, dtype)
    img = kova.TQImage(handle, padded(data, fmt, w, h, ELEM[dtype], aligned), h, w, fmt, dtype, aligned)
    assert img.check_align() == 1
    assert img.check_contiguous_memory() == int(aligned == compact)
    np.testing.assert_array_equal(img.asnumpy(), expected_array(data, fmt, w, h, dtype))
    # asnumpy leaves the image's own layout as it was
    assert img.check_align() == 1

    assert img.unalign() == 0
    assert (img.check_contiguous_memory(), img.need_to_free()) == (1, True)
    np.testing.assert_array_equal(img.asnumpy(), expected_array(data, fmt, w, h, dtype))


@pytest.mark.parametrize("w, fmt, dtype, compact, aligned", STRIDE_EXAMPLES)
def test_align_relays_compact_rows(handle, w, fmt, dtype, compact, aligned):
    h = 3
    data = random_planes(fmt, w, h, dtype)
    img = kova.TQImage(handle, data, h, w, fmt, dtype, compact)
    assert img.check_contiguous_memory() == 1
    assert img.check_align() == int(compact == aligned)
    assert img.align() == 0
    assert img.check_align() == 1
    assert img.check_contiguous_memory() == int(aligned == compact)
    np.testing.assert_array_equal(img.asnumpy(), expected_array(data, fmt, w, h, dtype))


def test_gray_align_and_unalign_cycle(handle):
    data = bytes(range(100)) * 2
    img = kova.TQImage(handle, data, 2, 100, F.FORMAT_GRAY, strides=[100])
    assert (img.check_align(), img.check_contiguous_memory()) == (0, 1)
    assert img.unalign() == 0  # not aligned: nothing to do
    assert img.check_contiguous_memory() == 1
    assert img.align() == 0
    assert (img.check_align(), img.check_contiguous_memory(), img.need_to_free()) == (1, 0, True)
    assert img.align() == 0  # already aligned
    assert img.unalign() == 0
    assert (img.check_align(), img.check_contiguous_memory()) == (0, 1)
    np.testing.assert_array_equal(img.asnumpy()[0], np.frombuffer(data, np.uint8).reshape(2, 100))


@pytest.mark.parametrize("fmt", [F.FORMAT_NV24, F.FORMAT_ARGB_PACKED])
def test_formats_without_stride_rule_count_as_aligned_and_contiguous(handle, fmt):
    img = kova.TQImage(handle, 4, 10, fmt, D.DATA_TYPE_EXT_1N_BYTE)
    assert (img.check_align(), img.align(), img.check_contiguous_memory()) == (1, 0, 1)


def test_empty_image(handle):
    img = kova.TQImage()
    assert (img.width(), img.height(), img.format(), img.dtype()) == (0, 0, F.FORMAT_BGR_PLANAR,
                                                                    D.DATA_TYPE_EXT_1N_BYTE)
    assert (img.empty_check(), img.need_to_free(), img.get_device_id()) == (0, False, -1)
    assert img.get_pts_dts() == [0.0, 0.0]
    assert [img.check_align(), img.align(), img.unalign(), img.check_contiguous_memory()] == [-1] * 4
    with pytest.raises(kova.KovaTQImageError, match="^Empty TQImage$"):
        img.asnumpy()
    with pytest.raises(kova.KovaTQImageError, match=r"^TQImage asmat\(\) failed!$"):
        img.asmat()


def test_allocated_image(handle):
    img = kova.TQImage(handle, 1080, 1920, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_1N_BYTE)
    assert (img.height(), img.width(), img.need_to_free(), img.empty_check()) == (1080, 1920, True, 1)
    assert img.get_device_id() == handle.get_device_id()
    assert img.get_handle().get_device_id() == handle.get_device_id()
    with pytest.raises(TypeError):
        kova.TQImage(handle=handle, h=1080, w=1920, format=F.FORMAT_BGR_PLANAR, dtype=D.DATA_TYPE_EXT_1N_BYTE)


def test_buffer_form_by_keyword_with_offset(handle):
    data = bytes(range(24))
    img = kova.TQImage(handle=handle, buffer=data, h=2, w=4, format=F.FORMAT_GRAY, offset=16)
    assert img.dtype() == D.DATA_TYPE_EXT_1N_BYTE
    np.testing.assert_array_equal(img.asnumpy(), np.arange(16, 24, dtype=np.uint8).reshape(1, 2, 4))


def test_four_byte_data_type_is_refused_by_asnumpy(handle):
    img = kova.TQImage(handle, 2, 2, F.FORMAT_GRAY, D.DATA_TYPE_EXT_4N_BYTE)
    with pytest.raises(kova.KovaTQImageError, match="^Not Support$"):
        img.asnumpy()


@pytest.mark.parametrize(
    "data, h, w, kwargs, message",
    [
        (bytes(7), 2, 4, {}, "buffer is smaller than the image!"),
        (bytes(8), 2, 4, {"offset": 1}, "buffer is smaller than the image!"),
        (bytes(8), 2, 4, {"offset": 100}, "buffer is smaller than the image!"),
        (bytes(8), 0, 4, {}, "height or width is invalid!"),
        (bytes(8), 2, -1, {}, "height or width is invalid!"),
        (bytes(8), 2, 4, {"strides": [4, 4]}, "strides must have one entry per plane!"),
        (bytes(8), 2, 4, {"strides": [3]}, r"TQImage create\(\) failed!"),
    ],
)
def test_buffer_form_refusals(handle, data, h, w, kwargs, message):
    with pytest.raises(kova.KovaTQImageError, match=f"^{message}$"):
        kova.TQImage(handle, data, h, w, F.FORMAT_GRAY, **kwargs)


def test_buffer_form_refuses_non_contiguous_arrays(handle):
    arr = np.arange(64, dtype=np.uint8).reshape(8, 8)[:, ::2]
    with pytest.raises(ValueError, match="not C-contiguous"):
        kova.TQImage(handle, arr, 8, 4, F.FORMAT_GRAY)


def test_buffer_form_reads_numpy_arrays(handle):
    arr = np.arange(3 * 4 * 5, dtype=np.float32).reshape(3, 4, 5)
    img = kova.TQImage(handle, arr, 4, 5, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_FLOAT32)
    np.testing.assert_array_equal(img.asnumpy(), arr)


def test_descriptor_copy_keeps_its_image_alive(handle):
    img = kova.TQImage(handle, 3, 5, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE)
    desc = img.data()
    del img
    assert (desc.width(), desc.height(), desc.format()) == (5, 3, F.FORMAT_GRAY)


def test_image_over_another_images_descriptor_is_a_view(handle):
    data = bytes(range(15))
    img = kova.TQImage(handle, data, 3, 5, F.FORMAT_GRAY)
    view = kova.TQImage(img.data())
    assert view.need_to_free() is False
    np.testing.assert_array_equal(view.asnumpy(), img.asnumpy())
    del img  # the view keeps the owner alive, so nothing is released twice
    np.testing.assert_array_equal(view.asnumpy().ravel(), np.frombuffer(data, np.uint8))


def test_image_from_descriptor_refuses_other_objects():
    with pytest.raises(TypeError):
        kova.TQImage(5)


@pytest.mark.parametrize("fmt, shape", [(F.FORMAT_BGR_PACKED, (3, 4, 3)), (F.FORMAT_GRAY, (3, 4))])
def test_asmat_gives_an_8bit_host_picture(handle, fmt, shape):
    data = np.arange(int(np.prod(shape)), dtype=np.uint8)
    img = kova.TQImage(handle, data, 3, 4, fmt)
    mat = img.asmat()
    assert mat.dtype == np.uint8
    np.testing.assert_array_equal(mat, data.reshape(shape))


@pytest.mark.parametrize("failing", ["tq_image_alloc_contiguous_mem_heap_mask", "tqcv_width_align"])
def test_failed_align_leaves_the_image_unchanged(handle, emu_settings, failing):
    data = bytes(range(100)) * 2
    img = kova.TQImage(handle, data, 2, 100, F.FORMAT_GRAY)
    emu_settings.fail_next(failing)
    assert img.align() != 0
    assert (img.check_align(), img.check_contiguous_memory(), img.need_to_free()) == (0, 1, True)
    np.testing.assert_array_equal(img.asnumpy().ravel(), np.frombuffer(data, np.uint8))


@pytest.mark.parametrize("fmt, planes, to_bgr", [
    (F.FORMAT_BGR_PLANAR, 3, lambda p: p.transpose(1, 2, 0)),
    (F.FORMAT_RGB_PLANAR, 3, lambda p: p[::-1].transpose(1, 2, 0)),
    (F.FORMAT_GRAY, 1, lambda p: p[0]),
])
def test_asmat_is_the_packed_bgr_picture(handle, fmt, planes, to_bgr):
    pixels = np.random.default_rng(3).integers(0, 256, (planes, 37, 13), dtype=np.uint8)
    img = kova.TQImage(handle, pixels.tobytes(), 37, 13, fmt)
    np.testing.assert_array_equal(img.asmat(), to_bgr(pixels))
