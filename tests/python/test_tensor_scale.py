import numpy as np
import pytest

import kova


pytestmark = pytest.mark.usefixtures("emu")


def host(handle, n, dtype):
    return kova.Tensor(handle, [n], dtype, True, False)


TIES = [2.5, -2.5, 0.5, -0.5, 127.6, -128.4, 300, -300, 2.5]


@pytest.mark.parametrize(
    "dtype, values, expected",
    [
        # 8-bit types: half to even over the full range, whatever the position.
        (kova.TQ_INT8, TIES, [2, -2, 0, 0, 127, -128, 127, -128, 2]),
        (kova.TQ_INT8, TIES[:3], [2, -2, 0]),
        (kova.TQ_UINT8, [-0.4, 255.5, 1.5, 2.5, -0.4, 255.5, 1.5, 2.5, -0.4], [0, 255, 2, 2, 0, 255, 2, 2, 0]),
        # Wider types: half away from zero.
        (kova.TQ_INT16, [1e5, -0.5, 2.5, -1e5], [32767, -1, 3, -32768]),
        (kova.TQ_UINT16, [-3.0, 0.5, 70000.0], [0, 1, 65535]),
        (kova.TQ_INT32, [2.5, -2.5, 3e9, -3e9], [3, -3, 2147483647, -2147483648]),
        (kova.TQ_UINT32, [2.5, -7.0, 5e9], [3, 0, 4294967295]),
        (kova.TQ_FLOAT32, [0.1, -2.75], [np.float32(0.1), -2.75]),
    ],
)
def test_scale_from_conversions(handle, dtype, values, expected):
    t = host(handle, len(values), dtype)
    t.scale_from(np.asarray(values, np.float32), 1.0)
    assert t.asnumpy().tolist() == expected


@pytest.mark.parametrize("dtype, lo, hi", [(kova.TQ_INT8, -128, 127), (kova.TQ_UINT8, 0, 255)])
def test_scale_from_8bit_matches_rint_and_clip(handle, dtype, lo, hi):
    rng = np.random.default_rng(1)
    x = np.concatenate([rng.uniform(-400, 400, 5000), np.arange(-300, 300, 0.5)]).astype(np.float32)
    scale = np.float32(0.73)
    t = host(handle, x.size, dtype)
    t.scale_from(x, float(scale))
    assert np.array_equal(t.asnumpy(), np.clip(np.rint(x * scale), lo, hi))


def test_scale_from_16bit_rounds_half_away(handle):
    x = (np.arange(-5000, 5000, dtype=np.float32) / 4).astype(np.float32)
    t = host(handle, x.size, kova.TQ_INT16)
    t.scale_from(x, 3.0)
    y = (x * np.float32(3.0)).astype(np.float64)
    assert np.array_equal(t.asnumpy(), np.where(y >= 0, np.floor(y + 0.5), np.ceil(y - 0.5)))


def test_scale_from_fewer_values_leaves_the_rest(handle):
    t = host(handle, 4, kova.TQ_INT8)
    t.zeros()
    t.scale_from(np.array([1.0, 2.0], np.float32), 2.0)
    assert t.asnumpy().tolist() == [2, 4, 0, 0]


def test_scale_from_strided_array(handle):
    t = host(handle, 3, kova.TQ_INT32)
    t.scale_from(np.arange(6, dtype=np.float32)[::2], 1.0)
    assert t.asnumpy().tolist() == [0, 2, 4]


@pytest.mark.parametrize("dtype", [np.float32, np.int32])
def test_scale_from_unaligned_view(handle, dtype):
    # One byte into a buffer: every element sits off its natural alignment.
    values = np.array([6, -4, 1000, 8, -32000] * 5, dtype)
    raw = np.zeros(values.nbytes + 1, np.uint8)
    view = raw[1:].view(dtype)
    view[:] = values
    assert not view.flags.aligned
    t = host(handle, values.size, kova.TQ_INT16)
    t.scale_from(view, 0.5)
    assert t.asnumpy().tolist() == [int(v) // 2 for v in values]


@pytest.mark.parametrize(
    "dtype, stored, scale, expected",
    [(kova.TQ_UINT8, [200], 0.5, [100.0]), (kova.TQ_INT8, [-128, 127], 0.25, [-32.0, 31.75]),
     (kova.TQ_UINT16, [65535], 1.0, [65535.0]), (kova.TQ_INT16, [-32768], 1.0, [-32768.0]),
     (kova.TQ_INT32, [16777217], 1.0, [16777216.0]), (kova.TQ_UINT32, [4294967295], 1.0, [4294967296.0]),
     (kova.TQ_FLOAT32, [1.5], 2.0, [3.0])],
)
def test_scale_to_conversions(handle, dtype, stored, scale, expected):
    array_type = {kova.TQ_UINT8: np.uint8, kova.TQ_INT8: np.int8, kova.TQ_UINT16: np.uint16,
                  kova.TQ_INT16: np.int16, kova.TQ_INT32: np.int32, kova.TQ_UINT32: np.uint32,
                  kova.TQ_FLOAT32: np.float32}[dtype]
    t = host(handle, len(stored), dtype)
    t.update_data(np.asarray(stored, array_type))
    out = t.scale_to(scale)
    assert out.dtype == np.float32 and out.tolist() == expected


def test_scale_to_matches_numpy(handle):
    q = np.arange(-128, 128, dtype=np.int8)
    t = kova.Tensor(handle, q, True, False)
    assert np.array_equal(t.scale_to(0.37), q.astype(np.float32) * np.float32(0.37))


def test_scale_to_in_another_shape(handle):
    t = kova.Tensor(handle, np.arange(6, dtype=np.int8).reshape(2, 3), True, False)
    assert t.scale_to(2.0, [2, 2]).tolist() == [[0, 2], [4, 6]]
    with pytest.raises(kova.KovaTensorError, match="^size out of range$"):
        t.scale_to(1.0, [7])


def test_scaling_needs_host_memory(handle, capfd):
    t = kova.Tensor(handle, [2], kova.TQ_INT8, False, True)
    with pytest.raises(kova.KovaTensorError, match="^invalid Tensor$"):
        t.scale_from(np.zeros(2, np.float32), 1.0)
    assert "When call scale_from, own_sys_data must be true" in capfd.readouterr().out
    with pytest.raises(kova.KovaTensorError, match="^invalid Tensor$"):
        t.scale_to(1.0)


def test_scale_from_refuses_larger_arrays(handle):
    with pytest.raises(kova.KovaTensorError, match="^size out of range$"):
        host(handle, 2, kova.TQ_INT8).scale_from(np.zeros(3, np.float32), 1.0)


@pytest.mark.parametrize("dtype", [kova.TQ_FLOAT16, kova.TQ_BFLOAT16])
def test_half_types_have_no_scaling(handle, dtype):
    t = host(handle, 2, dtype)
    with pytest.raises(kova.NotSupport, match="^not supported$"):
        t.scale_from(np.zeros(2, np.float32), 1.0)
    with pytest.raises(kova.NotSupport, match="^not supported$"):
        t.scale_to(1.0)


def raw(t, dtype):
    return t.asnumpy().view(dtype).tolist()


@pytest.mark.parametrize(
    "dtype, value, pattern",
    [
        (kova.TQ_FLOAT16, 1.0, 0x3C00),
        (kova.TQ_FLOAT16, 65504.0, 0x7BFF),
        (kova.TQ_FLOAT16, 65520.0, 0x7C00),
        (kova.TQ_FLOAT16, -1e-9, 0x8000),
        (kova.TQ_FLOAT16, 2.0 ** -24, 0x0001),
        (kova.TQ_FLOAT16, float("-inf"), 0xFC00),
        (kova.TQ_BFLOAT16, 1.0, 0x3F80),
        (kova.TQ_BFLOAT16, 1.00390625, 0x3F81),
        (kova.TQ_BFLOAT16, float("inf"), 0x7F80),
        (kova.TQ_UINT8, 300.0, 44),
        (kova.TQ_UINT8, -3.0, 0),
        (kova.TQ_INT8, 2.5, 2),
        (kova.TQ_INT8, -129.9, 127),
        (kova.TQ_INT16, 70000.0, 70000 & 0xFFFF),
        (kova.TQ_UINT16, 65536.0 + 7, 7),
        (kova.TQ_INT32, 5, 5),
        (kova.TQ_INT32, 3e10, 2147483647),
        (kova.TQ_UINT32, -1.0, 0),
    ],
)
def test_memory_set_patterns(handle, dtype, value, pattern):
    t = host(handle, 3, dtype)
    t.memory_set(value)
    unsigned = {1: np.uint8, 2: np.uint16, 4: np.uint32}[t.element_size()]
    assert raw(t, unsigned) == [pattern] * 3


@pytest.mark.parametrize("dtype, as_float", [
    (kova.TQ_FLOAT16, lambda bits: np.array([bits], np.uint16).view(np.float16)[0]),
    (kova.TQ_BFLOAT16, lambda bits: np.array([int(bits) << 16], np.uint32).view(np.float32)[0]),
])
def test_memory_set_keeps_nan(handle, dtype, as_float):
    t = host(handle, 1, dtype)
    t.memory_set(float("nan"))
    assert np.isnan(as_float(t.asnumpy()[0]))


@pytest.mark.parametrize(
    "dtype, value, expected",
    [
        (kova.TQ_INT32, np.int64(-2), [-2, -2]),
        (kova.TQ_INT16, np.int16(-300), [-300, -300]),
        (kova.TQ_UINT32, np.uint32(4000000000), [4000000000] * 2),
        (kova.TQ_FLOAT32, np.float32(0.1), [np.float32(0.1)] * 2),
        (kova.TQ_INT8, np.float32(-3.7), [-3, -3]),
        (kova.TQ_UINT8, 7, [7, 7]),
        (kova.TQ_INT8, np.array([4, 5]), [4, 4]),
    ],
)
def test_memory_set_with_python_and_numpy_scalars(handle, dtype, value, expected):
    t = host(handle, 2, dtype)
    t.memory_set(value)
    assert t.asnumpy().tolist() == expected


@pytest.mark.parametrize("value, name", [("abc", "<U3"), (np.int8(1), "int8"), (True, "bool")])
def test_memory_set_refuses_other_scalars(handle, capfd, value, name):
    t = host(handle, 2, kova.TQ_FLOAT32)
    t.zeros()
    t.memory_set(value)
    assert t.asnumpy().tolist() == [0, 0]
    assert f"Input scalar 's dtype {name} cannot be convert to tensor's dtype 0." in capfd.readouterr().out


def test_memory_set_with_empty_array_changes_nothing(handle):
    t = host(handle, 2, kova.TQ_FLOAT32)
    t.ones()
    t.memory_set(np.array([], np.float32))
    assert t.asnumpy().tolist() == [1, 1]


def test_ones_on_device_only_tensor_fills_device(handle):
    t = kova.Tensor(handle, [3], kova.TQ_INT32, False, True)
    t.ones()
    assert t.asnumpy().tolist() == [1, 1, 1]


def test_ones_on_mapped_tensor_shows_on_host(handle):
    t = kova.Tensor(handle, np.zeros(3, np.float32))
    t.ones()
    assert t.asnumpy().tolist() == [1, 1, 1]


def test_large_runs_convert_every_element(handle):
    n = (5 << 20) + 7
    x = np.random.default_rng(2).uniform(-300, 300, n).astype(np.float32)
    t = host(handle, n, kova.TQ_INT8)
    t.scale_from(x, 0.5)
    q = t.asnumpy()
    assert np.array_equal(q, np.clip(np.rint(x * np.float32(0.5)), -128, 127))
    assert np.array_equal(t.scale_to(0.25), q.astype(np.float32) * np.float32(0.25))


def test_timing_lines_follow_the_switch(handle, capfd):
    t = host(handle, 4, kova.TQ_INT8)
    x = np.zeros(4, np.float32)
    kova.set_print_flag(True)
    try:
        t.scale_from(x, 1.0)
        t.scale_to(1.0)
    finally:
        kova.set_print_flag(False)
    t.scale_from(x, 1.0)
    out = capfd.readouterr().out
    assert out.count("Function[scale_from]-[AnyScale_SSE] time use: ") == 1
    assert out.count("Function[scale_to]-[AnyScale_SSE] time use: ") == 1
