"""A network whose tensors could not be allocated keeps what it had, and a later call allocates them."""
import numpy as np
import pytest

import kova
from engine_models import net, write_model

X = np.arange(4, dtype=np.float32).reshape(1, 4)
LARGEST_BYTES = 32  # [2, 4] float32: tensors are allocated at their largest shapes


@pytest.fixture
def model(tmp_path):
    """A dynamic identity network up to [2, 4]."""
    stages = [([[1, 4]], [[1, 4]]), ([[2, 4]], [[2, 4]])]
    return write_model(tmp_path / "n.tqmodel", net("n", stages=stages, dynamic=True))


def run_on_caller_tensors(engine):
    """A launch on the caller's [1, 4] tensors, which makes [1, 4] the network's current output shape."""
    handle = engine.get_handle()
    output = kova.Tensor(handle, np.zeros((1, 4), np.float32))
    engine.process("n", {"x": kova.Tensor(handle, X)}, {"y": output})
    assert engine.get_output_shape("n", "y") == [1, 4]


def make_allocation_fail(emu, side):
    """The next allocation of the network's `side` fails: the input by injection, the output by a device
    budget with room for the input alone."""
    if side == "input":
        emu.fail_next("tq_malloc_device_byte_heap_mask")
    else:
        emu.set_memory_size(0, emu.counters(0)["live_bytes"] + LARGEST_BYTES)


def refusal(side):
    tensor = "x" if side == "input" else "y"
    return f'^no enough device memory: network "n", {side} "{tensor}", {LARGEST_BYTES} bytes$'


def live(emu):
    counters = emu.counters(0)
    return counters["live_allocations"], counters["live_bytes"], counters["live_mappings"]


@pytest.mark.parametrize("side", ["input", "output"])
def test_a_failed_mode_change_keeps_the_old_tensors_and_a_retry_allocates(emu, model, side):
    engine = kova.Engine(model, 0, kova.SYSI)
    run_on_caller_tensors(engine)
    before = live(emu)
    make_allocation_fail(emu, side)
    with pytest.raises(RuntimeError, match=refusal(side)):
        engine.set_io_mode("n", kova.SYSIO)
    emu.reset()

    assert live(emu) == before  # the SYSI tensors: the input alone mapped to host memory
    assert engine.get_output_shape("n", "y") == [1, 4]
    with pytest.raises(kova.KovaEngineError, match="^bad output$"):  # and still in SYSI
        engine.process("n", {"x": X})

    engine.set_io_mode("n", kova.SYSIO)
    allocations, size, mappings = before
    assert live(emu) == (allocations, size, mappings + 1)  # the output mapped too
    np.testing.assert_array_equal(engine.process("n", {"x": X})["y"], X)


@pytest.mark.parametrize("side", ["input", "output"])
def test_a_failed_first_allocation_keeps_nothing_and_the_next_call_allocates(emu, model, side):
    engine = kova.Engine(0)
    assert engine.load(model)
    engine.set_io_mode("n", kova.SYSIO)
    run_on_caller_tensors(engine)
    before = live(emu)
    make_allocation_fail(emu, side)
    with pytest.raises(RuntimeError, match=refusal(side)):
        engine.process("n", {"x": X})
    emu.reset()

    assert live(emu) == before
    assert engine.get_output_shape("n", "y") == [1, 4]
    engine.set_io_mode("n", kova.SYSI)  # nothing allocated on its own: another mode is still taken
    engine.set_io_mode("n", kova.SYSIO)

    np.testing.assert_array_equal(engine.process("n", {"x": X})["y"], X)
    allocations, size, mappings = before
    assert live(emu) == (allocations + 2, size + 2 * LARGEST_BYTES - 16, mappings + 2)  # the input now [1, 4]


def test_a_failed_growth_of_an_input_keeps_its_shape_and_the_next_call_allocates(emu, model):
    engine = kova.Engine(model, 0, kova.SYSIO)
    large = np.arange(8, dtype=np.float32).reshape(2, 4)
    engine.process("n", {"x": X})  # the input tensor shrinks to [1, 4]
    emu.fail_next("tq_malloc_device_byte_heap_mask")
    with pytest.raises(RuntimeError, match="^no enough device memory$"):
        engine.process("n", {"x": large})
    assert engine.get_input_shape("n", "x") == [1, 4]
    np.testing.assert_array_equal(engine.process("n", {"x": large})["y"], large)
    np.testing.assert_array_equal(engine.process("n", {"x": X})["y"], X)
