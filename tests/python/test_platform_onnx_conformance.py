"""The runtime's ONNX programs compute what the graph says: small graphs of the operators that detectors and
segmenters use, each packed as a tqmodel, run on the emulated device and compared with onnxruntime."""
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "platform" / "tools"))
import tqmodel_pack as tp  # noqa: E402
import tqrt_ctypes as tc  # noqa: E402

onnx = pytest.importorskip("onnx")
onnxruntime = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper  # noqa: E402

RTOL = 1e-4


@pytest.fixture(scope="module")
def runtime():
    device = tc.Device(tc.Platform())
    rt = tc.Runtime(device)
    yield rt
    rt.close()
    device.close()


def const(name, array):
    array = np.asarray(array)
    kind = TensorProto.INT64 if array.dtype == np.int64 else TensorProto.FLOAT
    return helper.make_tensor(name, kind, array.shape, array.flatten().tolist())


def weights(seed, *shape):
    return np.random.default_rng(seed).normal(0, 0.5, shape).astype(np.float32)


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


# name: (nodes, graph inputs {name: shape}, initialisers {name: array}, outputs, opset)
CASES = {
    "conv": ([node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[2, 2])],
             {"x": [1, 3, 9, 9]}, {"w": weights(1, 4, 3, 3, 3), "b": weights(2, 4)}, ["y"], 13),
    "conv_batchnorm_silu": (
        [node("Conv", ["x", "w"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
         node("BatchNormalization", ["c", "scale", "bias", "mean", "var"], ["n"], epsilon=1e-3),
         node("Sigmoid", ["n"], ["s"]), node("Mul", ["n", "s"], ["y"])],
        {"x": [1, 3, 8, 8]},
        {"w": weights(3, 6, 3, 3, 3), "scale": weights(4, 6) + 1, "bias": weights(5, 6), "mean": weights(6, 6),
         "var": np.abs(weights(7, 6)) + 0.5},
        ["y"], 13),
    "sigmoid": ([node("Sigmoid", ["x"], ["y"])], {"x": [2, 3, 5]}, {}, ["y"], 13),
    "silu": ([node("Sigmoid", ["x"], ["s"]), node("Mul", ["x", "s"], ["y"])], {"x": [1, 4, 6, 6]}, {}, ["y"], 13),
    "leaky_relu": ([node("LeakyRelu", ["x"], ["y"], alpha=0.1)], {"x": [1, 4, 5, 5]}, {}, ["y"], 13),
    "matmul_weights": ([node("MatMul", ["x", "w"], ["y"])], {"x": [1, 5, 8]}, {"w": weights(8, 8, 6)}, ["y"], 13),
    "matmul_two_inputs": ([node("MatMul", ["a", "b"], ["y"])], {"a": [1, 5, 8], "b": [1, 8, 6]}, {}, ["y"], 13),
    "matmul_two_inputs_sigmoid": ([node("MatMul", ["a", "b"], ["m"]), node("Sigmoid", ["m"], ["y"])],
                                  {"a": [1, 5, 8], "b": [1, 8, 6]}, {}, ["y"], 13),
    "gemm_weights": ([node("Gemm", ["x", "w"], ["y"], transB=1)], {"x": [4, 8]}, {"w": weights(9, 6, 8)}, ["y"], 13),
    "gemm_weights_bias_sigmoid": ([node("Gemm", ["x", "w", "c"], ["m"], transB=1), node("Sigmoid", ["m"], ["y"])],
                                  {"x": [4, 8]}, {"w": weights(9, 6, 8), "c": weights(10, 6)}, ["y"], 13),
    "gemm_alpha_beta": ([node("Gemm", ["x", "w", "c"], ["y"], transB=1, alpha=0.5, beta=2.0)],
                        {"x": [4, 8]}, {"w": weights(13, 6, 8), "c": weights(14, 6)}, ["y"], 13),
    "gemm_transposed_a": ([node("Gemm", ["x", "w", "c"], ["y"], transA=1, alpha=1.5)],
                          {"x": [8, 4]}, {"w": weights(15, 8, 6), "c": weights(16, 4, 6)}, ["y"], 13),
    "gemm_two_inputs": ([node("Gemm", ["a", "b"], ["y"])], {"a": [4, 8], "b": [8, 6]}, {}, ["y"], 13),
    "gemm_two_inputs_bias_sigmoid": ([node("Gemm", ["a", "b", "c"], ["m"], transB=1, alpha=2.0, beta=0.5),
                                      node("Sigmoid", ["m"], ["y"])],
                                     {"a": [4, 8], "b": [6, 8], "c": [6]}, {}, ["y"], 13),
    "reshape": ([node("Reshape", ["x", "shape"], ["y"])], {"x": [1, 4, 6]},
                {"shape": np.array([1, 2, 12], np.int64)}, ["y"], 13),
    "transpose": ([node("Transpose", ["x"], ["y"], perm=[0, 2, 3, 1])], {"x": [1, 2, 3, 4]}, {}, ["y"], 13),
    "concat": ([node("Concat", ["a", "b"], ["y"], axis=1)], {"a": [1, 2, 4, 4], "b": [1, 3, 4, 4]}, {}, ["y"], 13),
    "slice": ([node("Slice", ["x", "starts", "ends", "axes"], ["y"])], {"x": [1, 8, 6]},
              {"starts": np.array([2], np.int64), "ends": np.array([6], np.int64), "axes": np.array([1], np.int64)},
              ["y"], 13),
    "split": ([node("Split", ["x"], ["y0", "y1"], axis=1, split=[2, 4])], {"x": [1, 6, 4, 4]}, {}, ["y0", "y1"], 11),
    "split_sizes_input": ([node("Split", ["x", "parts"], ["y0", "y1"], axis=1)], {"x": [1, 6, 4, 4]},
                          {"parts": np.array([2, 4], np.int64)}, ["y0", "y1"], 13),
    "split_sizes_constant": ([node("Constant", [], ["parts"], value=const("v", np.array([5, 1], np.int64))),
                              node("Split", ["x", "parts"], ["y0", "y1"], axis=-1)], {"x": [2, 3, 6]}, {},
                             ["y0", "y1"], 13),
    "resize_nearest": ([node("Resize", ["x", "roi", "scales"], ["y"], mode="nearest")], {"x": [1, 2, 3, 4]},
                       {"roi": np.zeros(0, np.float32), "scales": np.array([1, 1, 2, 2], np.float32)}, ["y"], 13),
    "upsample": ([node("Upsample", ["x", "scales"], ["y"], mode="nearest")], {"x": [1, 2, 3, 4]},
                 {"scales": np.array([1, 1, 2, 2], np.float32)}, ["y"], 9),
    "maxpool": ([node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], strides=[2, 2])], {"x": [1, 3, 8, 8]}, {},
                ["y"], 13),
    "maxpool_same": ([node("MaxPool", ["x"], ["y"], kernel_shape=[5, 5], pads=[2, 2, 2, 2])], {"x": [1, 3, 8, 8]},
                     {}, ["y"], 13),
    "softmax": ([node("Softmax", ["x"], ["y"], axis=-1)], {"x": [1, 4, 7]}, {}, ["y"], 13),
    "add_broadcast": ([node("Add", ["a", "b"], ["y"])], {"a": [1, 3, 4, 5], "b": [1, 3, 1, 1]}, {}, ["y"], 13),
    "mul_broadcast": ([node("Mul", ["a", "b"], ["y"])], {"a": [1, 3, 4, 5], "b": [1, 1, 4, 5]}, {}, ["y"], 13),
    "sub_broadcast": ([node("Sub", ["a", "k"], ["y"])], {"a": [1, 3, 4, 5]}, {"k": weights(11, 5)}, ["y"], 13),
    "div_broadcast": ([node("Div", ["a", "k"], ["y"])], {"a": [1, 3, 4, 5]}, {"k": weights(12, 3, 1, 1) + 2},
                      ["y"], 13),
    "reduce_mean": ([node("ReduceMean", ["x"], ["y"], axes=[2, 3], keepdims=1)], {"x": [1, 3, 4, 5]}, {}, ["y"], 13),
}


def model_bytes(nodes, inputs, initialisers, outputs, opset):
    graph = helper.make_graph(
        nodes, "case",
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, shape) for name, shape in inputs.items()],
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in outputs],
        [const(name, array) for name, array in initialisers.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    # The output shapes come from the graph itself.
    model = onnx.shape_inference.infer_shapes(model, strict_mode=True)
    onnx.checker.check_model(model)
    return model.SerializeToString()


@pytest.mark.parametrize("case", CASES)
def test_graph_matches_onnxruntime(runtime, case):
    nodes, inputs, initialisers, outputs, opset = CASES[case]
    data = model_bytes(nodes, inputs, initialisers, outputs, opset)
    rng = np.random.default_rng(len(case))
    feeds = {name: rng.normal(0, 2, shape).astype(np.float32) for name, shape in inputs.items()}
    session = onnxruntime.InferenceSession(data, providers=["CPUExecutionProvider"])
    expected = session.run(outputs, feeds)

    net = tp.network(case, [tp.tensor(n) for n in inputs], [tp.tensor(n) for n in outputs],
                     [tp.stage(list(inputs.values()), [e.shape for e in expected])], tp.onnx_program(data))
    assert runtime.load(tp.pack([net]))
    results = [runtime.tensor(tc.TQ_FLOAT32, e.shape) for e in expected]
    assert runtime.launch(case, [runtime.input(feeds[n]) for n in inputs], results)
    for name, result, want in zip(outputs, results, expected):
        got = runtime.device.download(result)
        assert got.shape == want.shape, name
        np.testing.assert_allclose(got, want, rtol=RTOL, atol=RTOL * float(np.abs(want).max()), err_msg=name)
