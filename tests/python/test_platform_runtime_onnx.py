"""ONNX programs of the emulated network runtime, checked against onnxruntime."""
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "platform" / "tools"))
import tqmodel_pack as tp  # noqa: E402
import tqrt_ctypes as tc  # noqa: E402
from engine_models import affine_onnx  # noqa: E402


@pytest.fixture
def runtime(no_device_leaks):
    device = tc.Device(tc.Platform())
    rt = tc.Runtime(device)
    yield rt
    rt.close()
    device.close()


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


def graph(nodes, inputs, outputs, initialisers=(), opset=13):
    """ONNX bytes of float tensors; inputs and outputs as {name: shape} (None: left to shape inference)."""
    import onnx
    from onnx import TensorProto, helper

    model = helper.make_model(helper.make_graph(
        nodes, "case",
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs.items()],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs.items()],
        list(initialisers)), opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def conv_onnx():
    """A 3x3 convolution with 4 filters and a sigmoid over a fixed [1, 3, 8, 8] input."""
    from onnx import helper, numpy_helper

    w = np.random.default_rng(3).normal(0, 0.5, (4, 3, 3, 3)).astype(np.float32)
    return graph([helper.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
                  helper.make_node("Sigmoid", ["c"], ["y"])],
                 {"x": [1, 3, 8, 8]}, {"y": [1, 4, 8, 8]}, [numpy_helper.from_array(w, "w")])


def matmul_onnx():
    """x [N, 4] times fixed weights [4, 6]."""
    from onnx import helper, numpy_helper

    w = np.arange(24, dtype=np.float32).reshape(4, 6)
    return graph([helper.make_node("MatMul", ["x", "w"], ["y"])], {"x": ["N", 4]}, {"y": ["N", 6]},
                 [numpy_helper.from_array(w, "w")])


# The second stage gives the weights [4, 6] rows of 5.
UNCOMPILABLE = tp.network("mm", [tp.tensor("x")], [tp.tensor("y")],
                          [tp.stage([[2, 4]], [[2, 6]]), tp.stage([[2, 5]], [[2, 6]])], tp.onnx_program(matmul_onnx()))

# (network built from the packer, text the logged reason holds)
UNLOADABLE = [
    (tp.network("aff", [tp.tensor("x")], [tp.tensor("y")], [tp.stage([[4, 4]], [[4, 4]])],
                tp.onnx_program(affine_onnx(), output_names=["missing"])), "graph has no tensor 'missing'"),
    (tp.network("aff", [tp.tensor("x")], [tp.tensor("y")], [tp.stage([[4, 4]], [[4, 4]])],
                tp.onnx_program(affine_onnx(), input_names=["other"])), "graph input 'x' is fed by no input"),
    (tp.network("aff", [tp.tensor("a"), tp.tensor("b")], [tp.tensor("y")], [tp.stage([[4, 4], [4, 4]], [[4, 4]])],
                tp.onnx_program(affine_onnx(), input_names=["x", "x"])), "graph input 'x' is fed by two inputs"),
    (UNCOMPILABLE, "OpenVINO cannot compile the graph"),
    (tp.network("mm", [tp.tensor("x")], [tp.tensor("y")], [tp.stage([[2, 4]], [[2, 6]]), tp.stage([[3, 4]], [[3, 5]])],
                tp.onnx_program(matmul_onnx())),
     "stage 1: graph output 'y' has shape [3, 6], the network declares [3, 5]"),
]


@pytest.mark.parametrize("net, reason", UNLOADABLE)
def test_graph_the_engine_cannot_run_is_refused_at_load(runtime, capfd, net, reason):
    assert not runtime.load(tp.pack([net]))
    log = "".join(capfd.readouterr())
    assert f'network "{net["name"]}": ' in log and reason in log
    assert runtime.names() == []


def test_engine_refuses_a_model_whose_graph_cannot_be_compiled(tmp_path):
    import kova

    path = tmp_path / "bad.tqmodel"
    path.write_bytes(tp.pack([UNCOMPILABLE]))
    with pytest.raises(kova.KovaEngineError,
                       match='^invalid tqmodel: network "mm": stage 1: OpenVINO cannot compile the graph: .*MatMul'):
        kova.Engine(str(path), 0, kova.SYSIO)


def test_static_stages_of_a_fixed_shape_graph_each_run_at_their_own_batch(runtime):
    """The graph declares batch 1; the network's stages take 1, 4 and 2 samples."""
    import onnxruntime

    batches = (1, 4, 2)
    net = tp.network("conv", [tp.tensor("x")], [tp.tensor("y")],
                     [tp.stage([[n, 3, 8, 8]], [[n, 4, 8, 8]]) for n in batches], tp.onnx_program(conv_onnx()))
    assert runtime.load(tp.pack([net]))
    session = onnxruntime.InferenceSession(conv_onnx(), providers=["CPUExecutionProvider"])
    for n in (4, 1, 2, 4):
        x = np.random.default_rng(n).normal(0, 2, (n, 3, 8, 8)).astype(np.float32)
        out = runtime.tensor(tc.TQ_FLOAT32, (n, 4, 8, 8))
        assert runtime.launch("conv", [runtime.input(x)], [out])
        expected = np.concatenate([session.run(["y"], {"x": x[i:i + 1]})[0] for i in range(n)])
        np.testing.assert_allclose(runtime.device.download(out), expected, rtol=1e-5, atol=1e-6)


def test_failed_inference_fails_the_launch_and_the_next_one_runs(runtime, capfd):
    """A dynamic network adds two inputs of [1..4, 4] rows, which the graph cannot broadcast unless they match."""
    from onnx import helper

    onnx_bytes = graph([helper.make_node("Add", ["a", "b"], ["y"])], {"a": ["N", 4], "b": ["M", 4]}, {"y": ["K", 4]})
    net = tp.network("sum", [tp.tensor("a"), tp.tensor("b")], [tp.tensor("y")],
                     [tp.stage([[4, 4], [4, 4]], [[4, 4]])], tp.onnx_program(onnx_bytes), dynamic=True)
    assert runtime.load(tp.pack([net]))
    out = runtime.tensor(tc.TQ_FLOAT32, (4, 4))
    capfd.readouterr()
    a, b = np.ones((2, 4), np.float32), np.ones((3, 4), np.float32)
    assert not runtime.launch("sum", [runtime.input(a), runtime.input(b)], [out])
    assert "network 'sum': ONNX inference failed" in "".join(capfd.readouterr())
    b = np.arange(8, dtype=np.float32).reshape(2, 4)
    assert runtime.launch("sum", [runtime.input(a), runtime.input(b)], [out])
    assert out.dims() == (2, 4)
    np.testing.assert_array_equal(runtime.device.download(out), a + b)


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
