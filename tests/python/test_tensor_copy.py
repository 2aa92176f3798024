import numpy as np
import pytest

import kova
from tensor_helpers import device_tensor, host_tensor


pytestmark = pytest.mark.usefixtures("emu")


def test_sync_s2d_with_offsets_moves_the_run(handle):
    src = host_tensor(handle, [0, 1, 2, 3, 4])
    dst = device_tensor(handle, [9, 9, 9, 9, 9])
    dst.sync_s2d(src, 2, 1, 3)
    assert dst.asnumpy().tolist() == [9, 2, 3, 4, 9]


@pytest.mark.parametrize(
    "offset_src, offset_dst, length, message",
    [(3, 0, 3, "Source data out of bounds!"), (-1, 0, 2, "Source data out of bounds!"),
     (0, 0, -1, "Source data out of bounds!"), (0, 3, 3, "Destination data out of bounds!"),
     (0, -1, 1, "Destination data out of bounds!")],
)
@pytest.mark.parametrize("method", ["sync_s2d", "sync_d2s"])
def test_offset_copies_check_bounds(handle, method, offset_src, offset_dst, length, message):
    both = [kova.Tensor(handle, np.zeros(5, np.float32)) for _ in range(2)]
    with pytest.raises(kova.MemoryError, match=f"^{message}$"):
        getattr(both[0], method)(both[1], offset_src, offset_dst, length)


@pytest.mark.parametrize("method", ["sync_s2d", "sync_d2s"])
def test_offset_copies_check_type_first(handle, method):
    dst = kova.Tensor(handle, np.zeros(5, np.float32))
    src = kova.Tensor(handle, np.zeros(5, np.int32))
    with pytest.raises(kova.DataTypeError, match="^Dtype not match!$"):
        getattr(dst, method)(src, 4, 4, 4)


def test_offset_copies_need_their_memories(handle):
    with pytest.raises(kova.MemoryError, match="^Do not found device memory!$"):
        host_tensor(handle, [0, 0]).sync_s2d(host_tensor(handle, [1, 1]), 0, 0, 2)
    with pytest.raises(kova.MemoryError, match="^Data is not on the device!$"):
        host_tensor(handle, [0, 0]).sync_d2s(host_tensor(handle, [1, 1]), 0, 0, 2)
    with pytest.raises(kova.MemoryError, match="^Do not found system memory!$"):
        device_tensor(handle, [0, 0]).sync_d2s(device_tensor(handle, [1, 1]), 0, 0, 2)


def test_sync_d2s_with_offsets_moves_the_run(handle):
    src = device_tensor(handle, [0, 1, 2, 3, 4])
    dst = host_tensor(handle, [9, 9, 9])
    dst.sync_d2s(src, 3, 1, 2)
    assert dst.asnumpy().tolist() == [9, 3, 4]


def test_sync_d2s_into_a_mapping_keeps_the_copied_run(handle):
    src = device_tensor(handle, [5, 6])
    dst = kova.Tensor(handle, np.zeros(4, np.float32))
    dst.sync_d2s(src, 0, 2, 2)
    assert dst.asnumpy().tolist() == [0, 0, 5, 6]


@pytest.mark.parametrize("method, function, message", [
    ("sync_s2d", "tq_memcpy_s2d_partial_offset", "tq_memcpy_s2d_partial failed!"),
    ("sync_d2s", "tq_memcpy_d2s_partial_offset", "tq_memcpy_d2s_partial failed!"),
])
def test_offset_copy_failures_raise(emu, handle, method, function, message):
    a, b = kova.Tensor(handle, np.zeros(2, np.float32)), kova.Tensor(handle, np.zeros(2, np.float32))
    emu.fail_next(function)
    with pytest.raises(kova.MemoryError, match=f"^{message}$"):
        getattr(a, method)(b, 0, 0, 2)


def test_sync_d2d_copies_everything(handle):
    src = device_tensor(handle, np.arange(6))
    dst = device_tensor(handle, np.zeros(6))
    dst.sync_d2d(src, 0, 0, 6)
    assert dst.asnumpy().tolist() == list(range(6))


def test_sync_d2d_with_offsets(handle):
    dst = device_tensor(handle, np.zeros(4))
    dst.sync_d2d(device_tensor(handle, np.arange(6)), 4, 1, 2)
    assert dst.asnumpy().tolist() == [0, 4, 5, 0]


def test_sync_d2d_bounds_messages(handle, capfd):
    src, dst = device_tensor(handle, np.arange(6)), device_tensor(handle, np.zeros(6))
    with pytest.raises(kova.KovaTensorError, match="^size out of range$"):
        dst.sync_d2d(src, 0, 0, 7)
    assert "sync_d2d: Source data out of bounds, offset_src:0, len:7, src_size:6!" in capfd.readouterr().out
    with pytest.raises(kova.KovaTensorError, match="^size out of range$"):
        dst.sync_d2d(src, 0, 3, 4)
    assert "sync_d2d: Destination data out of bounds, offset_dst:3, len:4, dst_size:6!" in capfd.readouterr().out
    for args in [(-1, 0, 1), (0, -1, 1), (0, 0, -1)]:
        with pytest.raises(kova.KovaTensorError, match="^size out of range$"):
            dst.sync_d2d(src, *args)


def test_sync_d2d_refusals(emu, handle):
    with pytest.raises(kova.KovaTensorError, match="^mismatch Tensor$"):
        device_tensor(handle, [0]).sync_d2d(device_tensor(handle, [0], np.int32), 0, 0, 1)
    with pytest.raises(kova.KovaTensorError, match="^invalid Tensor$"):
        device_tensor(handle, [0]).sync_d2d(host_tensor(handle, [0]), 0, 0, 1)
    emu.fail_next("tq_memcpy_d2d_byte")
    with pytest.raises(RuntimeError, match="^tqlib api fail$"):
        device_tensor(handle, [0]).sync_d2d(device_tensor(handle, [1]), 0, 0, 1)


def test_sync_d2d_stride_spreads_bytes(handle):
    src = device_tensor(handle, [1, 2, 3], np.uint8)
    dst = device_tensor(handle, np.zeros(12), np.uint8)
    dst.sync_d2d_stride(src, 1, 4, 3)
    assert dst.asnumpy().tolist() == [1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0]


def test_sync_d2d_stride_gathers(handle):
    src = device_tensor(handle, np.arange(6))
    dst = device_tensor(handle, np.zeros(3))
    dst.sync_d2d_stride(src, 2, 1, 3)
    assert dst.asnumpy().tolist() == [0, 2, 4]


@pytest.mark.parametrize(
    "dtype, stride_src, stride_dst",
    [(np.int16, 1, 4), (np.uint8, 1, 2), (np.float32, 1, 2), (np.uint8, 2, 4), (np.uint8, 0, 1), (np.uint8, -1, 1)],
)
def test_sync_d2d_stride_refuses_strides(handle, dtype, stride_src, stride_dst):
    src, dst = device_tensor(handle, np.zeros(16), dtype), device_tensor(handle, np.zeros(16), dtype)
    with pytest.raises(kova.KovaTensorError, match="^Wrong stride config!$"):
        dst.sync_d2d_stride(src, stride_src, stride_dst, 1)


def test_sync_d2d_stride_other_refusals(emu, handle):
    u8 = lambda n: device_tensor(handle, np.zeros(n), np.uint8)  # noqa: E731
    with pytest.raises(kova.DataTypeError, match="^Dtype not match!$"):
        u8(4).sync_d2d_stride(device_tensor(handle, np.zeros(4), np.int8), 1, 1, 1)
    with pytest.raises(kova.MemoryError, match="^Data is not on the device!$"):
        u8(4).sync_d2d_stride(host_tensor(handle, np.zeros(4), np.uint8), 1, 1, 1)
    with pytest.raises(kova.KovaTensorError, match="^Out of bounds!$"):
        u8(8).sync_d2d_stride(u8(4), 2, 1, 3)
    with pytest.raises(kova.KovaTensorError, match="^Out of bounds!$"):
        u8(8).sync_d2d_stride(u8(4), 1, 4, 3)
    with pytest.raises(kova.KovaTensorError, match="^Out of bounds!$"):
        u8(8).sync_d2d_stride(u8(4), 1, 1, -1)
    emu.fail_next("tq_memcpy_d2d_stride")
    with pytest.raises(kova.MemoryError, match="^tq_memcpy_d2d_stride failed!$"):
        u8(4).sync_d2d_stride(u8(4), 1, 1, 4)


@pytest.mark.parametrize(
    "values, dtype, text",
    [
        ([[1, -2, 3], [4, 5, -6]], np.int8, "1 -2 3 \n4 5 -6 \n"),
        ([[1.5, -0.25]], np.float32, "1.5000 -0.2500 \n"),
        ([200, 7], np.uint8, "200 7 \n"),
        ([-300, 300], np.int16, "-300 300 \n"),
        ([65535], np.uint16, "65535 \n"),
        ([-5, 2147483647], np.int32, "-5 2147483647 \n"),
        ([4294967295, 1], np.uint32, "4294967295 1 \n"),
    ],
)
def test_text_dump(handle, tmp_path, values, dtype, text):
    array = np.asarray(values, dtype)
    t = kova.Tensor(handle, list(array.shape), {np.int8: kova.TQ_INT8, np.float32: kova.TQ_FLOAT32,
                                                 np.uint8: kova.TQ_UINT8, np.int16: kova.TQ_INT16,
                                                 np.uint16: kova.TQ_UINT16, np.int32: kova.TQ_INT32,
                                                 np.uint32: kova.TQ_UINT32}[dtype], True, False)
    t.update_data(array)
    path = tmp_path / "t.txt"
    t.dump_data(str(path))
    assert path.read_text() == text


def test_dump_reads_device_memory_when_there_is_no_host_memory(handle, tmp_path):
    t = device_tensor(handle, [[1, 2], [3, 4]], np.int32)
    t.dump_data(str(tmp_path / "t.txt"))
    t.dump_data(str(tmp_path / "t.bin"), True)
    assert (tmp_path / "t.txt").read_text() == "1 2 \n3 4 \n"
    assert np.fromfile(tmp_path / "t.bin", np.int32).tolist() == [1, 2, 3, 4]


def test_half_tensor_dumps_only_as_bytes(handle, tmp_path, capfd):
    t = kova.Tensor(handle, [3], kova.TQ_FLOAT16, True, False)
    t.ones()
    t.dump_data(str(tmp_path / "t.txt"))
    assert (tmp_path / "t.txt").read_text() == ""
    assert "1 dtype can not dump!" in capfd.readouterr().out
    t.dump_data(str(tmp_path / "t.bin"), bin=True)
    assert np.fromfile(tmp_path / "t.bin", np.uint16).tolist() == [0x3C00] * 3


def test_dump_without_memory_creates_no_file(handle, tmp_path):
    kova.Tensor(handle, [3], kova.TQ_FLOAT32).dump_data(str(tmp_path / "t.txt"))
    assert not (tmp_path / "t.txt").exists()


def test_dump_device_copy_failure_creates_no_file(emu, handle, tmp_path):
    t = device_tensor(handle, [1, 2])
    emu.fail_next("tq_memcpy_d2s_partial")
    t.dump_data(str(tmp_path / "t.txt"))
    assert not (tmp_path / "t.txt").exists()
