import numpy as np
import pytest

import kova


pytestmark = pytest.mark.usefixtures("emu")


@pytest.mark.parametrize(
    "data, dtype",
    [
        (np.arange(6, dtype=np.float32), kova.TQ_FLOAT32),
        (np.arange(6, dtype=np.float64), kova.TQ_FLOAT32),
        (np.arange(6, dtype=np.int64), kova.TQ_FLOAT32),
        ([[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]], kova.TQ_FLOAT32),
        (np.arange(6, dtype=np.int8), kova.TQ_INT8),
        (np.arange(6, dtype=np.uint8), kova.TQ_UINT8),
        (np.arange(6, dtype=np.int32), kova.TQ_INT32),
    ],
)
def test_constructor_picks_element_type(handle, data, dtype):
    t = kova.Tensor(handle, data)
    assert t.dtype() == dtype
    assert t.asnumpy().ravel().tolist() == list(range(6))
    assert t.own_sys_data() and t.own_dev_data()


def test_constructor_takes_shape_and_copies(handle):
    data = np.arange(6, dtype=np.float32).reshape(2, 3)
    t = kova.Tensor(handle, data)
    data[0, 0] = 42
    assert (t.shape(), t.nbytes()) == ([2, 3], 24)
    assert t.asnumpy().tolist() == [[0, 1, 2], [3, 4, 5]]


def test_fortran_ordered_array_gives_c_order_values(handle):
    data = np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3))
    assert kova.Tensor(handle, data).asnumpy().tolist() == [[0, 1, 2], [3, 4, 5]]


def test_zero_dimensional_array_refused(handle):
    with pytest.raises(kova.KovaTensorError, match="^invalid argument$"):
        kova.Tensor(handle, np.array(1.0, np.float32))


@pytest.mark.parametrize("own_sys, own_dev", [(True, False), (False, True), (True, True)])
def test_constructor_with_flags_keeps_values(handle, own_sys, own_dev):
    t = kova.Tensor(handle, np.array([1, -2, 3], np.int8), own_sys, own_dev)
    assert (t.is_sys_data_valid(), t.is_dev_data_valid()) == (own_sys, own_dev)
    assert t.asnumpy().tolist() == [1, -2, 3]


def test_constructor_without_memory_keeps_no_values(handle):
    t = kova.Tensor(handle, np.arange(3, dtype=np.float32), False, False)
    with pytest.raises(kova.KovaTensorError, match="^invalid Tensor$"):
        t.asnumpy()


def test_constructor_copy_failure_raises(emu, handle):
    emu.fail_next("tq_memcpy_s2d_partial")
    with pytest.raises(RuntimeError, match="^tqlib api fail$"):
        kova.Tensor(handle, np.arange(3, dtype=np.float32), False, True)


def test_constructor_allocation_failure(emu, handle):
    emu.set_memory_size(0, 64)
    with pytest.raises(RuntimeError, match="^tqlib api fail$"):
        kova.Tensor(handle, np.zeros(64, np.float32))


@pytest.mark.parametrize(
    "dtype, array_dtype",
    [(kova.TQ_FLOAT32, np.float32), (kova.TQ_INT8, np.int8), (kova.TQ_UINT8, np.uint8), (kova.TQ_INT32, np.int32),
     (kova.TQ_UINT32, np.uint32), (kova.TQ_INT16, np.int16), (kova.TQ_UINT16, np.uint16),
     (kova.TQ_FLOAT16, np.uint16), (kova.TQ_BFLOAT16, np.uint16)],
)
def test_update_data_and_asnumpy_per_element_type(handle, dtype, array_dtype):
    t = kova.Tensor(handle, [2, 3], dtype, True, True)
    values = np.arange(6, dtype=array_dtype).reshape(2, 3)
    t.update_data(values)
    out = t.asnumpy()
    assert out.dtype == array_dtype
    assert np.array_equal(out, values)


def test_update_data_into_device_only_tensor(handle):
    t = kova.Tensor(handle, [3], kova.TQ_INT32, False, True)
    t.update_data(np.array([7, 8, 9], np.int32))
    assert t.asnumpy().tolist() == [7, 8, 9]


def test_update_data_reads_strided_arrays_in_c_order(handle):
    t = kova.Tensor(handle, [3, 2], kova.TQ_FLOAT32, True, False)
    t.update_data(np.arange(6, dtype=np.float32).reshape(2, 3).T)
    assert t.asnumpy().tolist() == [[0, 3], [1, 4], [2, 5]]


def test_update_data_shape_mismatch(handle, capfd):
    t = kova.Tensor(handle, [2, 3], kova.TQ_FLOAT32, True, False)
    with pytest.raises(kova.KovaTensorError, match="^invalid argument$"):
        t.update_data(np.zeros((3, 2), np.float32))
    assert "Invalid tensor shape [2,3] vs. [3,2]!" in capfd.readouterr().out
    with pytest.raises(kova.KovaTensorError, match="^invalid argument$"):
        t.update_data(np.zeros(6, np.float32))
    assert "Invalid tensor shape dims 2 vs. 1!" in capfd.readouterr().out


def test_update_data_dtype_mismatch(handle):
    t = kova.Tensor(handle, [2], kova.TQ_INT32, True, False)
    with pytest.raises(kova.KovaTensorError, match="^Wrong dtype of input array!$"):
        t.update_data(np.zeros(2, np.float32))


def test_update_data_without_memory(handle):
    t = kova.Tensor(handle, [2], kova.TQ_FLOAT32)
    with pytest.raises(kova.KovaTensorError, match="^invalid Tensor$"):
        t.update_data(np.zeros(2, np.float32))


def test_update_data_copy_failure_raises(emu, handle):
    t = kova.Tensor(handle, [2], kova.TQ_FLOAT32, False, True)
    emu.fail_next("tq_memcpy_s2d_partial")
    with pytest.raises(RuntimeError, match="^tqlib api fail$"):
        t.update_data(np.zeros(2, np.float32))


def test_asnumpy_of_half_types_returns_bit_patterns(handle):
    for dtype, pattern in [(kova.TQ_FLOAT16, 0x3C00), (kova.TQ_BFLOAT16, 0x3F80)]:
        t = kova.Tensor(handle, [2], dtype, True, False)
        t.ones()
        out = t.asnumpy()
        assert out.dtype == np.uint16 and out.tolist() == [pattern, pattern]


def test_asnumpy_in_another_shape(handle):
    t = kova.Tensor(handle, np.arange(6, dtype=np.float32).reshape(2, 3))
    assert t.asnumpy([3, 2]).tolist() == [[0, 1], [2, 3], [4, 5]]
    assert t.asnumpy([2]).tolist() == [0, 1]
    with pytest.raises(kova.KovaTensorError, match="^size out of range$"):
        t.asnumpy([4, 4])


def test_asnumpy_returns_a_copy(handle):
    t = kova.Tensor(handle, np.zeros(2, np.float32))
    out = t.asnumpy()
    out[0] = 5
    assert t.asnumpy().tolist() == [0, 0]


def test_asnumpy_device_copy_failure_raises(emu, handle):
    t = kova.Tensor(handle, np.zeros(2, np.float32), False, True)
    emu.fail_next("tq_memcpy_d2s_partial")
    with pytest.raises(RuntimeError, match="^tqlib api fail$"):
        t.asnumpy()


def test_asnumpy_without_memory(handle, capfd):
    t = kova.Tensor(handle, [2], kova.TQ_FLOAT32)
    with pytest.raises(kova.KovaTensorError, match="^invalid Tensor$"):
        t.asnumpy()
    assert "asnumpy: sys_data=null and dev_data is null!" in capfd.readouterr().out


def test_pysys_data_gives_host_address(handle):
    assert kova.Tensor(handle, [2], kova.TQ_FLOAT32, False, True).pysys_data().tolist() == [0]
    address = kova.Tensor(handle, [2], kova.TQ_FLOAT32, True, False).pysys_data()
    assert address.dtype == np.int64 and address.shape == (1,) and address[0] != 0


def test_empty_array_gives_tensor_without_memory(handle):
    t = kova.Tensor(handle, np.zeros((2, 0), np.float32))
    assert t.shape() == [2, 0] and t.size() == 0
    assert not t.is_sys_data_valid() and not t.is_dev_data_valid()
