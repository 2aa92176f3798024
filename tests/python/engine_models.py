"""Packs small networks for the engine tests with the platform's tqmodel packer."""
import importlib.util
import pathlib

# The multi-TPU tests run on this many emulated devices (fixture `four_devices`).
DEVICES = 4

_PACKER = pathlib.Path(__file__).resolve().parents[2] / "platform" / "tools" / "tqmodel_pack.py"
_spec = importlib.util.spec_from_file_location("tqmodel_pack", _PACKER)
pack_tool = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pack_tool)


def net(name, program="identity", inputs=(("x", "float32", 1.0),), outputs=(("y", "float32", 1.0),),
        stages=(([[1, 3, 4, 4]], [[1, 3, 4, 4]]),), dynamic=False, **params):
    """One network declaration; tensors as (name, dtype, scale), stages as (input shapes, output shapes)."""
    return pack_tool.network(
        name,
        [pack_tool.tensor(*t) for t in inputs],
        [pack_tool.tensor(*t) for t in outputs],
        [pack_tool.stage(i, o) for i, o in stages],
        pack_tool.builtin_program(program, **params),
        dynamic=dynamic,
    )


def write_model(path, *networks):
    """Writes the networks as one tqmodel file and returns its path as str."""
    path = pathlib.Path(path)
    path.write_bytes(pack_tool.pack(list(networks)))
    return str(path)


def yolox_network(onnx_path, name="yolox_nano"):
    """YOLOX-nano as one static network: float32 [1, 3, 416, 416] in, [1, 3549, 85] out."""
    return pack_tool.network(
        name,
        [pack_tool.tensor("images")],
        [pack_tool.tensor("output")],
        [pack_tool.stage([[1, 3, 416, 416]], [[1, 3549, 85]])],
        pack_tool.onnx_program(onnx_path),
    )


def affine_onnx(first="Mul", two=2.0, one=1.0):
    """ONNX graph y = x * 2 + 1 (through t = x * 2) over a [N, 4] input with a symbolic batch. Another first
    operator ("Add", "Sub") or other constants give a graph of the same byte size that computes otherwise."""
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node(first, ["x", "two"], ["t"]), helper.make_node("Add", ["t", "one"], ["y"])],
        "affine",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 4])],
        [helper.make_tensor("two", TensorProto.FLOAT, [1], [two]), helper.make_tensor("one", TensorProto.FLOAT, [1], [one])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model.SerializeToString()


def letterbox(image, size=416, pad=114):
    """The picture scaled into a size x size square at the top-left, padded, as NCHW float32 BGR 0-255."""
    import cv2
    import numpy as np

    ratio = min(size / image.shape[0], size / image.shape[1])
    resized = cv2.resize(image, (int(image.shape[1] * ratio), int(image.shape[0] * ratio)),
                         interpolation=cv2.INTER_LINEAR)
    canvas = np.full((size, size, 3), pad, np.uint8)
    canvas[:resized.shape[0], :resized.shape[1]] = resized
    return np.ascontiguousarray(canvas.transpose(2, 0, 1)[None], dtype=np.float32)
