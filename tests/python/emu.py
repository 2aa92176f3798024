"""ctypes access to the emulated device's control API (platform/include/tq/emu.h)."""
import ctypes
import pathlib

import kova

HOST_PCIE = 0
HOST_SOC = 1


class Counters(ctypes.Structure):
    _fields_ = [
        ("open_contexts", ctypes.c_longlong),
        ("live_allocations", ctypes.c_longlong),
        ("live_bytes", ctypes.c_longlong),
        ("live_mappings", ctypes.c_longlong),
        ("launches", ctypes.c_longlong),
        ("tpu_time_us", ctypes.c_longlong),
        ("kept_bytes", ctypes.c_longlong),
        ("compiled_models", ctypes.c_longlong),
        ("compiled_streams", ctypes.c_longlong),
    ]

    def as_dict(self):
        return {name: getattr(self, name) for name, _ in self._fields_}


def _loaded_library():
    """The libtqlib instance that kova uses: the one already loaded (found through the process maps),
    else the one beside the module (build tree or installed layout), which kova then shares."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if path.endswith("/libtqlib.so"):
                return ctypes.CDLL(path)
    here = pathlib.Path(kova.__file__).resolve().parent
    for candidate in (here / "platform" / "libtqlib.so", here / "kova.libs" / "libtqlib.so"):
        if candidate.exists():
            return ctypes.CDLL(str(candidate))
    return ctypes.CDLL("libtqlib.so")


_lib = _loaded_library()
_signatures = {
    "tqemu_reset": ([], None),
    "tqemu_device_count": ([], ctypes.c_int),
    "tqemu_set_device_count": ([ctypes.c_int], ctypes.c_int),
    "tqemu_set_generation": ([ctypes.c_int, ctypes.c_char_p], ctypes.c_int),
    "tqemu_set_chip_id": ([ctypes.c_int, ctypes.c_uint], ctypes.c_int),
    "tqemu_set_board_name": ([ctypes.c_int, ctypes.c_char_p], ctypes.c_int),
    "tqemu_set_serial": ([ctypes.c_int, ctypes.c_char_p], ctypes.c_int),
    "tqemu_set_host_mode": ([ctypes.c_int, ctypes.c_int], ctypes.c_int),
    "tqemu_set_memory_size": ([ctypes.c_int, ctypes.c_ulonglong], ctypes.c_int),
    "tqemu_set_temperatures": ([ctypes.c_int, ctypes.c_uint, ctypes.c_uint], ctypes.c_int),
    "tqemu_get_counters": ([ctypes.c_int, ctypes.POINTER(Counters)], ctypes.c_int),
    "tqemu_fail_next": ([ctypes.c_char_p, ctypes.c_int], ctypes.c_int),
    "tqemu_fail_at": ([ctypes.c_char_p, ctypes.c_int], ctypes.c_int),
    "tqemu_count_calls": ([ctypes.c_int], ctypes.c_int),
    "tqemu_get_call_counts": ([ctypes.c_char_p, ctypes.c_ulonglong], ctypes.c_longlong),
    "tqemu_set_vpp_unsupported": ([ctypes.c_int], ctypes.c_int),
    "tqemu_set_fill_new_memory": ([ctypes.c_int], ctypes.c_int),
}
for _name, (_args, _result) in _signatures.items():
    _fn = getattr(_lib, _name)
    _fn.argtypes = _args
    _fn.restype = _result


def _check(result, what):
    if result != 0:
        raise ValueError(f"{what} refused by the emulator")


def reset():
    """Back to the start-up settings; disarms injections, stops call counting and zeroes launch counters."""
    _lib.tqemu_reset()


def device_count():
    return _lib.tqemu_device_count()


def set_device_count(count):
    _check(_lib.tqemu_set_device_count(count), "device count")


def set_generation(devid, generation):
    """generation: "TQ7310", "TQ7310X", "TQ7350" or "TR520AH" (sets chip id and board name)."""
    _check(_lib.tqemu_set_generation(devid, generation.encode()), "generation")


def set_chip_id(devid, chip_id):
    _check(_lib.tqemu_set_chip_id(devid, chip_id), "chip id")


def set_board_name(devid, name):
    _check(_lib.tqemu_set_board_name(devid, name.encode()), "board name")


def set_serial(devid, serial):
    _check(_lib.tqemu_set_serial(devid, serial.encode()), "serial")


def set_host_mode(devid, mode):
    _check(_lib.tqemu_set_host_mode(devid, mode), "host mode")


def set_memory_size(devid, size):
    _check(_lib.tqemu_set_memory_size(devid, size), "memory size")


def set_temperatures(devid, board, chip):
    _check(_lib.tqemu_set_temperatures(devid, board, chip), "temperatures")


def counters(devid=-1):
    """Counters of one device, or summed over all devices with devid -1, as a dict."""
    out = Counters()
    _check(_lib.tqemu_get_counters(devid, ctypes.byref(out)), "counters")
    return out.as_dict()


def fail_next(function, count=1):
    """Makes the next `count` calls of the named platform function fail."""
    _check(_lib.tqemu_fail_next(function.encode(), count), "failure injection")


def fail_at(function, n):
    """Makes the n-th next call of the named platform function fail once (n 0 disarms it)."""
    _check(_lib.tqemu_fail_at(function.encode(), n), "failure injection")


def count_calls(on=True):
    """On: counts the calls of every injectable platform function from zero; off: stops, counts stay."""
    _check(_lib.tqemu_count_calls(1 if on else 0), "call counting")


def call_counts():
    """{function: calls} counted while counting was on."""
    size = 0
    while True:  # the list may grow between the calls while counting is on
        buffer = ctypes.create_string_buffer(size + 1)
        needed = _lib.tqemu_get_call_counts(buffer, size + 1)
        if needed <= size:
            break
        size = needed
    lines = buffer.value.decode().splitlines()
    return {name: int(calls) for name, calls in (line.rsplit(" ", 1) for line in lines)}


def set_vpp_unsupported(on=True):
    """While on, every image-unit conversion answers 9 so that callers take their fallback."""
    _check(_lib.tqemu_set_vpp_unsupported(1 if on else 0), "image unit switch")


def set_fill_new_memory(on=True):
    """While on, new device memory and mappings start as the byte 0xCD instead of zeros."""
    _check(_lib.tqemu_set_fill_new_memory(1 if on else 0), "memory fill switch")
