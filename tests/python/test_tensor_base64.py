import base64
import os

import numpy as np
import pytest

import kova

CHIP_TQ7350 = 0x7350B400


pytestmark = pytest.mark.usefixtures("emu")


@pytest.mark.parametrize("data", [b"", b"a", b"ab", b"abc", b"abcd", bytes(range(256)) * 3])
def test_encode_decode_round_trip(handle, data):
    encoded = kova.base64_encode(handle, data)
    assert encoded == base64.b64encode(data)
    assert kova.base64_decode(handle, encoded) == data


def test_decode_asarray_types(handle):
    values = np.array([[1, -2], [300, -32768]], np.int16)
    encoded = kova.base64_encode_array(handle, values)
    assert encoded == base64.b64encode(values.tobytes())
    decoded = kova.base64_decode_asarray(handle, encoded, "int16")
    assert decoded.dtype == np.int16 and decoded.tolist() == [1, -2, 300, -32768]
    assert kova.base64_decode_asarray(handle, encoded).dtype == np.uint8


@pytest.mark.parametrize("array_type, dtype", [("float", np.float32), ("uint8", np.uint8), ("int8", np.int8),
                                                ("int16", np.int16), ("int32", np.int32), ("int64", np.int64)])
def test_decode_asarray_drops_partial_elements(handle, array_type, dtype):
    data = bytes(range(10))
    decoded = kova.base64_decode_asarray(handle, base64.b64encode(data), array_type=array_type)
    count = 10 // np.dtype(dtype).itemsize
    assert decoded.dtype == dtype and decoded.shape == (count,)
    assert decoded.tobytes() == data[: count * np.dtype(dtype).itemsize]


MALLOC_DEBUG = "/usr/lib/x86_64-linux-gnu/libc_malloc_debug.so.0"


@pytest.mark.skipif(bool(os.environ.get("LD_PRELOAD")), reason="a preloaded sanitizer checks the heap itself")
@pytest.mark.skipif(not os.path.exists(MALLOC_DEBUG), reason="glibc's malloc debugging library is not installed")
def test_decode_asarray_writes_only_inside_its_array(run_python):
    # 4,100 bytes decode to 512 whole int64 values and 4 more bytes; glibc's heap check aborts on any byte
    # written past the array when the array is freed.
    result = run_python("""
        import base64, kova
        from child_result import report
        data = bytes(range(256)) * 16 + bytes(4)
        for array_type, size in (("int64", 8), ("int32", 4), ("float", 4), ("int16", 2)):
            decoded = kova.base64_decode_asarray(kova.Handle(0), base64.b64encode(data), array_type)
            assert decoded.tobytes() == data[:len(data) // size * size]
            del decoded
        report("decoded")
    """, env={"LD_PRELOAD": MALLOC_DEBUG, "MALLOC_CHECK_": "3"}, check=False)
    assert (result.returncode, result.report) == (0, "decoded"), result.stderr


def test_decode_asarray_refuses_unknown_type(handle, capfd):
    with pytest.raises(kova.KovaTQImageError, match="^not supported$"):
        kova.base64_decode_asarray(handle, b"AAAA", "float32")
    assert "supported [float,uint8,int8,int16,int32,int64] vs float32" in capfd.readouterr().out


def test_encode_array_of_strided_view_encodes_its_elements(handle):
    values = np.arange(12, dtype=np.int32).reshape(3, 4)[:, ::2]
    assert kova.base64_encode_array(handle, values) == base64.b64encode(np.ascontiguousarray(values).tobytes())


def test_arguments_must_be_bytes_or_arrays(handle):
    with pytest.raises(TypeError):
        kova.base64_encode(handle, bytearray(b"abc"))
    with pytest.raises(TypeError):
        kova.base64_decode(handle, "YWJj")
    with pytest.raises(TypeError):
        kova.base64_encode_array(handle, [1, 2, 3])


@pytest.mark.parametrize("text", [b"YWJ", b"YW!j", b"Y===="])
def test_invalid_base64_raises(handle, text):
    with pytest.raises(kova.KovaDeviceError, match="^tqcv api fail$"):
        kova.base64_decode(handle, text)


def test_third_generation_pcie_card_refused(emu):
    emu.set_chip_id(0, CHIP_TQ7350)
    emu.set_host_mode(0, emu.HOST_PCIE)
    handle = kova.Handle(0)
    with pytest.raises(kova.NotSupport, match="^not supported$"):
        kova.base64_encode(handle, b"abc")
    with pytest.raises(kova.NotSupport, match="^not supported$"):
        kova.base64_decode(handle, b"YWJj")
    emu.set_host_mode(0, emu.HOST_SOC)
    assert kova.base64_encode(handle, b"abc") == b"YWJj"
    assert kova.base64_decode(handle, b"YWJj") == b"abc"


def test_device_information_failure(emu, handle):
    emu.fail_next("tq_get_misc_info")
    with pytest.raises(kova.KovaDeviceError, match="^tqlib api fail$"):
        kova.base64_encode(handle, b"abc")
