"""ctypes access to the emulated device library and network runtime, for the runtime's tests and benchmark."""
import ctypes
import pathlib

import numpy as np

TQ_FLOAT32, TQ_FLOAT16, TQ_INT8, TQ_UINT8, TQ_INT16, TQ_UINT16, TQ_INT32, TQ_UINT32, TQ_BFLOAT16 = range(9)
NUMPY_TYPES = {TQ_FLOAT32: np.float32, TQ_FLOAT16: np.float16, TQ_INT8: np.int8, TQ_UINT8: np.uint8,
               TQ_INT16: np.int16, TQ_UINT16: np.uint16, TQ_INT32: np.int32, TQ_UINT32: np.uint32,
               TQ_BFLOAT16: np.uint16}
TYPE_CODES = {"float32": TQ_FLOAT32, "float16": TQ_FLOAT16, "int8": TQ_INT8, "uint8": TQ_UINT8, "int16": TQ_INT16,
              "uint16": TQ_UINT16, "int32": TQ_INT32, "uint32": TQ_UINT32, "bfloat16": TQ_BFLOAT16}


class TensorShape(ctypes.Structure):
    _fields_ = [("dim_count", ctypes.c_int), ("dims", ctypes.c_int * 8)]


class _DeviceMem(ctypes.Structure):
    _fields_ = [("device_addr", ctypes.c_ulonglong), ("reserved", ctypes.c_uint), ("dmabuf_fd", ctypes.c_int)]


class _SystemMem(ctypes.Structure):
    _fields_ = [("system_addr", ctypes.c_void_p), ("reserved0", ctypes.c_uint), ("reserved1", ctypes.c_int)]


class _MemUnion(ctypes.Union):
    _fields_ = [("device", _DeviceMem), ("system", _SystemMem)]


class MemDesc(ctypes.Structure):
    _fields_ = [("u", _MemUnion), ("flags", ctypes.c_uint), ("size", ctypes.c_uint)]


class Tensor(ctypes.Structure):
    _fields_ = [("dtype", ctypes.c_int), ("shape", TensorShape), ("device_mem", MemDesc), ("store_mode", ctypes.c_int)]

    def dims(self):
        return tuple(self.shape.dims[:self.shape.dim_count])


class NetworkStage(ctypes.Structure):
    _fields_ = [("input_shapes", ctypes.POINTER(TensorShape)), ("output_shapes", ctypes.POINTER(TensorShape))]


class NetworkInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("dynamic", ctypes.c_bool), ("input_count", ctypes.c_int),
                ("input_names", ctypes.POINTER(ctypes.c_char_p)), ("input_types", ctypes.POINTER(ctypes.c_int)),
                ("input_scales", ctypes.POINTER(ctypes.c_float)), ("output_count", ctypes.c_int),
                ("output_names", ctypes.POINTER(ctypes.c_char_p)), ("output_types", ctypes.POINTER(ctypes.c_int)),
                ("output_scales", ctypes.POINTER(ctypes.c_float)), ("stage_count", ctypes.c_int),
                ("stages", ctypes.POINTER(NetworkStage))]


def shape_of(dims):
    shape = TensorShape()
    shape.dim_count = len(dims)
    for i, d in enumerate(dims):
        shape.dims[i] = d
    return shape


def _library(name):
    """The platform library that kova uses: the one already loaded, else the one beside the module."""
    import kova

    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if path.endswith("/" + name):
                return ctypes.CDLL(path)
    here = pathlib.Path(kova.__file__).resolve().parent
    for candidate in (here / "platform" / name, here / "kova.libs" / name):
        if candidate.exists():
            return ctypes.CDLL(str(candidate))
    raise RuntimeError(f"{name} not found beside {kova.__file__}")


def _declare(lib, name, restype, *argtypes):
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)


class Platform:
    """The two libraries with their signatures declared."""

    def __init__(self):
        self.tqlib = _library("libtqlib.so")
        self.tqrt = _library("libtqrt.so")
        self.libc = ctypes.CDLL(None)
        vp, c_int, c_bool, c_char_p = ctypes.c_void_p, ctypes.c_int, ctypes.c_bool, ctypes.c_char_p
        tensors = ctypes.POINTER(Tensor)
        _declare(self.tqlib, "tq_dev_request", c_int, ctypes.POINTER(vp), c_int)
        _declare(self.tqlib, "tq_dev_free", None, vp)
        _declare(self.tqlib, "tq_malloc_device_byte_heap_mask", c_int, vp, ctypes.POINTER(MemDesc), c_int, ctypes.c_uint)
        _declare(self.tqlib, "tq_free_device", None, vp, MemDesc)
        _declare(self.tqlib, "tq_memcpy_s2d_partial", c_int, vp, MemDesc, vp, ctypes.c_uint)
        _declare(self.tqlib, "tq_memcpy_d2s_partial", c_int, vp, vp, MemDesc, ctypes.c_uint)
        _declare(self.tqrt, "tqrt_create", vp, vp)
        _declare(self.tqrt, "tqrt_destroy", None, vp)
        _declare(self.tqrt, "tqrt_load_tqmodel", c_bool, vp, c_char_p)
        _declare(self.tqrt, "tqrt_load_tqmodel_data", c_bool, vp, c_char_p, ctypes.c_size_t)
        _declare(self.tqrt, "tqrt_last_load_error", c_char_p)
        _declare(self.tqrt, "tqrt_get_network_number", c_int, vp)
        _declare(self.tqrt, "tqrt_get_network_names", None, vp, ctypes.POINTER(ctypes.POINTER(c_char_p)))
        _declare(self.tqrt, "tqrt_get_network_info", ctypes.POINTER(NetworkInfo), vp, c_char_p)
        _declare(self.tqrt, "tqrt_tensor", c_bool, ctypes.POINTER(Tensor), vp, c_int, TensorShape)
        _declare(self.tqrt, "tqrt_tensor_bytesize", ctypes.c_uint64, ctypes.POINTER(Tensor))
        _declare(self.tqrt, "tqrt_launch_tensor_ex", c_bool, vp, c_char_p, tensors, c_int, tensors, c_int, c_bool, c_bool)
        _declare(self.tqrt, "tqrt_launch_tensor", c_bool, vp, c_char_p, tensors, c_int, tensors, c_int)
        _declare(self.libc, "free", None, vp)


class Device:
    """One opened context on a device."""

    def __init__(self, platform, devid=0):
        self.platform = platform
        self.handle = ctypes.c_void_p()
        status = platform.tqlib.tq_dev_request(ctypes.byref(self.handle), devid)
        if status != 0:
            raise RuntimeError(f"tq_dev_request({devid}) failed with {status}")

    def close(self):
        if self.handle:
            self.platform.tqlib.tq_dev_free(self.handle)
            self.handle = ctypes.c_void_p()

    def upload(self, tensor, array):
        data = np.ascontiguousarray(array)
        assert self.platform.tqlib.tq_memcpy_s2d_partial(self.handle, tensor.device_mem, data.ctypes.data,
                                                         data.nbytes) == 0

    def download(self, tensor, dims=None, dtype=None):
        dims = tensor.dims() if dims is None else dims
        out = np.empty(dims, NUMPY_TYPES[tensor.dtype] if dtype is None else dtype)
        assert self.platform.tqlib.tq_memcpy_d2s_partial(self.handle, out.ctypes.data, tensor.device_mem,
                                                         out.nbytes) == 0
        return out

    def free(self, tensor):
        self.platform.tqlib.tq_free_device(self.handle, tensor.device_mem)


class Runtime:
    """A runtime instance on a device, with the tensors it allocated (freed on close)."""

    def __init__(self, device):
        self.device = device
        self.lib = device.platform.tqrt
        self.ptr = self.lib.tqrt_create(device.handle)
        assert self.ptr, "tqrt_create failed"
        self._allocated = []

    def close(self):
        for tensor in self._allocated:
            self.device.free(tensor)
        self._allocated = []
        if self.ptr:
            self.lib.tqrt_destroy(self.ptr)
            self.ptr = None

    def load(self, data):
        return self.lib.tqrt_load_tqmodel_data(self.ptr, data, len(data))

    def last_load_error(self):
        """Why this thread's last load failed; empty after one that succeeded."""
        return self.lib.tqrt_last_load_error().decode()

    def names(self):
        array = ctypes.POINTER(ctypes.c_char_p)()
        self.lib.tqrt_get_network_names(self.ptr, ctypes.byref(array))
        count = self.lib.tqrt_get_network_number(self.ptr)
        names = [array[i].decode() for i in range(count)]
        self.device.platform.libc.free(ctypes.cast(array, ctypes.c_void_p))
        return names

    def info(self, name):
        return self.lib.tqrt_get_network_info(self.ptr, name.encode())

    def tensor(self, dtype, dims):
        tensor = Tensor()
        assert self.lib.tqrt_tensor(ctypes.byref(tensor), self.ptr, dtype, shape_of(dims)), "tqrt_tensor failed"
        self._allocated.append(tensor)
        return tensor

    def input(self, array, dtype=None):
        """A device tensor holding the array (dtype defaults to the array's)."""
        dtype = dtype if dtype is not None else TYPE_CODES[np.dtype(array.dtype).name]
        tensor = self.tensor(dtype, array.shape)
        self.device.upload(tensor, array)
        return tensor

    def launch(self, name, inputs, outputs):
        ins = (Tensor * max(len(inputs), 1))(*inputs)
        outs = (Tensor * max(len(outputs), 1))(*outputs)
        ok = self.lib.tqrt_launch_tensor_ex(self.ptr, name.encode(), ins, len(inputs), outs, len(outputs), True, True)
        for i in range(len(outputs)):
            outputs[i].shape = outs[i].shape
        return ok
