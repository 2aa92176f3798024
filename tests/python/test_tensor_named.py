import gc

import numpy as np
import pytest

import kova


pytestmark = pytest.mark.usefixtures("emu")


@pytest.mark.parametrize("data, dtype", [(np.arange(4, dtype=np.float64), kova.TQ_FLOAT32),
                                         (np.arange(4, dtype=np.int8), kova.TQ_INT8),
                                         (np.arange(4, dtype=np.uint8), kova.TQ_UINT8),
                                         (np.arange(4, dtype=np.int32), kova.TQ_INT32)])
def test_create_keeps_values_in_device_memory(handle, data, dtype):
    record = kova.CreateTensorPTRWithName("x", handle, data.reshape(2, 2))
    assert record.get_name() == "x"
    copy = record.get_data()
    assert copy.dtype() == dtype and copy.shape() == [2, 2]
    assert copy.asnumpy().ravel().tolist() == [0, 1, 2, 3]
    assert copy.is_dev_data_valid() and not copy.is_sys_data_valid()
    with pytest.raises(kova.MemoryError, match="^Can not find System memory!$"):
        copy[0]
    kova.ReleaseTensorPtr(record)


def test_copy_is_independent_of_the_record(emu, handle):
    record = kova.CreateTensorPTRWithName("y", handle, np.ones(3, np.float32), own_sys_data=True)
    copy = record.get_data()
    copy.update_data(np.zeros(3, np.float32))
    del copy
    gc.collect()
    assert record.get_data().asnumpy().tolist() == [1, 1, 1]
    kova.ReleaseTensorPtr(record)


def test_release_frees_the_tensor_once(emu, handle):
    before = emu.counters()["live_allocations"]
    record = kova.CreateTensorPTRWithName("z", handle, np.ones(3, np.float32))
    assert emu.counters()["live_allocations"] == before + 1
    kova.ReleaseTensorPtr(record)
    assert emu.counters()["live_allocations"] == before
    kova.ReleaseTensorPtr(record)
    assert record.get_name() == "z"
    with pytest.raises(kova.KovaTensorError, match="^invalid Tensor$"):
        record.get_data()


def test_failed_construction_makes_no_record(handle):
    with pytest.raises(kova.KovaTensorError, match="^invalid argument$"):
        kova.CreateTensorPTRWithName("n", handle, np.array(1, np.float32))


def test_records_cannot_be_constructed():
    with pytest.raises(TypeError):
        kova.TensorPTRWithName()
