"""Perf: the threaded throughput pipeline on several emulated TPUs."""
import threading
import time

import numpy as np
import pytest

import kova
from engine_models import DEVICES, net, write_model


@pytest.fixture(scope="module")
def sum4(tmp_path_factory):
    """Batch 4, per-sample sum of 5 values."""
    return write_model(tmp_path_factory.mktemp("perf") / "sum4.tqmodel",
                       net("sum", "sample_sum", stages=(([[4, 5]], [[4, 1]]),)))


def item(handle, value, on_device=True, width=5):
    data = np.arange(width, dtype=np.float32).reshape(1, width) + value
    return [kova.CreateTensorPTRWithName("x", handle, data, not on_device, on_device)]


def expected(value, width=5):
    return float((np.arange(width, dtype=np.float32) + value).sum())


def drain(perf):
    """Every (index, value) until the end marker; releases the result tensors."""
    results = []
    while True:
        index, records = perf.GetResult()
        if index == -1:
            assert records == []
            return results
        assert [r.get_name() for r in records] == ["y"]
        results.append((index, float(records[0].get_data().asnumpy()[0, 0])))
        for record in records:
            kova.ReleaseTensorPtr(record)


def test_one_pipeline_returns_every_item_in_push_order(emu_settings, sum4, no_device_leaks):
    perf = kova.Perf(sum4, [0], 2, kova.SYSO, 1)
    handle = kova.Handle(0)
    items = [item(handle, i) for i in range(10)]  # two full batches and a partial one
    for i, records in enumerate(items):
        assert perf.PushTensor(100 + i, records) == 0
    perf.SetEnd()
    assert drain(perf) == [(100 + i, expected(i)) for i in range(10)]
    assert perf.GetResult() == (-1, [])
    for records in items:
        kova.ReleaseTensorPtr(records[0])
    del perf


@pytest.mark.parametrize("mode, on_device", [(kova.SYSI, False), (kova.SYSO, True), (kova.SYSIO, False),
                                             (kova.DEVIO, True)])
def test_every_result_on_several_devices_and_modes(four_devices, sum4, mode, on_device):
    perf = kova.Perf(sum4, [0, 1, 2, 3], 4, mode, 2)
    handles = [kova.Handle(d) for d in range(DEVICES)]
    items = [item(handles[i % DEVICES], i, on_device) for i in range(23)]
    for i, records in enumerate(items):
        assert perf.PushTensor(i, records) == 0
    perf.SetEnd()
    seen = {}
    while True:
        index, records = perf.GetResult()
        if index == -1:
            break
        result = records[0].get_data()
        # results live where the mode says: host memory for SYSO/SYSIO, device memory otherwise
        assert result.is_sys_data_valid() == (mode in (kova.SYSO, kova.SYSIO))
        assert result.is_dev_data_valid() == (mode in (kova.SYSI, kova.DEVIO))
        assert result.shape() == [1, 1]
        if result.is_sys_data_valid():
            seen[index] = float(result.asnumpy()[0, 0])
        else:
            seen[index] = None
        kova.ReleaseTensorPtr(records[0])
    assert sorted(seen) == list(range(23))
    if mode in (kova.SYSO, kova.SYSIO):
        assert seen == {i: expected(i) for i in range(23)}
    for records in items:
        kova.ReleaseTensorPtr(records[0])


def test_push_refusals(four_devices, sum4, capfd):
    perf = kova.Perf(sum4, [0, 1], 4)
    handle = kova.Handle(0)
    assert perf.PushTensor(0, []) == 2
    assert "PushTensor Failed! Input Data is empty!" in capfd.readouterr().out
    assert perf.PushTensor(0, item(kova.Handle(3), 0)) == 3
    assert "PushTensor Failed! Can not find Engine with dev: 3!" in capfd.readouterr().out
    two_rows = [kova.CreateTensorPTRWithName("x", handle, np.zeros((2, 5), np.float32))]
    wrong_name = [kova.CreateTensorPTRWithName("z", handle, np.zeros((1, 5), np.float32))]
    wrong_width = item(handle, 0, width=6)
    host_only = item(handle, 0, on_device=False)  # SYSO pipelines take inputs from the device
    for refused in (two_rows, wrong_name, wrong_width, host_only):
        assert perf.PushTensor(0, refused) == 1
    perf.SetEnd()
    assert perf.PushTensor(0, item(handle, 0)) == 1
    assert perf.GetResult() == (-1, [])
    for records in (two_rows, wrong_name, wrong_width, host_only):
        kova.ReleaseTensorPtr(records[0])


def test_end_before_any_push_finishes_at_once(four_devices, sum4):
    perf = kova.Perf(sum4, [0, 1, 2, 3], 4)
    perf.SetEnd()
    assert perf.GetResult() == (-1, [])


def test_free_input_deletes_merged_inputs(emu_settings, sum4, no_device_leaks):
    perf = kova.Perf(sum4, [0], 4, kova.SYSO, 1, True)
    handle = kova.Handle(0)
    for i in range(6):
        assert perf.PushTensor(i, item(handle, i)) == 0
    perf.SetEnd()
    assert drain(perf) == [(i, expected(i)) for i in range(6)]
    del perf  # every pushed tensor was freed by the pipeline: nothing leaks


def test_feeding_and_draining_from_two_threads(four_devices, sum4):
    perf = kova.Perf(sum4, [0, 1, 2, 3], 1, kova.SYSO, 2)
    handles = [kova.Handle(d) for d in range(DEVICES)]
    count = 200
    items = [item(handles[i % DEVICES], i) for i in range(count)]
    results = []
    consumer = threading.Thread(target=lambda: results.extend(drain(perf)))
    consumer.start()
    for i, records in enumerate(items):
        assert perf.PushTensor(i, records) == 0
    perf.SetEnd()
    consumer.join(timeout=60)
    assert not consumer.is_alive()
    assert sorted(results) == [(i, expected(i)) for i in range(count)]
    for records in items:
        kova.ReleaseTensorPtr(records[0])


def test_failed_launch_is_raised_by_get_result(emu_settings, sum4):
    perf = kova.Perf(sum4, [0], 4, kova.SYSO, 1)
    handle = kova.Handle(0)
    items = [item(handle, i) for i in range(4)]
    emu_settings.fail_next("tqrt_launch_tensor_ex")
    for i, records in enumerate(items):
        perf.PushTensor(i, records)
    with pytest.raises(kova.KovaEngineError):
        perf.GetResult()
    assert perf.GetResult() == (-1, [])  # the failed pipeline has ended; nothing waits for ever
    for records in items:
        kova.ReleaseTensorPtr(records[0])


def test_queries(four_devices, sum4):
    perf = kova.Perf(tqmodel_path=sum4, tpu_ids=[1, 2], max_que_size=2)
    assert perf.get_graph_names() == ["sum"]
    assert perf.get_input_names("sum") == ["x"]
    assert perf.get_output_names("sum") == ["y"]
    assert perf.get_input_shape("sum", "x") == [4, 5]
    assert perf.get_input_dtype("sum", "x") == kova.TQ_FLOAT32
    assert perf.get_input_scale("sum", "x") == 1.0
    empty = kova.Perf(sum4, [], 2)
    with pytest.raises(kova.KovaEngineError, match="Can not find any engine!"):
        empty.get_graph_names()
    assert empty.GetResult() == (-1, [])


def wait_until(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the pipelines did not finish"
        time.sleep(0.005)


@pytest.mark.parametrize("pushes, launches", [
    # Batch 2 over two pipelines per device: pushes alternate between a device's pipelines, so each holds
    # every other item of its device (a last incomplete batch runs too).
    ({0: 6}, {0: 4, 1: 0}),
    ({0: 4, 1: 2}, {0: 2, 1: 2}),
    ({0: 2, 1: 7}, {0: 2, 1: 4}),
])
def test_pushes_rotate_over_each_devices_pipelines(four_devices, tmp_path, pushes, launches):
    model = write_model(tmp_path / "sum2.tqmodel", net("sum", "sample_sum", stages=(([[2, 5]], [[2, 1]]),)))
    perf = kova.Perf(model, [0, 1], 4, kova.SYSO, 2)
    items = [item(kova.Handle(device), 0) for device, count in pushes.items() for _ in range(count)]
    for i, records in enumerate(items):
        assert perf.PushTensor(i, records) == 0
    perf.SetEnd()
    assert sorted(index for index, _ in drain(perf)) == list(range(len(items)))
    assert {device: four_devices.counters(device)["launches"] for device in launches} == launches
    for records in items:
        kova.ReleaseTensorPtr(records[0])


def test_draining_continues_the_rotation_where_the_last_result_left_it(emu_settings, tmp_path):
    model = write_model(tmp_path / "sum1.tqmodel", net("sum", "sample_sum", stages=(([[1, 5]], [[1, 1]]),)))
    perf = kova.Perf(model, [0], 4, kova.SYSO, 2)
    handle = kova.Handle(0)
    items = [item(handle, i) for i in range(6)]
    allocations = emu_settings.counters()["live_allocations"]
    for i, records in enumerate(items):
        assert perf.PushTensor(i, records) == 0
    perf.SetEnd()
    # Every result is waiting once all six launches are done and their batch and output tensors are freed.
    wait_until(lambda: emu_settings.counters()["launches"] == 6
               and emu_settings.counters()["live_allocations"] == allocations)
    # Items alternate between the two pipelines; collection alternates the same way.
    assert drain(perf) == [(i, expected(i)) for i in range(6)]
    for records in items:
        kova.ReleaseTensorPtr(records[0])
