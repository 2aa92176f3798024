"""ONNX programs of the emulated network runtime, checked against onnxruntime."""
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "platform" / "tools"))
import tqmodel_pack as tp  # noqa: E402
import tqrt_ctypes as tc  # noqa: E402


@pytest.fixture
def runtime(no_device_leaks):
    device = tc.Device(tc.Platform())
    rt = tc.Runtime(device)
    yield rt
    rt.close()
    device.close()


def affine_onnx():
    """ONNX graph y = x * 2 + 1 over a [N, 4] input with a symbolic batch."""
    import onnx
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node("Mul", ["x", "two"], ["t"]), helper.make_node("Add", ["t", "one"], ["y"])],
        "affine",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 4])],
        [helper.make_tensor("two", TensorProto.FLOAT, [1], [2.0]), helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model.SerializeToString()


def test_dynamic_onnx_network_runs_quantised_inputs_at_any_batch(runtime):
    net = tp.network("aff", [tp.tensor("in", "int8", 4.0)], [tp.tensor("out", "float32")],
                     [tp.stage([[1, 4]], [[1, 4]]), tp.stage([[4, 4]], [[4, 4]])],
                     tp.onnx_program(affine_onnx(), input_names=["x"], output_names=["y"]), dynamic=True)
    assert runtime.load(tp.pack([net]))
    for batch in (3, 1, 4):
        q = np.arange(batch * 4, dtype=np.int8).reshape(batch, 4) - 6
        out = runtime.tensor(tc.TQ_FLOAT32, (4, 4))
        assert runtime.launch("aff", [runtime.input(q)], [out])
        assert out.dims() == (batch, 4)
        np.testing.assert_array_equal(runtime.device.download(out), q / np.float32(4.0) * 2 + 1)


def test_onnx_graph_without_the_declared_tensor_fails_the_launch(runtime, capfd):
    net = tp.network("aff", [tp.tensor("x")], [tp.tensor("y")], [tp.stage([[4, 4]], [[4, 4]])],
                     tp.onnx_program(affine_onnx(), output_names=["missing"]))
    assert runtime.load(tp.pack([net]))
    out = runtime.tensor(tc.TQ_FLOAT32, (4, 4))
    assert not runtime.launch("aff", [runtime.input(np.zeros((4, 4), np.float32))], [out])
    assert "ONNX forward failed" in "".join(capfd.readouterr())


def test_concurrent_onnx_launches_give_each_thread_its_own_result(runtime, run_threads):
    net = tp.network("aff", [tp.tensor("x")], [tp.tensor("y")], [tp.stage([[4, 4]], [[4, 4]])],
                     tp.onnx_program(affine_onnx()))
    assert runtime.load(tp.pack([net]))
    errors = []

    def worker(seed):
        try:
            x = np.random.default_rng(seed).integers(-100, 100, (4, 4)).astype(np.float32)
            inp, out = runtime.input(x), runtime.tensor(tc.TQ_FLOAT32, (4, 4))
            for _ in range(30):
                assert runtime.launch("aff", [inp], [out])
                np.testing.assert_array_equal(runtime.device.download(out), x * 2 + 1)
        except AssertionError as e:  # reported by the main thread
            errors.append(e)

    run_threads(worker, [(i,) for i in range(4)])
    assert not errors


def test_yolox_nano_matches_onnxruntime(runtime, yolox_onnx, sample_image):
    import cv2
    import onnxruntime

    net = tp.network("yolox_nano", [tp.tensor("images")], [tp.tensor("output")],
                     [tp.stage([[1, 3, 416, 416]], [[1, 3549, 85]])], tp.onnx_program(yolox_onnx))
    assert runtime.load(tp.pack([net]))
    image = cv2.resize(cv2.imread(str(sample_image("dog.jpg"))), (416, 416))
    blob = np.ascontiguousarray(image.transpose(2, 0, 1)[None].astype(np.float32))

    out = runtime.tensor(tc.TQ_FLOAT32, (1, 3549, 85))
    assert runtime.launch("yolox_nano", [runtime.input(blob)], [out])
    assert out.dims() == (1, 3549, 85)
    got = runtime.device.download(out)

    session = onnxruntime.InferenceSession(str(yolox_onnx), providers=["CPUExecutionProvider"])
    (expected,) = session.run(["output"], {"images": blob})
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-3)
    assert got[..., 4].max() > 0.5  # the dog is found: the comparison is not between two empty outputs
