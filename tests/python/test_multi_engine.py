"""MultiEngine: one network on several emulated TPUs, numpy and tensor forms."""
import re

import numpy as np
import pytest

import kova
from engine_models import DEVICES, net, write_model, yolox_network


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("multi_models")
    return {
        # batch 4: y = 2x + 1
        "affine": write_model(d / "affine.tqmodel", net("aff", "affine", a=2.0, b=1.0,
                                                         stages=(([[4, 3, 2]], [[4, 3, 2]]),))),
        # batch 1: per-sample sum of 5 values
        "sum": write_model(d / "sum.tqmodel", net("sum", "sample_sum", stages=(([[1, 5]], [[1, 1]]),))),
        # batch 2, quantised: int8 input (scale 4), int8 output (scale 0.5)
        "int8": write_model(d / "int8.tqmodel", net("q", "identity", inputs=(("x", "int8", 4.0),),
                                                     outputs=(("y", "int8", 0.5),),
                                                     stages=(([[2, 6]], [[2, 6]]),))),
        # two inputs, batch 2: z = x + w
        "add": write_model(d / "add.tqmodel", net("add", "add", inputs=(("x", "float32", 1.0), ("w", "float32", 1.0)),
                                                  stages=(([[2, 3], [2, 3]], [[2, 3]]),))),
    }


def single_engine_reference(path, inputs):
    """Runs the batch one network batch at a time on one SYSIO engine."""
    engine = kova.Engine(path, 0, kova.SYSIO)
    graph = engine.get_graph_names()[0]
    batch = engine.get_input_shape(graph, engine.get_input_names(graph)[0])[0]
    n = next(iter(inputs.values())).shape[0]
    parts = [engine.process(graph, {k: v[i:i + batch] for k, v in inputs.items()}) for i in range(0, n, batch)]
    return {name: np.concatenate([p[name] for p in parts]) for name in parts[0]}


@pytest.mark.parametrize("model, inputs", [
    ("affine", {"x": np.arange(12 * 3 * 2, dtype=np.float32).reshape(12, 3, 2)}),   # 3 sub-batches
    ("sum", {"x": np.arange(32 * 5, dtype=np.float32).reshape(32, 5) / 7}),           # 32 sub-batches on 4 TPUs
    ("int8", {"x": np.linspace(-40, 40, 8 * 6, dtype=np.float32).reshape(8, 6)}),     # quantised both ways
    ("add", {"x": np.arange(6 * 3, dtype=np.float32).reshape(6, 3),
             "w": -3 * np.arange(6 * 3, dtype=np.float32).reshape(6, 3)}),
])
def test_numpy_process_equals_single_engine(four_devices, models, model, inputs):
    multi = kova.MultiEngine(models[model], list(range(DEVICES)))
    got = multi.process(inputs)
    want = single_engine_reference(models[model], inputs)
    assert got.keys() == want.keys()
    for name in want:
        assert got[name].dtype == np.float32
        np.testing.assert_array_equal(got[name], want[name])


def test_numpy_process_keeps_sample_order_and_accepts_views(four_devices, models):
    multi = kova.MultiEngine(models["sum"], [0, 1, 2, 3])
    x = np.arange(5 * 24, dtype=np.float32).reshape(5, 24).T  # non-contiguous view of 24 samples
    got = multi.process({"x": x})["y"]
    np.testing.assert_array_equal(got[:, 0], x.sum(axis=1))
    # a second call hands out positions from the start again
    np.testing.assert_array_equal(multi.process({"x": x[:4]})["y"][:, 0], x[:4].sum(axis=1))


def test_numpy_process_of_no_samples_returns_empty_arrays(four_devices, models):
    multi = kova.MultiEngine(models["affine"], [0, 1])
    got = multi.process({"x": np.zeros((0, 3, 2), np.float32)})
    assert got["y"].shape == (0, 3, 2)


def test_outputs_left_on_device_come_back_as_zeros(four_devices, models):
    multi = kova.MultiEngine(models["affine"], [0, 1], sys_out=False)
    got = multi.process({"x": np.ones((8, 3, 2), np.float32)})
    assert got["y"].shape == (8, 3, 2) and not got["y"].any()


def test_tensor_process_returns_new_outputs_in_input_order(four_devices, models, no_device_leaks):
    multi = kova.MultiEngine(models["sum"], [0, 1, 2, 3])
    handle = kova.Handle(0)
    samples = [np.full((1, 5), i, np.float32) for i in range(9)]
    inputs = [{"x": kova.Tensor(handle, s)} for s in samples]
    results = multi.process(inputs)
    assert len(results) == 9
    for i, result in enumerate(results):
        assert list(result) == ["y"]
        np.testing.assert_array_equal(result["y"].asnumpy(), [[5.0 * i]])
    # inputs stay the caller's and unchanged
    np.testing.assert_array_equal(inputs[3]["x"].asnumpy(), samples[3])
    del results, inputs, multi


def test_tensor_process_outputs_stay_on_device_without_sys_out(four_devices, models):
    multi = kova.MultiEngine(models["sum"], [0, 1], sys_out=False)
    (result,) = multi.process([{"x": kova.Tensor(kova.Handle(0), np.ones((1, 5), np.float32))}])
    assert result["y"].is_dev_data_valid() and not result["y"].is_sys_data_valid()


def test_repeated_tpu_id_gives_two_workers_on_one_device(emu_settings, models):
    multi = kova.MultiEngine(models["sum"], [0, 0])
    assert multi.get_device_ids() == [0, 0]
    x = np.arange(10, dtype=np.float32).reshape(2, 5)
    np.testing.assert_array_equal(multi.process({"x": x})["y"][:, 0], x.sum(axis=1))


def test_queries_answer_from_the_first_engine(four_devices, models):
    multi = kova.MultiEngine(tqmodel_path=models["add"], tpu_ids=[2, 3])
    assert multi.get_device_ids() == [2, 3]
    assert multi.get_graph_names() == ["add"]
    assert multi.get_input_names("add") == ["x", "w"]
    assert multi.get_output_names("add") == ["y"]
    assert multi.get_input_shape("add", "w") == [2, 3]
    assert multi.get_output_shape("add", "y") == [2, 3]


@pytest.mark.parametrize("args, message", [
    (([],), "Input TPU List is empty!"),
    (([0, 4],), "Can not find tpu '4'."),
    (([-1],), "Can not find tpu '-1'."),
    (([0], True, -1), "graph_idx error: idx[-1] vs. size[1]"),
    (([0], True, 1), "graph_idx error: idx[1] vs. size[1]"),
])
def test_bad_construction_raises(four_devices, models, no_device_leaks, args, message):
    with pytest.raises(kova.KovaEngineError, match=re.escape(message) + r" \(status 3002\)"):
        kova.MultiEngine(models["affine"], *args)


@pytest.mark.parametrize("model, inputs, message, status", [
    ("affine", {"x": np.zeros((10, 3, 2), np.float32)}, "Batch Size not support!", 3007),
    # 4 TPUs allow 4 * 8 sub-batches of 1 sample
    ("sum", {"x": np.zeros((33, 5), np.float32)}, "Input batch size is too Large, max is 32, current is 33", 3007),
    ("add", {"x": np.zeros((2, 3), np.float32)}, "Input Tensor map error!", 3002),
    ("affine", {}, "Input Tensor map error!", 3002),
    ("affine", {"x": np.zeros((4, 3), np.float32)}, "Input tensor x holds 12 values, 24 needed", 3007),
])
def test_numpy_inputs_that_cannot_be_split_raise(four_devices, models, model, inputs, message, status):
    multi = kova.MultiEngine(models[model], [0, 1, 2, 3])
    with pytest.raises(kova.KovaEngineError, match=re.escape(message) + rf" \(status {status}\)"):
        multi.process(inputs)
    if model == "sum":  # the engine stays usable
        assert multi.process({"x": np.ones((32, 5), np.float32)})["y"].shape == (32, 1)


def test_tensor_process_input_errors(four_devices, models):
    multi = kova.MultiEngine(models["add"], [0, 1])
    with pytest.raises(kova.KovaEngineError, match=r"Input Empty! \(status 3008\)"):
        multi.process([])
    x = kova.Tensor(kova.Handle(0), np.ones((2, 3), np.float32))
    with pytest.raises(kova.KovaEngineError, match=r"Input Tensor map error! \(status 3002\)"):
        multi.process([{"x": x, "w": x}, {"x": x}])


def test_worker_failure_is_raised_and_the_engine_recovers(four_devices, models, no_device_leaks):
    multi = kova.MultiEngine(models["sum"], [0, 1])
    handle = kova.Handle(0)
    good = kova.Tensor(handle, np.ones((1, 5), np.float32))
    wrong_size = kova.Tensor(handle, np.ones((1, 7), np.float32))
    with pytest.raises(kova.KovaTensorError):
        multi.process([{"x": good}, {"x": wrong_size}, {"x": good}])
    results = multi.process([{"x": good}, {"x": good}])
    assert [r["y"].asnumpy()[0, 0] for r in results] == [5.0, 5.0]
    del results, multi, good, wrong_size


def test_a_worker_short_of_device_memory_at_start_allocates_again_for_later_items(emu, models):
    good = kova.Tensor(kova.Handle(0), np.ones((1, 5), np.float32))
    # Room for the engine's own tensors ([1, 5] in, [1, 1] out), not for the worker's input tensor.
    emu.set_memory_size(0, emu.counters(0)["live_bytes"] + (5 + 1) * 4)
    multi = kova.MultiEngine(models["sum"], [0])
    with pytest.raises(RuntimeError, match="^no enough device memory$"):
        multi.process([{"x": good}])
    emu.reset()
    assert [r["y"].asnumpy()[0, 0] for r in multi.process([{"x": good}, {"x": good}])] == [5.0, 5.0]


def test_trace_lines_and_timing_lines(four_devices, models, capfd):
    multi = kova.MultiEngine(models["sum"], [0])
    multi.process({"x": np.ones((1, 5), np.float32)})
    assert "Thread[" not in capfd.readouterr().out  # print flag off: silent
    multi.set_print_flag(True)
    multi.set_print_time(True)
    multi.process({"x": np.ones((1, 5), np.float32)})
    out = capfd.readouterr().out
    # the logger shares standard output, so a trace line may have a log line glued to its end
    messages = re.findall(r"# File\[[^\]]+:\d+\], Thread\[\d+\], ([^\n\[]*)", out)
    item = ["Try Get Data!", "get_input_data try lock!", "Start get_input_data!", "End get_input_data",
            "Start Inference!", "End Inference!", "End Merge Result!", "Result notify..."]
    taken = next(i for i, m in enumerate(messages) if m.startswith("End get_input_data"))
    assert [m.split(",")[0] for m in messages[taken - 3:taken + 5]] == item
    assert re.search(r"Function\[process\]-\[MultiEngine Push data\] time use: \d+\.\d{4} ms", out)
    assert re.search(r"Function\[GetResultNpyFast\]-\[MultiEngine  Get Result\] time use: \d+\.\d{4} ms", out)
    multi.set_print_flag(False)


@pytest.mark.timeout(300)
def test_yolox_nano_matches_single_engine(four_devices, yolox_onnx, tmp_path):
    path = write_model(tmp_path / "yolox.tqmodel", yolox_network(yolox_onnx))
    images = np.random.default_rng(7).uniform(0, 255, (4, 3, 416, 416)).astype(np.float32)
    got = kova.MultiEngine(path, [0, 1, 2, 3]).process({"images": images})["output"]
    want = single_engine_reference(path, {"images": images})["output"]
    assert got.shape == (4, 3549, 85)
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)
