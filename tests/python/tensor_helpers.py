"""Small tensor makers shared by the tensor tests."""
import numpy as np

import kova


def host_tensor(handle, values, dtype=np.float32):
    """A host-only tensor holding `values`."""
    return kova.Tensor(handle, np.asarray(values, dtype), True, False)


def device_tensor(handle, values, dtype=np.float32):
    """A device-only tensor holding `values`."""
    return kova.Tensor(handle, np.asarray(values, dtype), False, True)
