"""YOLOX-nano through the engine matches the ONNX reference on a real picture."""
import cv2
import numpy as np
import onnxruntime
import pytest

import kova
from engine_models import letterbox, write_model, yolox_network


@pytest.fixture(scope="module")
def yolox_model(yolox_onnx, tmp_path_factory):
    return write_model(tmp_path_factory.mktemp("yolox") / "yolox.tqmodel", yolox_network(yolox_onnx))


def test_yolox_matches_reference(yolox_model, yolox_onnx, sample_image):
    image = letterbox(cv2.imread(str(sample_image("dog.jpg"))))
    engine = kova.Engine(yolox_model, 0, kova.SYSIO)
    assert engine.get_input_shape("yolox_nano", "images") == [1, 3, 416, 416]
    out = engine.process("yolox_nano", {"images": image})
    session = onnxruntime.InferenceSession(str(yolox_onnx), providers=["CPUExecutionProvider"])
    (expected,) = session.run(["output"], {"images": image})
    assert out["output"].shape == (1, 3549, 85)
    np.testing.assert_allclose(out["output"], expected, atol=1e-3, rtol=0)
    # The picture holds a dog: some box is confident.
    assert (out["output"][0, :, 4] * out["output"][0, :, 5:].max(axis=1)).max() > 0.5


def test_yolox_on_caller_tensors(yolox_model, sample_image):
    image = letterbox(cv2.imread(str(sample_image("dog.jpg"))))
    engine = kova.Engine(yolox_model, 0, kova.SYSIO)
    inputs = engine.create_input_tensors_map("yolox_nano")
    outputs = engine.create_output_tensors_map("yolox_nano")
    inputs["images"].update_data(image)
    engine.process("yolox_nano", inputs, outputs)
    reference = engine.process("yolox_nano", {"images": image})["output"]
    np.testing.assert_array_equal(outputs["output"].asnumpy(), reference)
