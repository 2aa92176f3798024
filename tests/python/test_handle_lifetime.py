"""Objects that free device memory through a handle keep that handle's device open until they do."""
import gc

import numpy as np
import pytest

import kova
from engine_models import net, write_model

F = kova.Format
D = kova.ImgDtype


def image(handle):
    return kova.TQImage(handle, 8, 8, F.FORMAT_BGR_PACKED, D.DATA_TYPE_EXT_1N_BYTE)


def created_array(handle):
    array = kova.TQImageArray4D()
    array.create(handle, 8, 8, F.FORMAT_GRAY, D.DATA_TYPE_EXT_1N_BYTE)
    return array


def copied_into_array(handle):
    array = kova.TQImageArray2D()
    assert array.copy_from(0, image(handle)) == 0
    return array


def assigned_into_array(handle):
    array = kova.TQImageArray2D()
    array[1] = image(handle).data()
    return array


FACTORIES = {
    "image_array": lambda h: kova.TQImageArray2D(h, 8, 8, F.FORMAT_BGR_PACKED, D.DATA_TYPE_EXT_1N_BYTE),
    "image_array_create": created_array,
    "image_array_copy_from": copied_into_array,
    "image_array_item_assignment": assigned_into_array,
    "image": image,
    "image_from_buffer": lambda h: kova.TQImage(h, bytes(64), 8, 8, F.FORMAT_GRAY),
    "tensor": lambda h: kova.Tensor(h, [4], kova.TQ_FLOAT32, True, True),
    "tensor_from_array": lambda h: kova.Tensor(h, np.zeros(4, np.float32)),
}


@pytest.mark.parametrize("make", FACTORIES.values(), ids=FACTORIES.keys())
def test_object_outliving_its_handle_frees_its_memory(emu, make):
    before = emu.counters()
    handle = kova.Handle(0)
    obj = make(handle)
    del handle
    gc.collect()
    assert emu.counters()["live_allocations"] > before["live_allocations"]
    del obj
    gc.collect()
    after = emu.counters()
    assert after["live_allocations"] == before["live_allocations"]
    assert after["open_contexts"] == before["open_contexts"]  # the device closes with its last user


def test_engine_outliving_its_handle_frees_its_graphs(emu, tmp_path):
    path = write_model(tmp_path / "m.tqmodel", net("n"))
    contexts = emu.counters()["open_contexts"]
    handle = kova.Handle(0)
    engine = kova.Engine(handle)
    assert engine.load(path)
    del handle
    del engine
    gc.collect()
    assert emu.counters()["open_contexts"] == contexts


def test_named_tensor_outliving_its_handle_is_released(emu):
    handle = kova.Handle(0)
    record = kova.CreateTensorPTRWithName("x", handle, np.zeros(4, np.float32), True, True)
    del handle
    gc.collect()
    kova.ReleaseTensorPtr(record)
