"""Module functions argmax and argmin over a tensor's host data."""
import numpy as np
import pytest

import kova
from lock_probe import ticks_during
from tensor_helpers import device_tensor, host_tensor

pytestmark = pytest.mark.usefixtures("emu")


@pytest.mark.parametrize("values, dtype, first_max, first_min", [
    ([1, 3, 3, 2], np.float32, 1, 0),
    ([2, 1, 1], np.float32, 0, 1),
    ([200, 100], np.uint8, 0, 1),
    ([-56, 100], np.int8, 1, 0),
    ([7, -3, 7, -3], np.int32, 0, 1),
    ([np.nan, 5, 1], np.float32, 0, 0),   # a NaN in front is never replaced
    ([1, np.nan, 5], np.float32, 2, 0),   # nor does a NaN replace a number
])
def test_first_extreme_by_element_type(handle, values, dtype, first_max, first_min):
    t = host_tensor(handle, np.array(values).astype(dtype), dtype)
    assert (kova.argmax(t), kova.argmin(t)) == (first_max, first_min)


def test_index_is_into_the_flattened_data(handle):
    t = kova.Tensor(handle, np.arange(24, dtype=np.float32).reshape(2, 3, 4)[:, ::-1].copy())
    assert (kova.argmax(t), kova.argmin(t)) == (15, 8)


def test_unsupported_type_and_missing_host_data_are_refused(handle):
    with pytest.raises(kova.NotSupport, match="Data Type not support!"):
        kova.argmax(kova.Tensor(handle, [4], kova.Dtype.TQ_FLOAT16, True, False))
    with pytest.raises(kova.MemoryError, match="Data is not on the system!"):
        kova.argmin(device_tensor(handle, [1.0, 2.0]))


def test_argmax_runs_without_the_interpreter_lock(handle):
    t = host_tensor(handle, np.random.default_rng(0).standard_normal(10_000_000).astype(np.float32))
    assert ticks_during(lambda: kova.argmax(t)) > 0
