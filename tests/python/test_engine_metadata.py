"""Engine construction, loading, metadata, IO-mode bookkeeping and tensor maps."""
import pathlib

import numpy as np
import pytest

import kova
from engine_models import net, write_model

STAGED = net("staged", stages=[([[1, 3, 8, 8]], [[1, 3, 8, 8]]), ([[4, 3, 6, 10]], [[4, 3, 6, 10]])])
QUANT = net("quant", inputs=[("a", "int8", 2.0), ("b", "float32", 1.0)], outputs=[("s", "uint8", 0.5)],
            program="add", stages=[([[1, 4], [1, 4]], [[1, 4]])])


@pytest.fixture
def model(tmp_path):
    return write_model(tmp_path / "two.tqmodel", STAGED, QUANT)


def test_metadata_of_a_loaded_model(model):
    engine = kova.Engine(model, 0, kova.SYSIO)
    assert engine.get_graph_names() == ["staged", "quant"]
    assert engine.get_device_id() == 0
    assert engine.graph_is_dynamic("staged") is False
    assert engine.get_input_names("quant") == ["a", "b"]
    assert engine.get_output_names("quant") == ["s"]
    assert engine.get_max_input_shapes("staged") == {"x": [4, 3, 8, 10]}
    assert engine.get_max_output_shapes("staged") == {"y": [4, 3, 8, 10]}
    assert engine.get_input_shape("staged", "x") == [4, 3, 8, 10]
    assert engine.get_output_shape("staged", "y") == [4, 3, 8, 10]
    assert engine.get_input_dtype("quant", "a") == kova.TQ_INT8
    assert engine.get_output_dtype("quant", "s") == kova.TQ_UINT8
    assert engine.get_input_scale("quant", "a") == 2.0
    assert engine.get_output_scale("quant", "s") == 0.5
    assert engine.get_input_scale("quant", "b") == 1.0


def test_unknown_tensor_names_give_neutral_answers(model):
    engine = kova.Engine(model, 0, kova.SYSIO)
    assert engine.get_input_shape("staged", "nope") == []
    assert engine.get_output_shape("nope", "y") == []
    assert engine.get_input_dtype("staged", "nope") == kova.TQ_FLOAT32
    assert engine.get_input_scale("staged", "nope") == 0.0
    assert engine.get_output_scale("quant", "nope") == 0.0
    assert engine.get_input_shape("staged", "x") == [4, 3, 8, 10]


@pytest.mark.parametrize("call", [
    lambda e: e.graph_is_dynamic("nope"),
    lambda e: e.get_input_names("nope"),
    lambda e: e.get_max_output_shapes("nope"),
    lambda e: e.set_io_mode("nope", kova.SYSIO),
    lambda e: e.create_input_tensors_map("nope"),
    lambda e: e.process("nope", {"x": np.zeros((1, 3, 8, 8), np.float32)}),
])
def test_unknown_graph_is_refused(model, call):
    engine = kova.Engine(model, 0, kova.SYSIO)
    with pytest.raises(kova.KovaEngineError, match="^invalid argument$"):
        call(engine)


def test_runtime_only_engine_then_load(model):
    engine = kova.Engine(0)
    assert engine.get_graph_names() == []
    assert engine.load(model) is True
    assert engine.get_graph_names() == ["staged", "quant"]
    assert engine.get_input_shape("quant", "a") == [1, 4]
    # The same networks again add nothing.
    assert engine.load(model) is False


def test_engine_on_a_handle_shares_the_device(model):
    handle = kova.Handle(0)
    engine = kova.Engine(handle)
    assert engine.get_device_id() == 0
    other = engine.get_handle()
    assert other is not engine.get_handle()
    assert other.get_device_id() == 0


def test_bytes_constructor_and_load(model):
    data = pathlib.Path(model).read_bytes()
    engine = kova.Engine(data, len(data), 0, kova.SYSIO)
    assert engine.get_graph_names() == ["staged", "quant"]
    empty = kova.Engine(0)
    assert empty.load(data, len(data) - 1) is False
    assert empty.load(data, len(data)) is True


@pytest.mark.parametrize("make, message", [
    (lambda p, d: kova.Engine(p + ".missing", 0, kova.SYSIO), r"invalid tqmodel: \S+\.missing does not exist"),
    (lambda p, d: kova.Engine(d, len(d) + 1, 0, kova.SYSIO), "invalid argument"),
    (lambda p, d: kova.Engine(b"TQMODEL1garbage", 15, 0, kova.SYSIO), r"invalid tqmodel: not a tqmodel \(bad magic\)"),
])
def test_constructor_failures(model, make, message, capfd):
    data = pathlib.Path(model).read_bytes()
    with pytest.raises(kova.KovaEngineError, match=f"^{message}$"):
        make(model, data)


def test_missing_file_is_logged(model, capfd):
    assert kova.Engine(0).load(model + ".missing") is False
    assert f"tqmodel {model}.missing does not exist" in capfd.readouterr().out


def test_model_path_is_positional_only(model):
    with pytest.raises(TypeError):
        kova.Engine(tqmodel_path=model, dev_id=0, mode=kova.SYSIO)


def test_io_mode_after_own_allocation(tmp_path, model):
    engine = kova.Engine(0)
    engine.load(model)
    engine.set_io_mode("staged", kova.SYSI)
    engine.set_io_mode("staged", kova.SYSIO)  # replaced while not allocated
    engine.process("staged", {"x": np.ones((1, 3, 8, 8), np.float32)})
    engine.set_io_mode("staged", kova.SYSIO)
    with pytest.raises(kova.KovaEngineError, match="^Engine related error$"):
        engine.set_io_mode("staged", kova.SYSI)
    # The recorded mode stays: the numpy form still works.
    out = engine.process("staged", {"x": np.full((1, 3, 8, 8), 2, np.float32)})
    np.testing.assert_array_equal(out["y"], np.full((1, 3, 8, 8), 2, np.float32))


def test_later_loaded_graph_is_allocated_on_first_use_with_its_own_mode(model, tmp_path):
    engine = kova.Engine(model, 0, kova.SYSIO)
    assert engine.load(write_model(tmp_path / "late.tqmodel", net("late", stages=[([[1, 2]], [[1, 2]])])))
    x = np.ones((1, 2), np.float32)
    with pytest.raises(kova.KovaEngineError, match="^invalid argument$"):
        engine.process("late", {"x": x})
    engine.set_io_mode("late", kova.SYSIO)
    np.testing.assert_array_equal(engine.process("late", {"x": x})["y"], x)


@pytest.mark.parametrize("mode, host, device", [(0, True, False), (1, False, True), (-1, True, True)])
def test_tensor_maps(model, mode, host, device):
    engine = kova.Engine(model, 0, kova.SYSIO)
    inputs = engine.create_input_tensors_map("quant", mode)
    outputs = engine.create_output_tensors_map("staged", mode)
    assert sorted(inputs) == ["a", "b"]
    assert inputs["a"].dtype() == kova.TQ_INT8 and inputs["a"].shape() == [1, 4]
    assert outputs["y"].shape() == [4, 3, 8, 10]
    for tensor in list(inputs.values()) + list(outputs.values()):
        assert tensor.is_sys_data_valid() == host
        assert tensor.is_dev_data_valid() == device


def test_tensor_maps_follow_the_default_mode(model):
    engine = kova.Engine(model, 0, kova.DEVIO)
    tensor = engine.create_input_tensors_map("staged")["x"]
    assert not tensor.is_sys_data_valid() and tensor.is_dev_data_valid()


def test_stage_maximum_keeps_stage_zero_dimensions(tmp_path):
    odd = net("odd", stages=[([[2, 5]], [[2, 5]]), ([[7, 1]], [[7, 1]])])
    engine = kova.Engine(write_model(tmp_path / "odd.tqmodel", odd), 0, kova.SYSIO)
    assert engine.get_max_input_shapes("odd") == {"x": [7, 5]}
    assert engine.get_max_output_shapes("odd") == {"y": [7, 5]}


def test_failed_constructor_releases_device_and_memory(model, no_device_leaks):
    emu = no_device_leaks
    contexts = emu.counters()["open_contexts"]
    emu.fail_next("tq_malloc_device_byte_heap_mask")
    with pytest.raises(RuntimeError, match="no enough device memory"):
        kova.Engine(model, 0, kova.SYSIO)
    assert emu.counters()["open_contexts"] == contexts


def test_engine_releases_everything(model, no_device_leaks):
    contexts = no_device_leaks.counters()["open_contexts"]
    engine = kova.Engine(model, 0, kova.SYSIO)
    engine.process("staged", {"x": np.ones((1, 3, 8, 8), np.float32)})
    tensors = engine.create_output_tensors_map("staged")
    del engine, tensors
    assert no_device_leaks.counters()["open_contexts"] == contexts
