"""Emulated device copies: a 64 MiB host -> device -> host round trip against plain memcpy."""
import ctypes
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from runner import report, timeit  # noqa: E402

import emu  # noqa: E402  (loads libtqlib as kova uses it)

SIZE = 64 << 20


class MemDesc(ctypes.Structure):
    _fields_ = [("device_addr", ctypes.c_ulonglong), ("reserved", ctypes.c_uint), ("fd", ctypes.c_int),
                ("flags", ctypes.c_uint), ("size", ctypes.c_uint)]


def main():
    lib = emu._lib
    lib.tq_memcpy_s2d.argtypes = [ctypes.c_void_p, MemDesc, ctypes.c_void_p]
    lib.tq_memcpy_d2s.argtypes = [ctypes.c_void_p, ctypes.c_void_p, MemDesc]
    handle = ctypes.c_void_p()
    assert lib.tq_dev_request(ctypes.byref(handle), 0) == 0
    mem = MemDesc()
    assert lib.tq_malloc_device_byte(handle, ctypes.byref(mem), SIZE) == 0
    src = np.random.default_rng(0).integers(0, 255, SIZE, dtype=np.uint8)
    dst = np.empty_like(src)
    tmp = np.empty_like(src)
    src_ptr, dst_ptr = src.ctypes.data, dst.ctypes.data

    def round_trip():
        lib.tq_memcpy_s2d(handle, mem, src_ptr)
        lib.tq_memcpy_d2s(handle, dst_ptr, mem)

    def plain():
        np.copyto(tmp, src)
        np.copyto(dst, tmp)

    round_trip()
    assert np.array_equal(dst, src)
    gib = 2 * SIZE / (1 << 30)
    device = gib / timeit(round_trip)
    reference = gib / timeit(plain)
    report("platform 64 MiB s2d+d2s bandwidth", device, "GiB/s", reference=reference, target="ratio >= 0.5")
    lib.tq_free_device(handle, mem)
    lib.tq_dev_free(handle)


if __name__ == "__main__":
    main()
