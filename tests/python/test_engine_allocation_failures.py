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


# An input and output of each element type the engine converts numpy arrays to and from; an integer input
# holds round(v * 4) and its output stands for q * 0.25, so the network gives back exactly what it was given.
GROWTH_TYPES = ["float32", "int8", "uint8", "int32"]
SMALL = np.arange(4, dtype=np.float32).reshape(1, 4) * 0.5 + 0.25
LARGE = np.arange(8, dtype=np.float32).reshape(2, 4) * 0.5 + 3

# How growing a tensor from [1, 4] to [2, 4] fails: (arm it, the text raised)
GROWTH_FAILURES = {
    "allocation": (lambda emu: emu.fail_next("tq_malloc_device_byte_heap_mask"), "no enough device memory"),
    "no_room": (lambda emu: emu.set_memory_size(0, emu.counters(0)["live_bytes"]), "no enough device memory"),
    "mapping": (lambda emu: emu.fail_next("tq_mem_mmap_device_mem"), "tqlib api fail"),
    "invalidate": (lambda emu: emu.fail_next("tq_mem_invalidate_device_mem"), "tqlib api fail"),
}


def growth_model(tmp_path, dtype):
    """A dynamic identity network up to [2, 4] whose input and output are of `dtype`."""
    scales = (1.0, 1.0) if dtype == "float32" else (4.0, 0.25)
    stages = [([[1, 4]], [[1, 4]]), ([[2, 4]], [[2, 4]])]
    return write_model(tmp_path / "g.tqmodel", net("n", inputs=(("x", dtype, scales[0]),),
                                                   outputs=(("y", dtype, scales[1]),), stages=stages, dynamic=True))


def quantised(values, dtype):
    """`values` as the network's input of `dtype` holds them."""
    return values.astype(dtype) if dtype == "float32" else (values * 4).astype(dtype)


def grow_and_fail(emu, failure, grow):
    """Runs grow() with the growth failing as `failure` says, and checks that it raised and held nothing more."""
    arm, text = GROWTH_FAILURES[failure]
    before = live(emu)
    arm(emu)
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        grow()
    assert live(emu) == before


@pytest.mark.parametrize("failure", GROWTH_FAILURES)
@pytest.mark.parametrize("dtype", GROWTH_TYPES)
def test_an_input_that_could_not_grow_keeps_its_memory_and_shape_and_the_next_call_grows_it(emu, tmp_path, dtype,
                                                                                             failure):
    engine = kova.Engine(growth_model(tmp_path, dtype), 0, kova.SYSIO)
    np.testing.assert_array_equal(engine.process("n", {"x": SMALL})["y"], SMALL)  # the input shrinks to [1, 4]
    grow_and_fail(emu, failure, lambda: engine.process("n", {"x": LARGE}))

    assert (engine.get_input_shape("n", "x"), engine.get_output_shape("n", "y")) == ([1, 4], [1, 4])
    # The old shape needs no new memory: it runs while the device is still short of it.
    np.testing.assert_array_equal(engine.process("n", {"x": SMALL + 1})["y"], SMALL + 1)
    emu.reset()
    np.testing.assert_array_equal(engine.process("n", {"x": LARGE})["y"], LARGE)
    assert engine.get_input_shape("n", "x") == [2, 4]
    np.testing.assert_array_equal(engine.process("n", {"x": SMALL})["y"], SMALL)


@pytest.mark.parametrize("failure", GROWTH_FAILURES)
@pytest.mark.parametrize("dtype", GROWTH_TYPES)
def test_a_caller_tensor_that_could_not_grow_keeps_its_memory_shape_and_values(emu, tmp_path, dtype, failure):
    engine = kova.Engine(growth_model(tmp_path, dtype), 0, kova.SYSIO)
    handle = engine.get_handle()
    small, large = quantised(SMALL, dtype), quantised(LARGE, dtype)
    x = kova.Tensor(handle, small)
    y_small, y_large = (kova.Tensor(handle, np.zeros(shape, dtype)) for shape in ((1, 4), (2, 4)))
    grow_and_fail(emu, failure, lambda: x.reshape([2, 4]))

    assert x.shape() == [1, 4]
    np.testing.assert_array_equal(x.asnumpy(), small)
    engine.process("n", {"x": x}, {"y": y_small})
    np.testing.assert_array_equal(y_small.asnumpy(), small)
    emu.reset()
    x.reshape([2, 4])
    x.update_data(large)
    engine.process("n", {"x": x}, {"y": y_large})
    np.testing.assert_array_equal(y_large.asnumpy(), large)
