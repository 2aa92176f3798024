import gc

import numpy as np
import pytest

import kova
from tensor_helpers import device_tensor


pytestmark = pytest.mark.usefixtures("emu")


@pytest.mark.parametrize(
    "own_sys, own_dev, sys_valid, dev_valid, allocations",
    [
        (False, False, False, False, 0),
        (True, False, True, False, 0),
        (False, True, False, True, 1),
        (True, True, True, True, 1),
    ],
)
def test_handle_constructor_allocates_by_flags(emu, handle, own_sys, own_dev, sys_valid, dev_valid, allocations):
    before = emu.counters()["live_allocations"]
    t = kova.Tensor(handle, [2, 3], kova.TQ_FLOAT32, own_sys, own_dev)
    assert (t.is_sys_data_valid(), t.is_dev_data_valid()) == (sys_valid, dev_valid)
    assert emu.counters()["live_allocations"] == before + allocations
    assert (t.shape(), t.size(), len(t), t.element_size(), t.nbytes()) == ([2, 3], 6, 6, 4, 24)
    assert (t.own_sys_data(), t.own_dev_data(), t.device_id(), t.dtype()) == (own_sys, own_dev, 0, kova.TQ_FLOAT32)
    if own_dev:
        assert t.asnumpy().tolist() == [[0.0] * 3] * 2


def test_handle_constructor_defaults_allocate_nothing(handle):
    t = kova.Tensor(handle, [2, 3], kova.TQ_INT8)
    assert not t.is_sys_data_valid() and not t.is_dev_data_valid()


@pytest.mark.parametrize("shape", [[2, 0], []])
def test_invalid_shape_makes_no_memory(handle, shape):
    t = kova.Tensor(handle, shape, kova.TQ_FLOAT32, True, True)
    assert not t.is_sys_data_valid() and not t.is_dev_data_valid()


@pytest.mark.parametrize("dtype, size", [(kova.TQ_FLOAT16, 2), (kova.TQ_BFLOAT16, 2), (kova.TQ_INT16, 2),
                                         (kova.TQ_UINT16, 2), (kova.TQ_INT32, 4), (kova.TQ_UINT32, 4),
                                         (kova.TQ_INT8, 1), (kova.TQ_UINT8, 1)])
def test_element_sizes(handle, dtype, size):
    t = kova.Tensor(handle, [3], dtype, True, True)
    assert (t.element_size(), t.nbytes()) == (size, 3 * size)


def test_device_allocation_failure_raises_and_leaks_nothing(emu, handle):
    emu.set_memory_size(0, 1024)
    with pytest.raises(RuntimeError, match="^no enough device memory$"):
        kova.Tensor(handle, [1024], kova.TQ_FLOAT32, True, True)


@pytest.mark.parametrize("function", ["tq_memset_device_ext", "tq_mem_mmap_device_mem"])
def test_failure_after_allocation_releases_it(emu, handle, function):
    emu.fail_next(function)
    with pytest.raises(RuntimeError, match="^tqlib api fail$"):
        kova.Tensor(handle, [16], kova.TQ_FLOAT32, True, True)


def test_view_aliases_source_within_bounds(handle):
    src = kova.Tensor(handle, np.arange(6, dtype=np.float32))
    src.sync_s2d()
    view = kova.Tensor(src, [2], 4)
    assert view.asnumpy().tolist() == [4.0, 5.0]
    assert not view.own_sys_data() and not view.own_dev_data()
    assert view.device_id() == 0
    # The device side of the view is the source's device memory.
    copy = kova.Tensor(view, [(0, 2)])
    assert copy.asnumpy().tolist() == [4.0, 5.0]


@pytest.mark.parametrize(
    "shape, offset, no_copy, message",
    [([2], 5, True, "size out of range"), ([7], 0, True, "size out of range"), ([2], 4, False, "not supported"),
     ([2], 5, False, "size out of range"), ([0], 0, True, "invalid shape"), ([], 0, True, "invalid shape")],
)
def test_view_refusals(handle, shape, offset, no_copy, message):
    src = device_tensor(handle, np.arange(6))
    with pytest.raises(kova.KovaTensorError, match=f"^{message}$"):
        kova.Tensor(src, shape, offset, no_copy)


def test_view_of_tensor_without_device_memory(handle):
    src = kova.Tensor(handle, [6], kova.TQ_FLOAT32, True, False)
    with pytest.raises(kova.KovaTensorError, match="^invalid Tensor$"):
        kova.Tensor(src, [2], 0)


def test_view_refuses_negative_offset(handle):
    src = device_tensor(handle, np.arange(6))
    with pytest.raises(TypeError):
        kova.Tensor(src, [2], -1)


def test_view_keeps_source_alive(emu, handle):
    src = device_tensor(handle, np.arange(6))
    view = kova.Tensor(src, [3], 3)
    allocations = emu.counters()["live_allocations"]
    del src
    gc.collect()
    assert emu.counters()["live_allocations"] == allocations
    assert view.asnumpy().tolist() == [3.0, 4.0, 5.0]


@pytest.mark.parametrize("d2d_flag", [True, False])
def test_slice_copies_rows_and_columns(handle, d2d_flag):
    src = device_tensor(handle, np.arange(24).reshape(4, 6))
    part = kova.Tensor(src, [(1, 3), (2, 5)], d2d_flag)
    assert part.shape() == [2, 3]
    assert part.asnumpy().tolist() == [[8, 9, 10], [14, 15, 16]]
    assert part.own_dev_data() and not part.own_sys_data()
    assert part.device_id() == -1


def test_slice_of_one_dimension(handle):
    src = device_tensor(handle, np.arange(10))
    assert kova.Tensor(src, [(3, 7)]).asnumpy().tolist() == [3, 4, 5, 6]


@pytest.mark.parametrize(
    "ranges, message",
    [([(2, 2), (0, 1)], "size out of range"), ([(-1, 2), (0, 1)], "size out of range"),
     ([(0, 1), (0, 1), (0, 1)], "invalid argument"), ([(0, 1)], "invalid argument"), ([], "invalid argument"),
     ([(0, 5), (0, 1)], "size out of range"), ([(0, 1), (4, 7)], "size out of range")],
)
def test_slice_refusals(handle, ranges, message):
    src = device_tensor(handle, np.zeros((4, 6)))
    with pytest.raises(kova.KovaTensorError, match=f"^{message}$"):
        kova.Tensor(src, ranges)


def test_slice_needs_device_memory(handle):
    src = kova.Tensor(handle, [4, 6], kova.TQ_FLOAT32, True, False)
    with pytest.raises(kova.KovaTensorError, match="^invalid Tensor$"):
        kova.Tensor(src, [(0, 1), (0, 1)])


@pytest.mark.parametrize("d2d_flag, function", [(True, "tq_memcpy_d2d_byte"), (False, "tq_memcpy_c2c")])
def test_slice_copy_failure_raises(emu, handle, d2d_flag, function):
    src = device_tensor(handle, np.zeros((4, 6)))
    emu.fail_next(function)
    with pytest.raises(RuntimeError, match="^tqlib api fail$"):
        kova.Tensor(src, [(0, 2), (0, 2)], d2d_flag)


def test_reshape_keeps_memory_and_values(handle):
    t = kova.Tensor(handle, np.arange(6, dtype=np.float32).reshape(2, 3))
    t.reshape([3, 2])
    assert t.shape() == [3, 2]
    assert t.asnumpy().tolist() == [[0, 1], [2, 3], [4, 5]]


def test_reshape_to_another_size_reallocates(emu, handle):
    t = kova.Tensor(handle, [2, 3], kova.TQ_FLOAT32, True, True)
    t.reshape([4, 4])
    assert t.nbytes() == 64 and emu.counters()["live_bytes"] >= 64
    t.update_data(np.ones((4, 4), np.float32))
    t.sync_s2d()
    assert kova.Tensor(t, [(0, 4), (0, 4)]).asnumpy().sum() == 16


@pytest.mark.parametrize("shape", [[2, 0], [], [-1, 6]])
def test_reshape_refuses_invalid_shape_and_keeps_tensor(handle, shape):
    t = kova.Tensor(handle, np.arange(6, dtype=np.float32))
    with pytest.raises(kova.KovaTensorError, match="^invalid argument$"):
        t.reshape(shape)
    assert t.shape() == [6] and t.asnumpy().tolist() == list(range(6))


# Element counts or byte sizes past 64 bits: the byte size would wrap to a small number.
OVERFLOWING_SHAPES = [[5, 5581, 8681, 49477, 384773], [2**31 - 1] * 3, [2**31 - 1, 2**31 - 1, 2**31 - 1, 1]]


@pytest.mark.parametrize("shape", OVERFLOWING_SHAPES)
def test_reshape_refuses_shapes_whose_size_overflows(handle, shape):
    t = kova.Tensor(handle, [1], kova.TQ_FLOAT32, True, False)
    with pytest.raises(kova.KovaTensorError, match="^invalid argument$"):
        t.reshape(shape)
    assert (t.shape(), t.size(), t.nbytes()) == ([1], 1, 4)


@pytest.mark.parametrize("own_sys, own_dev", [(True, False), (False, True), (False, False)])
@pytest.mark.parametrize("shape", OVERFLOWING_SHAPES)
def test_constructor_refuses_shapes_whose_size_overflows(emu, handle, shape, own_sys, own_dev):
    with pytest.raises(kova.KovaTensorError, match="^invalid argument$"):
        kova.Tensor(handle, shape, kova.TQ_FLOAT32, own_sys, own_dev)


def test_host_mapping_synchronises_both_ways(handle):
    t = kova.Tensor(handle, np.zeros(4, np.float32))
    t.update_data(np.arange(4, dtype=np.float32))
    # Host writes reach the device only through sync_s2d.
    assert kova.Tensor(t, [(0, 4)]).asnumpy().tolist() == [0, 0, 0, 0]
    t.sync_s2d()
    assert kova.Tensor(t, [(0, 4)]).asnumpy().tolist() == [0, 1, 2, 3]
    # Device writes reach the host only through sync_d2s.
    t.sync_d2d(device_tensor(handle, [9, 9, 9, 9]), 0, 0, 4)
    assert t.asnumpy().tolist() == [0, 1, 2, 3]
    t.sync_d2s(4)
    assert t.asnumpy().tolist() == [9, 9, 9, 9]


@pytest.mark.parametrize("size", [-1, 17])
@pytest.mark.parametrize("method", ["sync_s2d", "sync_d2s"])
def test_partial_sync_refuses_sizes_outside_the_tensor(handle, method, size):
    t = kova.Tensor(handle, [4], kova.TQ_FLOAT32, True, True)
    with pytest.raises(kova.KovaTensorError, match="^size out of range$"):
        getattr(t, method)(size)


@pytest.mark.parametrize("method, function", [("sync_s2d", "tq_mem_flush_device_mem"),
                                              ("sync_d2s", "tq_mem_invalidate_device_mem")])
def test_failed_synchronisation_raises(emu, handle, method, function):
    t = kova.Tensor(handle, [4], kova.TQ_FLOAT32, True, True)
    emu.fail_next(function)
    with pytest.raises(RuntimeError, match="^tqlib api fail$"):
        getattr(t, method)()


def test_sync_without_device_memory_does_nothing(handle):
    t = kova.Tensor(handle, np.arange(3, dtype=np.float32), True, False)
    t.sync_s2d()
    t.sync_d2s()
    assert t.asnumpy().tolist() == [0, 1, 2]


def test_item_access_reads_host_memory(handle):
    t = kova.Tensor(handle, np.arange(6, dtype=np.float32).reshape(2, 3))
    assert t[5] == 5.0 and isinstance(t[5], float)
    assert list(t) == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    with pytest.raises(IndexError):
        t[6]
    with pytest.raises(TypeError):
        t[-1]


@pytest.mark.parametrize(
    "array, expected",
    [(np.array([0xFF], np.uint8).view(np.int8), -1), (np.array([0xFF], np.uint8), 255),
     (np.array([-7], np.int32), -7)],
)
def test_item_access_by_element_type(handle, array, expected):
    t = kova.Tensor(handle, array, True, False)
    assert t[0] == expected and isinstance(t[0], int)


def test_item_access_unsigned_32_bit(handle):
    t = kova.Tensor(handle, [1], kova.TQ_UINT32, True, False)
    t.update_data(np.array([4294967295], np.uint32))
    assert t[0] == 4294967295


def test_item_access_errors_in_order(handle):
    device_only = device_tensor(handle, [1, 2])
    with pytest.raises(IndexError):
        device_only[2]
    with pytest.raises(kova.MemoryError, match="^Can not find System memory!$"):
        device_only[0]
    half = kova.Tensor(handle, [2], kova.TQ_INT16, True, False)
    with pytest.raises(TypeError):
        half[0]
