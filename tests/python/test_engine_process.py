"""The numpy form of Engine.process: shapes, quantisation, output scaling and refusals."""
import numpy as np
import pytest

import kova
from engine_models import net, write_model

STATIC = net("static", program="affine", a=2.0, b=1.0,
             stages=[([[1, 3, 4, 4]], [[1, 3, 4, 4]]), ([[4, 3, 4, 4]], [[4, 3, 4, 4]])])
DYNAMIC = net("dyn", program="sample_sum", dynamic=True, stages=[([[4, 3, 5, 5]], [[4, 1]])])
PAIR = net("pair", program="add", inputs=[("a", "float32", 1.0), ("b", "float32", 1.0)],
           stages=[([[1, 2], [1, 2]], [[1, 2]]), ([[2, 2], [2, 2]], [[2, 2]])])
QUANT = net("quant", inputs=[("x", "int8", 2.0)], outputs=[("y", "int8", 0.5)], stages=[([[1, 10]], [[1, 10]])])
UQUANT = net("uquant", inputs=[("x", "uint8", 1.0)], outputs=[("y", "int32", 0.25)], stages=[([[1, 10]], [[1, 10]])])
HALF = net("half", inputs=[("x", "float16", 1.0)], outputs=[("y", "float16", 1.0)], stages=[([[1, 4]], [[1, 4]])])


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return write_model(tmp_path_factory.mktemp("process") / "m.tqmodel", STATIC, DYNAMIC, PAIR, QUANT, UQUANT, HALF)


@pytest.fixture
def engine(model):
    return kova.Engine(model, 0, kova.SYSIO)


def test_static_network_runs_at_each_stage(engine):
    for batch in (1, 4):
        x = np.arange(batch * 48, dtype=np.float32).reshape(batch, 3, 4, 4)
        out = engine.process("static", {"x": x})
        np.testing.assert_array_equal(out["y"], 2 * x + 1)
        assert out["y"].dtype == np.float32
        assert engine.get_input_shape("static", "x") == [batch, 3, 4, 4]
        assert engine.get_output_shape("static", "y") == [batch, 3, 4, 4]


def test_dynamic_network_takes_any_shape_up_to_the_maximum(engine):
    x = np.arange(2 * 3 * 5 * 2, dtype=np.float32).reshape(2, 3, 5, 2)
    out = engine.process("dyn", {"x": x})
    np.testing.assert_array_equal(out["y"], x.reshape(2, -1).sum(axis=1, keepdims=True))
    assert engine.get_output_shape("dyn", "y") == [2, 1]


def test_non_contiguous_input_is_read_in_c_order(engine):
    base = np.arange(48, dtype=np.float32).reshape(1, 3, 4, 4)
    view = base.transpose(0, 1, 3, 2)
    out = engine.process("static", {"x": view})
    np.testing.assert_array_equal(out["y"], 2 * np.ascontiguousarray(view) + 1)


def test_other_element_types_are_converted_to_float32(engine):
    x = np.arange(48, dtype=np.float64).reshape(1, 3, 4, 4)
    np.testing.assert_array_equal(engine.process("static", {"x": x})["y"], (2 * x + 1).astype(np.float32))


def test_int8_input_quantisation_and_output_scaling(engine):
    # In: round-half-even of v * 2, clamped to int8; the network sees q / 2; out: round(y / 0.5) * 0.5.
    x = np.array([[0.25, 0.75, -0.25, 1.3, -1.3, 63.5, 64.0, -64.25, -70.0, np.nan]], np.float32)
    q = np.clip(np.nan_to_num(np.rint(x * 2), nan=0.0), -128, 127)
    expected = np.clip(np.rint((q / 2) / 0.5), -128, 127) * 0.5
    out = engine.process("quant", {"x": x})
    np.testing.assert_array_equal(out["y"], expected.astype(np.float32))


def test_uint8_input_and_int32_output(engine):
    x = np.array([[-3.0, 0.5, 1.5, 2.5, 254.5, 300.0, 7.0, 8.0, 9.0, 10.0]], np.float32)
    q = np.clip(np.rint(x), 0, 255)
    out = engine.process("uquant", {"x": x})
    np.testing.assert_array_equal(out["y"], (np.rint(q / 0.25) * 0.25).astype(np.float32))


def test_unsupported_input_type(engine):
    with pytest.raises(kova.KovaEngineError, match="^not supported$"):
        engine.process("half", {"x": np.ones((1, 4), np.float32)})


@pytest.mark.parametrize("inputs, log", [
    ({"z": np.zeros((1, 3, 4, 4), np.float32)}, "Bad input tensor 'z' for static."),
    ({"x": np.zeros((3, 4, 4), np.float32)}, "Bad dimension of input tensor x for static, 3(N) vs 4(Y)"),
    ({"x": np.zeros((2, 3, 4, 4), np.float32)}, "Invalid shape for input tensor 'x': [2, 3, 4, 4]"),
    ({}, "Missing input tensor 'x' for static."),
])
def test_static_shape_refusals(engine, inputs, log, capfd):
    with pytest.raises(kova.KovaEngineError, match="^bad input$"):
        engine.process("static", inputs)
    assert log in capfd.readouterr().out
    assert engine.get_input_shape("static", "x") == [4, 3, 4, 4]


@pytest.mark.parametrize("shape, log", [
    ((0, 3, 5, 5), "Invalid value at dim 0 for input tensor 'x': 0"),
    ((5, 3, 5, 5), "Invalid value at dim 0 for input tensor 'x': 5"),
    ((1, 3, 5, 6), "Invalid value at dim 3 for input tensor 'x': 6"),
])
def test_dynamic_shape_refusals(engine, shape, log, capfd):
    with pytest.raises(kova.KovaEngineError, match="^bad input$"):
        engine.process("dyn", {"x": np.zeros(shape, np.float32)})
    assert log in capfd.readouterr().out


def test_inputs_must_share_one_stage(engine, capfd):
    a = np.ones((1, 2), np.float32)
    with pytest.raises(kova.KovaEngineError, match="^bad input$"):
        engine.process("pair", {"a": a, "b": np.ones((2, 2), np.float32)})
    assert "Invalid shape for input tensor 'b': [2, 2]" in capfd.readouterr().out
    with pytest.raises(kova.KovaEngineError, match="^bad input$"):
        engine.process("pair", {"a": a})
    out = engine.process("pair", {"a": a, "b": 2 * a})
    np.testing.assert_array_equal(out["y"], 3 * a)


@pytest.mark.parametrize("mode, message", [(kova.DEVIO, "bad input"), (kova.SYSO, "bad input"),
                                           (kova.SYSI, "bad output")])
def test_numpy_form_needs_host_inputs_and_outputs(model, mode, message, emu_settings):
    engine = kova.Engine(model, 0, mode)
    launches = emu_settings.counters()["launches"]
    with pytest.raises(kova.KovaEngineError, match=f"^{message}$"):
        engine.process("static", {"x": np.zeros((1, 3, 4, 4), np.float32)})
    assert emu_settings.counters()["launches"] == launches


# (old mode, new mode): the host memory of the input side changes alone, of the output side alone, or of both.
MODE_CHANGES = [
    pytest.param(kova.SYSO, kova.SYSIO, id="input-SYSO-SYSIO"),
    pytest.param(kova.DEVIO, kova.SYSI, id="input-DEVIO-SYSI"),
    pytest.param(kova.SYSIO, kova.SYSO, id="input-SYSIO-SYSO"),
    pytest.param(kova.SYSI, kova.SYSIO, id="output-SYSI-SYSIO"),
    pytest.param(kova.DEVIO, kova.SYSO, id="output-DEVIO-SYSO"),
    pytest.param(kova.SYSIO, kova.SYSI, id="output-SYSIO-SYSI"),
    pytest.param(kova.DEVIO, kova.SYSIO, id="both-DEVIO-SYSIO"),
    pytest.param(kova.SYSI, kova.SYSO, id="both-SYSI-SYSO"),
    pytest.param(kova.SYSIO, kova.DEVIO, id="both-SYSIO-DEVIO"),
]
HOST_SIDES = {kova.DEVIO: 0, kova.SYSI: 1, kova.SYSO: 1, kova.SYSIO: 2}  # each mapped to host memory
NUMPY_REFUSAL = {kova.DEVIO: "bad input", kova.SYSO: "bad input", kova.SYSI: "bad output"}


@pytest.mark.parametrize("old, new", MODE_CHANGES)
def test_a_mode_change_after_construction_gives_each_side_the_host_memory_of_the_new_mode(emu, model, old, new):
    engine = kova.Engine(model, 0, old)
    mappings = emu.counters(0)["live_mappings"]
    engine.set_io_mode("static", new)
    assert emu.counters(0)["live_mappings"] - mappings == HOST_SIDES[new] - HOST_SIDES[old]
    if new != kova.SYSIO:
        with pytest.raises(kova.KovaEngineError, match=f"^{NUMPY_REFUSAL[new]}$"):
            engine.process("static", {"x": np.ones((1, 3, 4, 4), np.float32)})
        engine.set_io_mode("static", kova.SYSIO)  # constructor-allocated graphs accept any mode
    for batch in (1, 4):
        x = np.arange(batch * 48, dtype=np.float32).reshape(batch, 3, 4, 4)
        np.testing.assert_array_equal(engine.process("static", {"x": x})["y"], 2 * x + 1)


def test_threads_on_one_engine_do_not_mix_results(engine, run_threads):
    errors = []

    def run(value):
        x = np.full((4, 3, 4, 4), value, np.float32)
        for _ in range(20):
            out = engine.process("static", {"x": x})["y"]
            if not np.array_equal(out, 2 * x + 1):
                errors.append(value)

    run_threads(run, [(v,) for v in range(4)])
    assert errors == []
