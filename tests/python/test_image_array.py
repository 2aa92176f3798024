"""Image batches: slots, item assignment, copy_from, attach_from and ownership."""
import numpy as np
import pytest

import kova

F = kova.Format
D = kova.ImgDtype


# Every test gives back all the device memory it used.
pytestmark = pytest.mark.usefixtures("no_device_leaks")


SIZES = [2, 3, 4, 8, 16, 32, 64, 128, 256]


def gray(handle, value, h=3, w=5):
    return kova.TQImage(handle, bytes([value]) * (h * w), h, w, F.FORMAT_GRAY)


def slot_pixels(array, i):
    """The pixels of slot i, read through a view of the slot."""
    return kova.TQImage(array[i]).asnumpy()


@pytest.mark.parametrize("n", SIZES)
def test_classes_exist_for_every_python_size(n):
    array = getattr(kova, f"TQImageArray{n}D")()
    assert len(array) == n
    assert array.check_need_free() is False
    assert array.get_device_id() == -1
    first = array[0]
    assert (first.width(), first.height(), first.format(), first.dtype()) == (0, 0, F.FORMAT_BGR_PLANAR,
                                                                            D.DATA_TYPE_EXT_1N_BYTE)


@pytest.mark.parametrize("n", [1, 6])
def test_no_class_for_sizes_without_python_use(n):
    assert not hasattr(kova, f"TQImageArray{n}D")


def test_item_access_returns_the_slot_itself_and_keeps_the_array_alive(handle):
    array = kova.TQImageArray4D()
    with pytest.raises(IndexError):
        array[4]
    with pytest.raises(TypeError):
        array[-1]
    slot = array[2]
    assert array[2] is slot
    assert len(list(array)) == 4
    del array
    assert slot.width() == 0
    owner = kova.TQImageArray4D()
    slot = owner[1]
    owner[1] = gray(handle, 7).data()
    assert (slot.width(), slot.height()) == (5, 3)


def test_assignment_creates_all_slots_in_one_block(handle):
    array = kova.TQImageArray4D()
    array[2] = gray(handle, 9).data()
    assert array.check_need_free() is True
    assert array.get_device_id() == handle.get_device_id()
    for i in range(4):
        assert (array[i].width(), array[i].height(), array[i].format()) == (5, 3, F.FORMAT_GRAY)
    assert (slot_pixels(array, 2) == 9).all()
    array[0] = gray(handle, 4).data()  # owning path
    assert (slot_pixels(array, 0) == 4).all()
    assert (slot_pixels(array, 2) == 9).all()


def test_assignment_refuses_another_geometry(handle, capfd):
    array = kova.TQImageArray4D(handle, 3, 5, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE)
    with pytest.raises(ValueError, match="^$"):
        array[1] = gray(handle, 1, w=6).data()
    out = capfd.readouterr().out.splitlines()
    assert out[-3:] == [
        "ERROR:__setitem__:  requires src image's format is same as dst",
        "src(w=6,h=3, format=FORMAT_GRAY, dtype=DATA_TYPE_EXT_1N_BYTE",
        "dst(w=5,h=3, format=FORMAT_GRAY, dtype=DATA_TYPE_EXT_1N_BYTE",
    ]
    with pytest.raises(ValueError):
        array[1] = kova.TQImage(handle, 3, 5, F.FORMAT_RGB_PLANAR, D.DATA_TYPE_EXT_1N_BYTE).data()
    assert array.check_need_free() is True


def test_assignment_refusals_leave_the_array_unchanged(handle):
    array = kova.TQImageArray2D()
    with pytest.raises(RuntimeError, match="^$"):
        array[0] = None
    with pytest.raises(ValueError, match="^$"):
        array[0] = kova.TQImage().data()  # no device
    with pytest.raises(IndexError):
        array[2] = gray(handle, 1).data()
    assert array.check_need_free() is False and array[0].width() == 0


def test_claiming_a_block_that_was_never_allocated_frees_nothing(handle):
    array = kova.TQImageArray2D()
    array.set_need_free(True)
    with pytest.raises(ValueError):
        array[0] = gray(handle, 1).data()
    array.set_need_free(False)
    array[0] = gray(handle, 2).data()
    assert (slot_pixels(array, 0) == 2).all()


def test_dropping_the_claim_gets_a_new_block_on_next_assignment(handle):
    array = kova.TQImageArray2D(handle, 3, 5, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE)
    array.set_need_free(False)
    array[1] = gray(handle, 3, w=8).data()  # creating path: any geometry
    assert array.check_need_free() is True
    assert array[0].width() == 8
    assert (slot_pixels(array, 1) == 3).all()


def test_copy_from_fills_slots(handle):
    array = kova.TQImageArray3D()
    assert array.copy_from(1, gray(handle, 5)) == 0
    assert array.check_need_free() is True
    assert array.copy_from(0, gray(handle, 6)) == 0
    assert (slot_pixels(array, 0) == 6).all() and (slot_pixels(array, 1) == 5).all()


def test_copy_from_refuses_bad_index_and_other_geometry(handle):
    array = kova.TQImageArray3D()
    assert array.copy_from(0, gray(handle, 5)) == 0
    with pytest.raises(IndexError):
        array.copy_from(3, gray(handle, 5))
    with pytest.raises(IndexError):
        array.copy_from(-1, gray(handle, 5))
    assert array.copy_from(2, gray(handle, 5, w=9)) != 0
    assert array[2].width() == 5


def test_attach_from_uses_the_images_memory(handle):
    image = gray(handle, 8)
    array = kova.TQImageArray2D(handle, 3, 5, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE)
    assert array.attach_from(1, image) == 0
    assert array.check_need_free() is False
    assert (slot_pixels(array, 1) == 8).all()
    del image  # the array keeps the attached image alive
    assert (slot_pixels(array, 1) == 8).all()
    assert array.attach_from(0, gray(handle, 1, h=4)) != 0
    with pytest.raises(IndexError):
        array.attach_from(2, gray(handle, 1))


def test_copy_from_after_attach_moves_to_an_own_block(handle):
    image = gray(handle, 8)
    array = kova.TQImageArray2D()
    assert array.attach_from(0, image) == 0
    assert array.copy_from(1, gray(handle, 2)) == 0
    assert array.check_need_free() is True
    assert (slot_pixels(array, 1) == 2).all()
    assert (image.asnumpy() == 8).all()


def test_create_replaces_the_block(handle):
    array = kova.TQImageArray8D()
    array.create(handle, 4, 6, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_FLOAT32)
    assert array.check_need_free() is True
    assert (array[7].width(), array[7].height(), array[7].dtype()) == (6, 4, D.DATA_TYPE_EXT_FLOAT32)
    array.create(handle, 2, 2, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE)
    assert array[0].format() == F.FORMAT_GRAY


def test_failed_block_allocation_leaves_nothing_behind(handle, emu_settings):
    array = kova.TQImageArray4D()
    emu_settings.fail_next("tq_image_alloc_contiguous_mem")
    with pytest.raises(ValueError, match="^$"):
        array[0] = gray(handle, 1).data()
    assert array.check_need_free() is False
    assert array[0].width() == 5 and array.get_device_id() == -1
    array[0] = gray(handle, 2).data()
    assert (slot_pixels(array, 0) == 2).all()


def test_copy_from_reports_a_failed_allocation(handle, emu_settings):
    array, image = kova.TQImageArray2D(), gray(handle, 1)
    emu_settings.fail_next("tq_image_alloc_contiguous_mem_heap_mask")
    assert array.copy_from(0, image) != 0
    assert array.check_need_free() is False


def patterned(handle, seed, h=3, w=5):
    """A gray image whose pixels differ from slot to slot and within the image."""
    pixels = np.random.default_rng(seed).integers(0, 256, h * w, dtype=np.uint8)
    return kova.TQImage(handle, pixels.tobytes(), h, w, F.FORMAT_GRAY)


def made_slots(array):
    """Indices of the slots that are created (on a device)."""
    return [i for i in range(len(array)) if kova.TQImage(array[i]).get_device_id() != -1]


@pytest.mark.parametrize("fill", ["copy_from", "attach_from"])
@pytest.mark.parametrize("failing", [1, 2, 3, 4])
def test_failed_slot_creation_leaves_no_slot_and_the_next_call_makes_all(handle, emu_settings, fill, failing):
    sources = [patterned(handle, seed) for seed in range(4)]
    array = kova.TQImageArray4D()
    live = emu_settings.counters()["live_allocations"]
    emu_settings.fail_at("tq_image_create", failing)
    assert getattr(array, fill)(1, sources[1]) == 7
    assert made_slots(array) == []
    assert array.check_need_free() is False
    assert emu_settings.counters()["live_allocations"] == live
    for i, source in enumerate(sources):
        assert getattr(array, fill)(i, source) == 0
    assert made_slots(array) == [0, 1, 2, 3]
    for i, source in enumerate(sources):
        np.testing.assert_array_equal(slot_pixels(array, i), source.asnumpy())


@pytest.mark.parametrize("failing", [1, 2, 3, 4])
def test_failed_slot_creation_in_item_assignment_leaves_no_slot(handle, emu_settings, failing):
    source = patterned(handle, 7)
    array = kova.TQImageArray4D()
    emu_settings.fail_at("tq_image_create", failing)
    with pytest.raises(ValueError, match="^$"):
        array[2] = source.data()
    assert made_slots(array) == []
    array[2] = source.data()
    assert made_slots(array) == [0, 1, 2, 3]
    np.testing.assert_array_equal(slot_pixels(array, 2), source.asnumpy())


@pytest.mark.parametrize("failing", [1, 2, 3, 4])
def test_batch_output_whose_remaking_failed_is_made_anew(handle, emu_settings, failing):
    """A batch operation re-sizes its output: a failed slot creation there leaves an empty output,
    which the next call makes whole again with its own block."""
    tqcv = kova.Tqcv(handle)
    nearest = kova.tqcv_resize_algorithm.TQCV_INTER_NEAREST
    inputs = kova.TQImageArray4D()
    for i in range(4):
        bgr = np.random.default_rng(i).integers(0, 256, (3, 8, 8), dtype=np.uint8)
        assert inputs.copy_from(i, kova.TQImage(handle, bgr.tobytes(), 8, 8, F.FORMAT_BGR_PLANAR)) == 0
    output = kova.TQImageArray4D(handle, 4, 4, F.FORMAT_BGR_PLANAR, D.DATA_TYPE_EXT_1N_BYTE)
    emu_settings.fail_at("tq_image_create", failing)
    with pytest.raises(RuntimeError, match="^device memory not enough$"):
        tqcv.vpp_resize(inputs, output, 6, 6, nearest)
    assert made_slots(output) == []
    assert tqcv.vpp_resize(inputs, output, 6, 6, nearest) == 0
    assert output.check_need_free() is True
    expected = tqcv.vpp_resize(inputs, 6, 6, nearest)
    for i in range(4):
        np.testing.assert_array_equal(slot_pixels(output, i), slot_pixels(expected, i))
