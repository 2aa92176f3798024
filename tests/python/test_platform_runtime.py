"""The emulated network runtime: tqmodel loading, stages, dynamic shapes, quantisation, launch checks."""
import ctypes
import pathlib
import re
import struct
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "platform" / "tools"))
import tqmodel_pack as tp  # noqa: E402
import tqrt_ctypes as tc  # noqa: E402


@pytest.fixture(scope="module")
def platform():
    return tc.Platform()


@pytest.fixture
def device(platform):
    dev = tc.Device(platform)
    yield dev
    dev.close()


@pytest.fixture
def runtime(device, no_device_leaks):
    rt = tc.Runtime(device)
    yield rt
    rt.close()


def f32(name):
    return tp.tensor(name)


def identity_two_stages(name="ident"):
    """Static identity over one float input with stages [1, 4] and [3, 4]."""
    return tp.network(name, [f32("x")], [f32("y")],
                      [tp.stage([[1, 4]], [[1, 4]]), tp.stage([[3, 4]], [[3, 4]])], tp.builtin_program("identity"))


def dynamic_sum(name="sum"):
    """Dynamic per-sample sum, maximum input [4, 3]."""
    return tp.network(name, [f32("x")], [f32("s")],
                      [tp.stage([[1, 3]], [[1, 1]]), tp.stage([[4, 3]], [[4, 1]])], tp.builtin_program("sample_sum"),
                      dynamic=True)


def test_one_file_holds_several_networks_with_their_info(runtime, tmp_path):
    quant = tp.network("quant", [tp.tensor("a", "int8", 2.0), tp.tensor("b", "int8", 2.0)],
                       [tp.tensor("c", "uint8", 0.25)], [tp.stage([[2, 2], [2, 2]], [[2, 2]])],
                       tp.builtin_program("add"))
    path = tmp_path / "two.tqmodel"
    path.write_bytes(tp.pack([identity_two_stages(), quant]))
    assert runtime.lib.tqrt_load_tqmodel(runtime.ptr, str(path).encode())
    assert runtime.load(tp.pack([dynamic_sum()]))
    assert runtime.names() == ["ident", "quant", "sum"]

    info = runtime.info("quant").contents
    assert (info.name, info.dynamic, info.input_count, info.output_count, info.stage_count) == (b"quant", False, 2, 1, 1)
    assert [info.input_names[i] for i in range(2)] == [b"a", b"b"]
    assert [info.input_types[i] for i in range(2)] == [tc.TQ_INT8, tc.TQ_INT8]
    assert [info.input_scales[i] for i in range(2)] == [2.0, 2.0]
    assert (info.output_names[0], info.output_types[0], info.output_scales[0]) == (b"c", tc.TQ_UINT8, 0.25)
    ident = runtime.info("ident").contents
    stage1 = ident.stages[1]
    assert (stage1.input_shapes[0].dim_count, list(stage1.input_shapes[0].dims[:2])) == (2, [3, 4])
    assert list(stage1.output_shapes[0].dims[:2]) == [3, 4]
    assert runtime.info("sum").contents.dynamic
    assert not runtime.info("missing")


def test_network_name_already_loaded_refuses_the_whole_file(runtime, capfd):
    assert runtime.load(tp.pack([identity_two_stages()]))
    assert not runtime.load(tp.pack([dynamic_sum("fresh"), identity_two_stages()]))
    assert runtime.names() == ["ident"]
    assert "already loaded" in "".join(capfd.readouterr())


@pytest.mark.parametrize("rows", [1, 3])
def test_static_network_runs_the_stage_its_inputs_match(runtime, device, rows):
    assert runtime.load(tp.pack([identity_two_stages()]))
    x = np.arange(rows * 4, dtype=np.float32).reshape(rows, 4) - 5.5
    out = runtime.tensor(tc.TQ_FLOAT32, (3, 4))
    out.shape = tc.shape_of(())
    assert runtime.launch("ident", [runtime.input(x)], [out])
    assert out.dims() == (rows, 4)
    np.testing.assert_array_equal(device.download(out), x)


def test_static_network_refuses_a_shape_of_no_stage(runtime, capfd):
    assert runtime.load(tp.pack([identity_two_stages()]))
    out = runtime.tensor(tc.TQ_FLOAT32, (3, 4))
    assert not runtime.launch("ident", [runtime.input(np.zeros((2, 4), np.float32))], [out])
    assert "match no stage" in "".join(capfd.readouterr())
    assert out.dims() == (3, 4)  # the descriptor is left as it was


@pytest.mark.parametrize("dims, ok", [
    ((2, 3), True),
    ((4, 3), True),
    ((1, 1), True),
    ((5, 3), False),   # above the maximum
    ((2, 4), False),   # above the maximum in the second dimension
    ((0, 3), False),   # below 1
    ((2, 3, 1), False),  # another dimension count
])
def test_dynamic_network_accepts_any_shape_up_to_the_maximum(runtime, device, dims, ok):
    assert runtime.load(tp.pack([dynamic_sum()]))
    x = np.arange(int(np.prod(dims)), dtype=np.float32).reshape(dims)
    inp = runtime.tensor(tc.TQ_FLOAT32, (4, 3))
    if ok:
        device.upload(inp, x)
    inp.shape = tc.shape_of(dims)
    out = runtime.tensor(tc.TQ_FLOAT32, (4, 1))
    assert runtime.launch("sum", [inp], [out]) == ok
    if ok:
        assert out.dims() == (dims[0], 1)
        np.testing.assert_array_equal(device.download(out), x.reshape(dims[0], -1).sum(axis=1, keepdims=True))


# (input type, input scale, output type, output scale, a, b, input values) through the affine program a*x+b.
QUANT_CASES = [
    # halves round to even, negatives saturate to 0, large values to 255
    ("int8", 2.0, "uint8", 0.5, 3.0, 0.25, [-128, -1, 0, 1, 2, 50, 100, 127]),
    ("uint8", 4.0, "int8", 1.0, 1.0, 0.0, [0, 2, 6, 10, 255, 254, 1, 3]),
    ("float32", 1.0, "int32", 1.0, 1.0, 0.0, [2.5, -2.5, 3e9, -3e9, np.nan, 0.5, 1.5, -0.5]),
    ("float32", 1.0, "int16", 0.5, 1.0, 0.0, [1e5, -1e5, 0.26, -0.25, 3.0, 7.75, 0.0, 1.0]),
    ("int32", 8.0, "float32", 1.0, 1.0, 0.0, [1, -1, 8, 2**24, -(2**20), 0, 12, 3]),
    ("float16", 1.0, "float32", 1.0, 2.0, 0.0, [0.5, -1.0, 65504.0, 1e-3, 0.0, 2.0, 3.0, 4.0]),
    ("float32", 1.0, "bfloat16", 1.0, 1.0, 0.0, [1.0, 1.00390625, 1.01171875, -2.0, np.nan, 3.0, 0.0, 5.0]),
    ("float32", 1.0, "float16", 1.0, 1.0, 0.0, [1.0, 1.00048828125, 1.00146484375, 65520.0, np.nan, -3e-8, 1e6, 0.5]),
]


def expected_affine(values, in_dtype, in_scale, out_dtype, out_scale, a, b):
    x = np.asarray(values, dtype=np.float32)
    if in_dtype not in ("float32", "float16", "bfloat16"):
        x = x / np.float32(in_scale)
    y = np.float32(a) * x + np.float32(b)
    if out_dtype in ("float32", "float16"):
        with np.errstate(over="ignore"):  # float16 overflow to infinity is the expected value
            return y.astype(out_dtype)
    if out_dtype == "bfloat16":
        bits = y.view(np.uint32).astype(np.uint64)
        rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)
        return np.where(np.isnan(y), (bits >> 16).astype(np.uint16) | 0x40, rounded)
    info = np.iinfo(out_dtype)
    q = np.rint(y / np.float32(out_scale)).astype(np.float64)
    q = np.where(np.isnan(q), 0, np.clip(q, info.min, info.max))
    return q.astype(out_dtype)


@pytest.mark.parametrize("in_dtype, in_scale, out_dtype, out_scale, a, b, values", QUANT_CASES)
def test_integer_tensors_are_dequantised_and_quantised_with_saturation(runtime, device, in_dtype, in_scale,
                                                                       out_dtype, out_scale, a, b, values):
    net = tp.network("affine", [tp.tensor("x", in_dtype, in_scale)], [tp.tensor("y", out_dtype, out_scale)],
                     [tp.stage([[8]], [[8]])], tp.builtin_program("affine", a=a, b=b))
    assert runtime.load(tp.pack([net]))
    x = np.asarray(values, dtype=np.float64).astype(in_dtype)
    out = runtime.tensor(tc.TYPE_CODES[out_dtype], (8,))
    assert runtime.launch("affine", [runtime.input(x, tc.TYPE_CODES[in_dtype])], [out])
    got = device.download(out)
    expected = expected_affine(x.astype(np.float32), in_dtype, in_scale, out_dtype, out_scale, a, b)
    np.testing.assert_array_equal(got.view(expected.dtype), expected)


def test_uint8_output_rounds_halves_to_even_and_saturates(runtime, device):
    # a fixed table, independent of the reference above: v = 3 * (q / 2) + 0.25, output q = round(v / 0.5)
    net = tp.network("affine", [tp.tensor("x", "int8", 2.0)], [tp.tensor("y", "uint8", 0.5)],
                     [tp.stage([[8]], [[8]])], tp.builtin_program("affine", a=3.0, b=0.25))
    assert runtime.load(tp.pack([net]))
    out = runtime.tensor(tc.TQ_UINT8, (8,))
    x = np.array([-128, -1, 0, 1, 2, 50, 100, 127], np.int8)
    assert runtime.launch("affine", [runtime.input(x)], [out])
    np.testing.assert_array_equal(device.download(out), [0, 0, 0, 4, 6, 150, 255, 255])


def test_multiple_inputs_and_outputs_keep_their_order(runtime, device):
    net = tp.network("pair", [f32("a"), f32("b")], [f32("a2"), f32("b2")],
                     [tp.stage([[2, 2], [3]], [[2, 2], [3]])], tp.builtin_program("affine", a=2.0, b=1.0))
    assert runtime.load(tp.pack([net]))
    a, b = np.arange(4, dtype=np.float32).reshape(2, 2), np.array([10, 20, 30], np.float32)
    outs = [runtime.tensor(tc.TQ_FLOAT32, (2, 2)), runtime.tensor(tc.TQ_FLOAT32, (3,))]
    assert runtime.launch("pair", [runtime.input(a), runtime.input(b)], outs)
    np.testing.assert_array_equal(device.download(outs[0]), 2 * a + 1)
    np.testing.assert_array_equal(device.download(outs[1]), 2 * b + 1)


def test_runtime_allocated_outputs_take_the_computed_shape(runtime, device):
    assert runtime.load(tp.pack([dynamic_sum()]))
    x = np.ones((2, 3), np.float32)
    out = tc.Tensor()
    ins = (tc.Tensor * 1)(runtime.input(x))
    outs = (tc.Tensor * 1)(out)
    assert runtime.lib.tqrt_launch_tensor(runtime.ptr, b"sum", ins, 1, outs, 1)
    out = outs[0]
    assert (out.dtype, out.dims(), runtime.lib.tqrt_tensor_bytesize(ctypes.byref(out))) == (tc.TQ_FLOAT32, (2, 1), 8)
    np.testing.assert_array_equal(device.download(out), [[3], [3]])
    device.free(out)


def test_tensor_allocation_checks_type_and_shape(runtime, emu_settings):
    before = emu_settings.counters(0)["live_allocations"]
    tensor = tc.Tensor()
    assert not runtime.lib.tqrt_tensor(ctypes.byref(tensor), runtime.ptr, tc.TQ_FLOAT32, tc.shape_of([2, 0]))
    assert not runtime.lib.tqrt_tensor(ctypes.byref(tensor), runtime.ptr, 42, tc.shape_of([2]))
    bad = tc.shape_of([1])
    bad.dim_count = 9
    assert not runtime.lib.tqrt_tensor(ctypes.byref(tensor), runtime.ptr, tc.TQ_FLOAT32, bad)
    assert emu_settings.counters(0)["live_allocations"] == before
    t = runtime.tensor(tc.TQ_INT16, (2, 3, 5))
    assert (t.dims(), t.store_mode, runtime.lib.tqrt_tensor_bytesize(ctypes.byref(t))) == ((2, 3, 5), 0, 60)
    assert t.device_mem.size >= 60 and emu_settings.counters(0)["live_allocations"] == before + 1


def _wrong_input_type(rt, ins, outs):
    ins[0].dtype = tc.TQ_INT32


def _wrong_output_type(rt, ins, outs):
    outs[0].dtype = tc.TQ_INT8


def _too_many_dims(rt, ins, outs):
    ins[0].shape.dim_count = 9


def _input_memory_too_small(rt, ins, outs):
    ins[0].device_mem.size = 8


def _output_memory_too_small(rt, ins, outs):
    outs[0].device_mem.size = 4


def _no_device_address(rt, ins, outs):
    ins[0].device_mem.u.device.device_addr = 0


def _unallocated_address(rt, ins, outs):
    outs[0].device_mem.u.device.device_addr += 1 << 20


def _freed_memory(rt, ins, outs):
    freed = tc.Tensor()
    assert rt.lib.tqrt_tensor(ctypes.byref(freed), rt.ptr, tc.TQ_FLOAT32, tc.shape_of([1, 4]))
    rt.device.free(freed)
    ins[0].device_mem = freed.device_mem


def _host_memory(rt, ins, outs):
    buffer = ctypes.create_string_buffer(64)
    rt._keep = buffer
    ins[0].device_mem.u.system.system_addr = ctypes.addressof(buffer)
    ins[0].device_mem.flags = 1


# Each row breaks one descriptor of an otherwise valid launch of the [1, 4] identity stage.
LAUNCH_FAULTS = [
    (_wrong_input_type, "type int32"),
    (_wrong_output_type, "type int8"),
    (_too_many_dims, "dimension count 9"),
    (_input_memory_too_small, "holds 8 bytes, 16 needed"),
    (_output_memory_too_small, "holds 4 bytes, 16 needed"),
    (_no_device_address, "no device memory"),
    (_unallocated_address, "not a live allocation"),
    (_freed_memory, "not a live allocation"),
    (_host_memory, "not device memory"),
]


@pytest.mark.parametrize("fault, reason", LAUNCH_FAULTS, ids=[f.__name__.strip("_") for f, _ in LAUNCH_FAULTS])
def test_launch_refuses_a_bad_descriptor_and_writes_nothing(runtime, device, capfd, fault, reason):
    assert runtime.load(tp.pack([identity_two_stages()]))
    inp = runtime.input(np.arange(4, dtype=np.float32).reshape(1, 4))
    out = runtime.tensor(tc.TQ_FLOAT32, (1, 4))
    device.upload(out, np.full((1, 4), 7, np.float32))
    ins, outs = [tc.Tensor.from_buffer_copy(inp)], [tc.Tensor.from_buffer_copy(out)]
    fault(runtime, ins, outs)
    capfd.readouterr()
    assert not runtime.launch("ident", ins, outs)
    assert reason in "".join(capfd.readouterr())
    np.testing.assert_array_equal(device.download(out), np.full((1, 4), 7, np.float32))


@pytest.mark.parametrize("inputs, outputs, name, reason", [
    (0, 1, "ident", "0 inputs given, 1 expected"),
    (1, 2, "ident", "2 outputs given, 1 expected"),
    (1, 1, "nothing", "'nothing' is not loaded"),
])
def test_launch_refuses_wrong_counts_and_unknown_networks(runtime, capfd, inputs, outputs, name, reason):
    assert runtime.load(tp.pack([identity_two_stages()]))
    ins = [runtime.input(np.zeros((1, 4), np.float32)) for _ in range(inputs)]
    outs = [runtime.tensor(tc.TQ_FLOAT32, (1, 4)) for _ in range(outputs)]
    assert not runtime.launch(name, ins, outs)
    assert reason in "".join(capfd.readouterr())


def test_launch_refuses_memory_of_another_device(platform, emu_settings, capfd):
    emu_settings.set_device_count(2)
    dev0, dev1 = tc.Device(platform, 0), tc.Device(platform, 1)
    rt0, rt1 = tc.Runtime(dev0), tc.Runtime(dev1)
    try:
        assert rt0.load(tp.pack([identity_two_stages()]))
        foreign = rt1.input(np.zeros((1, 4), np.float32))
        assert not rt0.launch("ident", [foreign], [rt0.tensor(tc.TQ_FLOAT32, (1, 4))])
        assert "not a live allocation on device 0" in "".join(capfd.readouterr())
    finally:
        rt0.close(), rt1.close(), dev0.close(), dev1.close()


def test_launch_adds_to_the_device_accounting_and_honours_injected_failures(runtime, emu_settings):
    assert runtime.load(tp.pack([identity_two_stages()]))
    ins = [runtime.input(np.zeros((1, 4), np.float32))]
    outs = [runtime.tensor(tc.TQ_FLOAT32, (1, 4))]
    before = emu_settings.counters(0)
    for _ in range(5):
        assert runtime.launch("ident", ins, outs)
    emu_settings.fail_next("tqrt_launch_tensor_ex")
    assert not runtime.launch("ident", ins, outs)
    assert runtime.launch("ident", ins, outs)
    after = emu_settings.counters(0)
    assert after["launches"] - before["launches"] == 6
    assert after["tpu_time_us"] >= before["tpu_time_us"]


def test_concurrent_launches_from_several_threads_and_runtimes(device, platform, run_threads):
    net = tp.network("affine", [f32("x")], [f32("y")], [tp.stage([[64]], [[64]])],
                     tp.builtin_program("affine", a=3.0, b=-1.0))
    runtimes = [tc.Runtime(device) for _ in range(2)]
    errors = []

    def worker(rt, seed):
        try:
            x = np.random.default_rng(seed).integers(-1000, 1000, 64).astype(np.float32)
            inp, out = rt.input(x), rt.tensor(tc.TQ_FLOAT32, (64,))
            for _ in range(50):
                assert rt.launch("affine", [inp], [out])
                np.testing.assert_array_equal(device.download(out), 3 * x - 1)
        except AssertionError as e:  # reported by the main thread
            errors.append(e)

    try:
        for rt in runtimes:
            assert rt.load(tp.pack([net]))
        run_threads(worker, [(runtimes[i % 2], i) for i in range(6)])
    finally:
        for rt in runtimes:
            rt.close()
    assert not errors


def test_network_names_block_survives_the_runtime(device):
    rt = tc.Runtime(device)
    assert rt.load(tp.pack([identity_two_stages("first"), dynamic_sum("second")]))
    array = ctypes.POINTER(ctypes.c_char_p)()
    rt.lib.tqrt_get_network_names(rt.ptr, ctypes.byref(array))
    rt.close()
    assert [array[0], array[1], array[2]] == [b"first", b"second", None]
    device.platform.libc.free(ctypes.cast(array, ctypes.c_void_p))


def _mutate(key, value):
    def apply(header):
        net = header["networks"][0]
        target = net
        *path, last = key
        for step in path:
            target = target[step]
        if value is KeyError:
            del target[last]
        else:
            target[last] = value
        return header
    return apply


VALID = tp.pack([identity_two_stages()])
HEADER = tp.read_header(VALID)


def _with_header(change):
    import copy
    import json

    return tp.pack([identity_two_stages()], header_override=json.dumps(change(copy.deepcopy(HEADER))))


def _header_text():
    import json

    return json.dumps(HEADER)


def _raw(header):
    """tqmodel bytes around a header given as text (UTF-8 encoded) or as raw bytes."""
    data = header.encode() if isinstance(header, str) else header
    return tp.MAGIC + struct.pack("<Q", len(data)) + data


def _edited(old, new):
    """The valid header's text with the first `old` replaced, as tqmodel bytes."""
    text = _header_text()
    assert old in text
    return _raw(text.replace(old, new, 1))


def _nested(levels, inner=""):
    """The valid header with an ignored member nesting `levels` arrays (the innermost at depth `levels`)."""
    return _raw(_header_text()[:-1] + ', "extra": ' + "[" * levels + inner + "]" * levels + "}")


def _onnx_blob(offset, size):
    return _with_header(_mutate(("program",), {"kind": "onnx", "blob": {"offset": offset, "size": size}}))


# (bytes of the model, text the logged reason contains)
BAD_MODELS = [
    (b"", "bad magic"),
    (b"TQMODEL2" + VALID[8:], "bad magic"),
    (VALID[:8] + (10**6).to_bytes(8, "little") + VALID[16:], "header length exceeds"),
    (VALID[:20], "header length exceeds"),
    (tp.pack([], header_override='{"networks": [}'), "header JSON"),
    (tp.pack([], header_override='{"networks": []}'), "no network"),
    (tp.pack([], header_override='{"networks": ' + "[" * 100000 + "]" * 100000 + "}"), "nesting too deep"),
    (_with_header(_mutate(("dynamic",), KeyError)), 'missing "dynamic"'),
    (_with_header(_mutate(("inputs", 0, "dtype"), "float64")), "unknown dtype float64"),
    (_with_header(_mutate(("inputs", 0, "scale"), 0.5)), "scale must be 1"),
    (_with_header(_mutate(("stages", 0, "input_shapes"), [[1, 4], [1, 4]])), "expected 1 shapes"),
    (_with_header(_mutate(("stages", 0, "input_shapes"), [[1, 0]])), "expected an integer in [1"),
    (_with_header(_mutate(("stages", 1, "input_shapes"), [[3, 4, 1]])), "different numbers of dimensions"),
    (_with_header(_mutate(("stages", 0, "output_shapes"), [[1, 5]])), "identity program: output shape"),
    (_with_header(_mutate(("stages", 0, "input_shapes"), [[1 << 20, 1 << 20]])), "exceeds one device allocation"),
    (_with_header(_mutate(("program", "kind"), "shell")), 'unknown program kind "shell"'),
    (_with_header(_mutate(("program",), {"kind": "onnx", "blob": {"offset": 0, "size": 10}})), "outside the file"),
    (tp.pack([tp.network("bad", [f32("x")], [f32("y")], [tp.stage([[1]], [[1]])], tp.onnx_program(b"not onnx"))]),
     "cannot be imported"),
    (tp.pack([identity_two_stages(), identity_two_stages()]), "appears twice"),
    # what the header's JSON may not hold
    (_edited('"dynamic": false', '"dynamic": false, "dynamic": true'), 'header JSON: duplicate key "dynamic"'),
    (_raw(_header_text()[:-1] + ', "networks": []}'), 'header JSON: duplicate key "networks"'),
    (_edited('"ident"', '"id\\u0000ent"'), "header JSON: NUL in string"),
    (_edited('"ident"', '"id\x01ent"'), "header JSON: "),
    (_raw(_header_text().replace('"ident"', '"id\xffent"').encode("latin-1")), "header JSON: "),
    (_raw(_header_text() + " x"), f"header JSON: trailing characters at byte {len(_header_text()) + 1}"),
    (_raw(_header_text().encode() + b"\0"), f"header JSON: trailing characters at byte {len(_header_text())}"),
    (_raw("\ufeff" + _header_text()), "header JSON: unexpected character at byte 0"),
    (_raw(""), "header JSON: "),
    (_nested(65), "header JSON: nesting too deep"),
    (_nested(64, "0"), "header JSON: nesting too deep"),
    (_edited('"scale": 1.0', '"scale": 1e999'), "header JSON: bad number"),
    (_edited('"scale": 1.0', '"scale": -1e999'), "header JSON: bad number"),
    (_edited('"scale": 1.0', '"scale": NaN'), "header JSON: "),
    (_edited('"scale": 1.0', '"scale": Infinity'), "header JSON: "),
    (_edited('"scale": 1.0', '"scale": -Infinity'), "header JSON: "),
    # typed fields
    (_edited('"dynamic": false', '"dynamic": 0'), "dynamic: expected true or false"),
    (_edited('"scale": 1.0', '"scale": "1"'), "scale: expected a number"),
    (_edited('"dtype": "float32"', '"dtype": 32'), "dtype: expected a string"),
    (_edited('"ident"', '""'), "network name: names have 1 to 255 bytes"),
    (_edited('"ident"', '"' + "n" * 256 + '"'), "network name: names have 1 to 255 bytes"),
    (_edited('[[1, 4]]', '[[1, 4.5]]'), "dimension: expected an integer in [1, 2147483647]"),
    (_edited('[[1, 4]]', '[[1, 2147483648]]'), "dimension: expected an integer in [1, 2147483647]"),
    (_edited('[[1, 4]]', '[[1, -4]]'), "dimension: expected an integer in [1, 2147483647]"),
    (_edited('[[1, 4]]', '[7]'), "input_shapes: expected an array"),
    (_onnx_blob(-1, 1), "blob offset: expected an integer in [0, 9223372036854775807]"),
    (_onnx_blob(2**63, 1), "blob offset: expected an integer in [0, 9223372036854775807]"),
    (_onnx_blob(float(2**63), 1), "blob offset: expected an integer in [0, 9223372036854775807]"),
    (_onnx_blob(2**63 - 1, 1), "ONNX blob lies outside the file"),
    (_onnx_blob(0, 0), "blob size: expected an integer in [1, 9223372036854775807]"),
    (_onnx_blob(0, 10**30), "blob size: expected an integer in [1, 9223372036854775807]"),
    (_raw("[1]"), 'expected an object holding "networks"'),
    (_raw('{"networks": {}}'), "networks: expected an array"),
    (_raw('{"networks": [7]}'), 'expected an object holding "name"'),
]


@pytest.mark.parametrize("data, reason", BAD_MODELS)
def test_bad_model_data_is_refused_with_a_reason(runtime, capfd, data, reason):
    assert runtime.load(tp.pack([dynamic_sum()]))
    assert runtime.last_load_error() == ""
    capfd.readouterr()
    assert not runtime.load(data)
    error = runtime.last_load_error()
    assert reason in error and f"tqmodel data: {error}\n" in "".join(capfd.readouterr())
    assert runtime.names() == ["sum"]


@pytest.mark.parametrize("data, check", [
    (_nested(64), lambda rt: rt.names() == ["ident"]),  # the deepest nesting allowed
    (_raw(_header_text() + " \r\n\t"), lambda rt: rt.names() == ["ident"]),
    (_edited('"ident"', '"\\u00e9t\\u00e9"'), lambda rt: rt.names() == ["\u00e9t\u00e9"]),
    (_edited('"ident"', '"\\ud83d\\ude00"'), lambda rt: rt.names() == ["\U0001f600"]),
    (_edited('[[1, 4]]', '[[1e0, 4.0]]'), lambda rt: list(rt.info("ident").contents.stages[0].input_shapes[0]
                                                         .dims[:2]) == [1, 4]),
    (_edited('"scale": 1.0', '"scale": 1'), lambda rt: rt.info("ident").contents.input_scales[0] == 1.0),
])
def test_header_forms_that_load(runtime, data, check):
    assert runtime.load(data)
    assert check(runtime)


def test_mutated_headers_load_or_are_refused_with_a_reason(device, capfd):
    """Random byte changes in a valid header never crash the reader, and a refusal always says why."""
    rng = np.random.default_rng(7)
    valid = _raw(_header_text())
    rt = tc.Runtime(device)
    refused = 0
    try:
        for _ in range(400):
            data = bytearray(valid)
            for _ in range(int(rng.integers(1, 4))):
                data[16 + int(rng.integers(0, len(valid) - 16))] = int(rng.integers(0, 256))
            capfd.readouterr()
            if rt.load(bytes(data)):
                rt.close()
                rt = tc.Runtime(device)
            else:
                refused += 1
                assert re.search(r"tqmodel data: \S", "".join(capfd.readouterr()))
    finally:
        rt.close()
    assert refused > 200  # the changes did reach the reader's checks


def test_missing_model_file_is_refused(runtime, tmp_path, capfd, run_threads):
    assert not runtime.lib.tqrt_load_tqmodel(runtime.ptr, str(tmp_path / "none.tqmodel").encode())
    assert "cannot be opened" in "".join(capfd.readouterr())
    assert runtime.last_load_error() == "cannot be opened"
    other_threads = []
    run_threads(lambda: other_threads.append(runtime.last_load_error()), [()])
    assert other_threads == [""]  # each thread has its own


def _load_by_path(runtime, data, tmp_path):
    path = tmp_path / "m.tqmodel"
    path.write_bytes(data)
    return runtime.lib.tqrt_load_tqmodel(runtime.ptr, str(path).encode())


@pytest.mark.parametrize("load", [_load_by_path, lambda runtime, data, tmp_path: runtime.load(data)],
                         ids=["path", "memory"])
def test_a_load_that_succeeds_clears_the_last_reason(runtime, tmp_path, load):
    assert not load(runtime, b"TQMODEL1garbage", tmp_path)
    assert runtime.last_load_error() == "not a tqmodel (bad magic)"
    assert load(runtime, tp.pack([dynamic_sum()]), tmp_path)
    assert runtime.last_load_error() == ""


def test_packer_command_builds_a_loadable_file(runtime, device, tmp_path):
    import json

    description = {"networks": [
        {"name": "scale", "dynamic": False, "inputs": [{"name": "x", "dtype": "int8", "scale": 4.0}],
         "outputs": [{"name": "y"}], "stages": [{"input_shapes": [[3]], "output_shapes": [[3]]}],
         "program": {"kind": "affine", "a": 2.0, "b": 0.5}}]}
    (tmp_path / "d.json").write_text(json.dumps(description))
    assert tp.main([str(tmp_path / "d.json"), "-o", str(tmp_path / "m.tqmodel")]) == 0
    assert runtime.lib.tqrt_load_tqmodel(runtime.ptr, str(tmp_path / "m.tqmodel").encode())
    out = runtime.tensor(tc.TQ_FLOAT32, (3,))
    assert runtime.launch("scale", [runtime.input(np.array([4, -8, 1], np.int8))], [out])
    np.testing.assert_array_equal(device.download(out), [2.5, -3.5, 1.0])


@pytest.mark.parametrize("call, message", [
    (lambda: tp.tensor("x", "float32", 0.5), "float tensors carry scale 1.0"),
    (lambda: tp.tensor("x", "int8", 0.0), "scale must be positive"),
    (lambda: tp.tensor("x", "double"), "unknown dtype"),
    (lambda: tp.builtin_program("sort"), "unknown program"),
    (lambda: tp.network("n", [f32("x")], [f32("y")], [tp.stage([[1], [1]], [[1]])], tp.builtin_program("identity")),
     "one shape per input"),
])
def test_packer_refuses_bad_declarations(call, message):
    with pytest.raises(ValueError, match=message):
        call()
