"""Image formats, image data types, the descriptor class and padding attributes."""
import pytest

import kova

FORMATS = [
    ("FORMAT_YUV420P", 0), ("FORMAT_YUV422P", 1), ("FORMAT_YUV444P", 2), ("FORMAT_NV12", 3),
    ("FORMAT_NV21", 4), ("FORMAT_NV16", 5), ("FORMAT_NV61", 6), ("FORMAT_NV24", 7),
    ("FORMAT_RGB_PLANAR", 8), ("FORMAT_BGR_PLANAR", 9), ("FORMAT_RGB_PACKED", 10), ("FORMAT_BGR_PACKED", 11),
    ("FORMAT_RGBP_SEPARATE", 12), ("FORMAT_BGRP_SEPARATE", 13), ("FORMAT_GRAY", 14), ("FORMAT_COMPRESSED", 15),
    ("FORMAT_ARGB_PACKED", 17), ("FORMAT_ABGR_PACKED", 18),
]
IMG_DTYPES = [
    ("DATA_TYPE_EXT_FLOAT32", 0), ("DATA_TYPE_EXT_1N_BYTE", 1), ("DATA_TYPE_EXT_1N_BYTE_SIGNED", 3),
    ("DATA_TYPE_EXT_4N_BYTE", 2), ("DATA_TYPE_EXT_4N_BYTE_SIGNED", 4),
]


@pytest.mark.parametrize("enum, members", [("Format", FORMATS), ("ImgDtype", IMG_DTYPES)])
def test_enumeration_members_in_registration_order(enum, members):
    cls = getattr(kova, enum)
    assert [(name, int(value)) for name, value in cls.__members__.items()] == members
    for name, value in members:
        assert getattr(kova, name) is getattr(cls, name)


def test_format_has_no_member_16():
    assert 16 not in [int(v) for v in kova.Format.__members__.values()]


def test_descriptor_class_has_no_constructor():
    with pytest.raises(TypeError):
        kova.tq_image()


def test_descriptor_of_default_image():
    desc = kova.TQImage().data()
    assert (desc.width(), desc.height()) == (0, 0)
    assert desc.format() == kova.FORMAT_BGR_PLANAR
    assert desc.dtype() == kova.DATA_TYPE_EXT_1N_BYTE


@pytest.mark.parametrize("args", [(), (0, 0, 640, 640, 300, 114, 114), (1, 2, 3, 4, 2**32 - 1, 0, 0)])
def test_padding_constructors(args):
    pad = kova.PaddingAtrr(*args)
    for setter in ("set_stx", "set_sty", "set_w", "set_h", "set_r", "set_g", "set_b"):
        assert getattr(pad, setter)(300) is None


@pytest.mark.parametrize("bad", [-1, 2**32])
def test_padding_refuses_values_outside_32_bit_unsigned(bad):
    with pytest.raises(TypeError):
        kova.PaddingAtrr().set_r(bad)
    with pytest.raises(TypeError):
        kova.PaddingAtrr(0, 0, 640, 640, bad, 0, 0)
