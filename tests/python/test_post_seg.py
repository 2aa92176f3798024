"""YOLOv8 segmentation: boxes on the host, masks through a mask network on the emulated device."""
import pathlib
import sys

import numpy as np
import pytest

import kova

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "platform" / "tools"))
import tqmodel_pack as pack  # noqa: E402

MH = MW = 16
NET = 64
BOXES = 120
CLASSES = 2


def mask_model(path, rows=4, masks=32):
    """coefficients [1, rows, masks] x prototypes [1, masks, MH, MW] -> sigmoid masks [1, rows, MH * MW]."""
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper
    graph = helper.make_graph(
        [helper.make_node("Reshape", ["protos", "flat"], ["p2"]),
         helper.make_node("MatMul", ["coeffs", "p2"], ["logits"]),
         helper.make_node("Sigmoid", ["logits"], ["masks"])],
        "getmask",
        [helper.make_tensor_value_info("coeffs", TensorProto.FLOAT, [1, "rows", masks]),
         helper.make_tensor_value_info("protos", TensorProto.FLOAT, [1, masks, MH, MW])],
        [helper.make_tensor_value_info("masks", TensorProto.FLOAT, [1, "rows", MH * MW])],
        [helper.make_tensor("flat", TensorProto.INT64, [3], [1, masks, MH * MW])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    path.write_bytes(pack.pack([pack.network(
        "getmask", [pack.tensor("coeffs"), pack.tensor("protos")], [pack.tensor("masks")],
        [pack.stage([[1, rows, masks], [1, masks, MH, MW]], [[1, rows, MH * MW]])],
        pack.onnx_program(model.SerializeToString()), dynamic=True)]))
    return str(path)


def outputs(objects):
    """Detection [1, 4 + CLASSES + 32, BOXES] and prototypes: prototype k is +8 on its own square, -8 elsewhere."""
    det = np.zeros((1, 4 + CLASSES + 32, BOXES), np.float32)
    protos = np.full((1, 32, MH, MW), -8.0, np.float32)
    for i, (cx, cy, w, h, cls, score) in enumerate(objects):
        det[0, :4, i] = [cx, cy, w, h]
        det[0, 4 + cls, i] = score
        det[0, 4 + CLASSES + i, i] = 1.0
        x0, y0 = int((cx - w / 2) / NET * MW), int((cy - h / 2) / NET * MH)
        protos[0, i, y0:y0 + int(h / NET * MH), x0:x0 + int(w / NET * MW)] = 8.0
    return det, protos


OBJECTS = [(16, 16, 16, 16, 0, 0.9), (48, 16, 16, 16, 1, 0.8), (16, 48, 20, 12, 0, 0.7),
           (48, 48, 12, 20, 1, 0.6), (32, 32, 8, 8, 0, 0.55), (40, 24, 8, 8, 1, 0.52)]


@pytest.fixture
def segmenter(tmp_path):
    return kova.algo_yolov8_seg_post_tpu_opt(mask_model(tmp_path / "getmask.tqmodel"), 0,
                                             [1, 4 + CLASSES + 32, BOXES], [1, 32, MH, MW], NET, NET)


def pairs(det, protos):
    return (kova.CreateTensorPTRWithName("det", kova.Handle(0), det, True, True),
            kova.CreateTensorPTRWithName("proto", kova.Handle(0), protos, True, True))


def test_boxes_masks_and_contours(segmenter, emu_settings):
    det, protos = outputs(OBJECTS)
    d, p = pairs(det, protos)
    launches = emu_settings.counters()["launches"]
    result = segmenter.process(d, p, 128, 128, 0.5, 0.5, False, False)
    assert emu_settings.counters()["launches"] - launches == 2        # 6 boxes, 4 per launch
    assert [r[5] for r in result] == [1, 0, 1, 0, 1, 0]               # ascending score
    for x1, y1, x2, y2, score, cls, contour, mask in result:
        cx, cy, w, h, c, s = next(o for o in OBJECTS if o[5] == pytest.approx(score))
        assert (x1, y1, x2, y2) == (int((cx - w / 2) * 2), int((cy - h / 2) * 2), int((cx + w / 2) * 2),
                                    int((cy + h / 2) * 2))
        assert mask.shape == (128, 128) and mask.dtype == np.uint8
        outside = mask.copy()
        outside[y1:y2, x1:x2] = 0
        assert not outside.any() and mask[y1:y2, x1:x2].mean() > 128
        assert len(contour) >= 8 and len(contour) % 2 == 0
    kova.ReleaseTensorPtr(d)
    kova.ReleaseTensorPtr(p)


def test_threshold_edge_and_dict_form(segmenter):
    det, protos = outputs([(16, 16, 16, 16, 0, 0.5)])
    tensors = {"det": kova.Tensor(kova.Handle(0), det)}, {"proto": kova.Tensor(kova.Handle(0), protos)}
    assert len(segmenter.process(*tensors, 64, 64, 0.5, 0.5, True, False)) == 1   # score equal to the threshold
    assert segmenter.process(*tensors, 64, 64, 0.51, 0.5, True, False) == []


def test_small_tensor_is_refused(segmenter):
    det, protos = outputs(OBJECTS)
    d, p = pairs(det[:, :, :10].copy(), protos)
    with pytest.raises(RuntimeError, match="detection tensor"):
        segmenter.process(d, p, 64, 64, 0.5, 0.5, False, False)
    kova.ReleaseTensorPtr(d)
    kova.ReleaseTensorPtr(p)


@pytest.mark.parametrize("seg_shape, masks, message", [
    ([1, 32, 8, 8], 32, "does not match the segmentation_shape"),
    ([1, 32, MH, MW], 16, "supports only 32 now"),
])
def test_construction_refusals(tmp_path, emu_settings, seg_shape, masks, message):
    model = mask_model(tmp_path / "m.tqmodel", masks=masks)
    contexts = emu_settings.counters()["open_contexts"]
    with pytest.raises(RuntimeError, match=message):
        kova.algo_yolov8_seg_post_tpu_opt(model, 0, [1, 4 + CLASSES + 32, BOXES], seg_shape, NET, NET)
    assert emu_settings.counters()["open_contexts"] == contexts   # the device is released again


@pytest.mark.parametrize("content, reason", [
    (None, "cannot be opened"),                 # no such file
    (b"TQMODEL1" + bytes(8), "header JSON"),    # an empty header
])
def test_a_refused_mask_model_says_why(tmp_path, emu_settings, content, reason):
    path = tmp_path / "m.tqmodel"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(RuntimeError, match=f"^load getmask tqmodel failed: .*{reason}"):
        kova.algo_yolov8_seg_post_tpu_opt(str(path), 0, [1, 4 + CLASSES + 32, BOXES], [1, 32, MH, MW], NET, NET)


def test_masks_threshold_probabilities_not_logits(segmenter):
    # Logits of 0.25 inside the box: probability 0.56 keeps the pixel, the logit alone would drop it.
    det, protos = outputs(OBJECTS[:1])
    protos[protos > 0] = 0.25
    tensors = {"det": kova.Tensor(kova.Handle(0), det)}, {"proto": kova.Tensor(kova.Handle(0), protos)}
    ((x1, y1, x2, y2, _, _, _, mask),) = segmenter.process(*tensors, 64, 64, 0.5, 0.5, True, False)
    assert mask[y1:y2, x1:x2].mean() > 128
