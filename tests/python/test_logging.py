import pytest

import kova


def test_set_loglevel_line_shown_only_at_or_below_info(run_python):
    shown = run_python("import kova; kova.set_loglevel(kova.TRACE)").stdout
    assert "set loglevel to trace" in shown
    hidden = run_python("import kova; kova.set_loglevel(kova.ERROR)").stdout
    assert "set loglevel" not in hidden


@pytest.mark.parametrize("setter, variable", [(kova.set_print_flag, "KOVA_PRINT_VIP_TIMES"),
                                              (kova.set_dump_io_flag, "KOVA_SAVE_IO_TENSORS")])
def test_switch_setters_write_one_or_zero(setter, variable, monkeypatch):
    monkeypatch.delenv(variable, raising=False)
    assert setter(True) == 0
    assert _live_env(variable) == "1"
    assert setter(False) == 0
    assert _live_env(variable) == "0"


def _live_env(name):
    import ctypes

    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    value = libc.getenv(name.encode())
    return value.decode() if value is not None else None
