"""Launches on caller tensors: copies by IO mode, reported shapes, refusals, dump files."""
import numpy as np
import pytest

import kova
from engine_models import net, write_model

AFFINE = net("affine", program="affine", a=2.0, b=1.0, stages=[([[1, 2, 2, 3]], [[1, 2, 2, 3]])])
DYN = net("dyn", program="sample_sum", dynamic=True, stages=[([[4, 6]], [[4, 1]])])
BYTES = net("u8", inputs=[("x", "uint8", 1.0)], outputs=[("y", "uint8", 1.0)], stages=[([[2, 3]], [[2, 3]])])
SLASHED = net("../up/net", stages=[([[2, 3]], [[2, 3]])])


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return write_model(tmp_path_factory.mktemp("launch") / "m.tqmodel", AFFINE, DYN, BYTES, SLASHED)


def caller_tensors(engine, first, second):
    """An input whose device holds `first` and whose host holds `second`, and a zeroed output."""
    handle = engine.get_handle()
    x = kova.Tensor(handle, first)
    x.sync_s2d()
    x.update_data(second)
    y = kova.Tensor(handle, np.zeros_like(first))
    y.sync_s2d()
    return x, y


@pytest.mark.parametrize("mode, input_copied, output_copied", [
    (kova.SYSIO, True, True), (kova.SYSI, True, False), (kova.SYSO, False, True), (kova.DEVIO, False, False),
])
def test_copies_follow_the_io_mode(model, mode, input_copied, output_copied):
    engine = kova.Engine(model, 0, mode)
    on_device = np.arange(12, dtype=np.float32).reshape(1, 2, 2, 3)
    on_host = on_device + 100
    x, y = caller_tensors(engine, on_device, on_host)
    engine.process("affine", {"x": x}, {"y": y})
    used = on_host if input_copied else on_device
    np.testing.assert_array_equal(y.asnumpy(), 2 * used + 1 if output_copied else np.zeros_like(used))
    y.sync_d2s()
    np.testing.assert_array_equal(y.asnumpy(), 2 * used + 1)


def test_reported_output_shapes_in_every_mode(model):
    for mode in (kova.SYSIO, kova.DEVIO):
        engine = kova.Engine(model, 0, mode)
        handle = engine.get_handle()
        x = kova.Tensor(handle, np.ones((3, 6), np.float32))
        x.sync_s2d()
        y = kova.Tensor(handle, np.zeros((4, 1), np.float32))
        engine.process("dyn", {"x": x}, {"y": y})
        assert engine.get_output_shape("dyn", "y") == [3, 1]
        y.sync_d2s()
        np.testing.assert_array_equal(y.asnumpy()[:3], np.full((3, 1), 6, np.float32))


def test_explicit_input_shapes(model):
    engine = kova.Engine(model, 0, kova.SYSIO)
    handle = engine.get_handle()
    x = kova.Tensor(handle, np.arange(24, dtype=np.float32).reshape(4, 6))
    y = kova.Tensor(handle, np.zeros((4, 1), np.float32))
    engine.process("dyn", {"x": x}, {"x": [2, 6]}, {"y": y})
    assert engine.get_output_shape("dyn", "y") == [2, 1]
    np.testing.assert_array_equal(y.asnumpy()[:2, 0], [15, 51])


@pytest.mark.parametrize("make, message, log", [
    (lambda h: ({"x": kova.Tensor(h, [1, 2, 2, 3], kova.TQ_FLOAT32, False, True)},
                {"y": kova.Tensor(h, np.zeros((1, 2, 2, 3), np.float32))}),
     "bad input", "IOMode Error!, Not found system memory in input tensor: x"),
    (lambda h: ({"x": kova.Tensor(h, np.zeros((1, 2, 2, 3), np.float32))},
                {"y": kova.Tensor(h, [1, 2, 2, 3], kova.TQ_FLOAT32, True, False)}),
     "bad output", "Output Tensor Error!, Not found device memory in output tensor: y"),
    (lambda h: ({"x": kova.Tensor(h, np.zeros((1, 2, 2, 3), np.float32))}, {}),
     "bad output", "Missing output tensor 'y' for affine."),
    (lambda h: ({"x": kova.Tensor(h, np.zeros((1, 2, 2, 3), np.float32)),
                 "w": kova.Tensor(h, np.zeros((1, 2, 2, 3), np.float32))},
                {"y": kova.Tensor(h, np.zeros((1, 2, 2, 3), np.float32))}),
     "bad input", "Bad input tensor 'w' for affine."),
])
def test_caller_tensor_refusals(model, make, message, log, capfd):
    engine = kova.Engine(model, 0, kova.SYSIO)
    inputs, outputs = make(engine.get_handle())
    with pytest.raises(kova.KovaEngineError, match=f"^{message}$"):
        engine.process("affine", inputs, outputs)
    assert log in capfd.readouterr().out


def test_failed_launch_is_reported(model, capfd):
    engine = kova.Engine(model, 0, kova.SYSIO)
    handle = engine.get_handle()
    x = kova.Tensor(handle, np.zeros((1, 2, 2, 3), np.float32))
    y = kova.Tensor(handle, np.zeros((1, 2), np.float32))  # too small for the output
    with pytest.raises(kova.KovaEngineError, match=r"\(3010\)"):
        engine.process("affine", {"x": x}, {"y": y})
    assert "tqrt_launch_tensor_ex() err" in capfd.readouterr().out
    assert engine.get_output_shape("affine", "y") == [1, 2, 2, 3]


def test_threads_share_one_engine_without_the_interpreter_lock(model, run_threads):
    engine = kova.Engine(model, 0, kova.SYSIO)
    handle = engine.get_handle()
    errors = []

    def run(value):
        x = kova.Tensor(handle, np.full((1, 2, 2, 3), value, np.float32))
        y = kova.Tensor(handle, np.zeros((1, 2, 2, 3), np.float32))
        for _ in range(50):
            engine.process("affine", {"x": x}, {"y": y})
            if not np.array_equal(y.asnumpy(), np.full((1, 2, 2, 3), 2 * value + 1, np.float32)):
                errors.append(value)

    run_threads(run, [(v,) for v in range(4)])
    assert errors == []


def dump_files(directory):
    return sorted(p.name for p in directory.iterdir() if p.suffix == ".dat")


def test_dump_files_of_own_tensors(model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KOVA_SAVE_IO_TENSORS", "1")
    engine = kova.Engine(model, 0, kova.SYSIO)
    engine.process("affine", {"x": np.arange(1, 13, dtype=np.float32).reshape(1, 2, 2, 3)})
    names = dump_files(tmp_path)
    assert len(names) == 2 and names[0].startswith("affine_") and names[0].endswith("_in_0.dat")
    # Four dimensions: lines of dims[2] values, an empty line after every dims[3] lines.
    text = (tmp_path / names[0]).read_text()
    assert text == ("1.000 2.000\n3.000 4.000\n5.000 6.000\n\n"
                    "7.000 8.000\n9.000 10.000\n11.000 12.000\n\n")
    assert (tmp_path / names[1]).read_text().startswith("3.000 5.000\n7.000 9.000\n")


def test_dump_files_of_caller_tensors_and_bytes(model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KOVA_SAVE_IO_TENSORS", "1")
    engine = kova.Engine(model, 0, kova.SYSIO)
    handle = engine.get_handle()
    x = kova.Tensor(handle, np.array([[1, 2, 255], [0, 7, 200]], np.uint8))
    y = kova.Tensor(handle, np.zeros((2, 3), np.uint8))
    engine.process("u8", {"x": x}, {"y": y})
    names = dump_files(tmp_path)
    assert len(names) == 2 and names[0].endswith("_u8_in_0.dat") and names[0][0].isdigit()
    # Two dimensions: one line, a blank after each value; bytes as signed 8-bit values.
    assert (tmp_path / names[0]).read_text() == "001 002 -01 000 007 -56 "


def test_dump_names_from_the_model_stay_in_the_directory(model, tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("KOVA_SAVE_IO_TENSORS", "1")
    engine = kova.Engine(model, 0, kova.SYSIO)
    engine.process("../up/net", {"x": np.ones((2, 3), np.float32)})
    assert [n.startswith(".._up_net_") for n in dump_files(work)] == [True, True]
    assert dump_files(tmp_path) == []


@pytest.mark.parametrize("value", ["0", "11", "true", "1 "])
def test_no_dump_unless_exactly_one(model, tmp_path, monkeypatch, value):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KOVA_SAVE_IO_TENSORS", value)
    kova.Engine(model, 0, kova.SYSIO).process("affine", {"x": np.ones((1, 2, 2, 3), np.float32)})
    assert dump_files(tmp_path) == []
