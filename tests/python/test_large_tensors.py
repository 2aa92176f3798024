"""Tensors of 2 GiB and more: every size the device hands out is mapped and released, alone and as a
network's tensors. The emulator backs such blocks only where written, so these tests stay light."""
import os

import pytest

import kova
from engine_models import net, write_model

pytestmark = pytest.mark.usefixtures("emu")

PAST_2GIB = [1, 2**29 + 1]  # float32: 2 GiB + 4 bytes, past a signed 32-bit size
# Growth of the process that would show a gigabyte block backed; far below one.
MAX_GROWTH = 256 << 20


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize(
    "shape, dtype, reshape",
    [
        (PAST_2GIB, kova.TQ_FLOAT32, False),
        ([3, 1431655765], kova.TQ_UINT8, False),  # 4 GiB - 1, the largest size the device allows
        (PAST_2GIB, kova.TQ_FLOAT32, True),
    ],
)
def test_mapping_of_a_tensor_past_2gib_ends_with_it(emu, handle, shape, dtype, reshape):
    before = resident_bytes()
    tensor = kova.Tensor(handle, shape, dtype, True, True)
    assert tensor.nbytes() == shape[0] * shape[1] * tensor.element_size()
    assert emu.counters()["live_mappings"] == 1
    if reshape:
        tensor.reshape([4])
        assert tensor.nbytes() == 16 and tensor.asnumpy().tolist() == [0.0] * 4
        assert emu.counters()["live_mappings"] == 1
    del tensor
    assert emu.counters()["live_mappings"] == 0
    assert resident_bytes() - before < MAX_GROWTH


@pytest.fixture
def big_model(tmp_path):
    """An identity network whose input and output are 2 GiB + 4 bytes each."""
    return write_model(tmp_path / "big.tqmodel", net("big", stages=[([PAST_2GIB], [PAST_2GIB])]))


def test_network_past_2gib_loads_and_leaves_nothing(emu, big_model):
    emu.set_memory_size(0, 8 << 30)
    before = resident_bytes()
    engine = kova.Engine(big_model, 0, kova.SYSI)
    live = emu.counters()
    assert (live["live_bytes"], live["live_mappings"]) == (2 * (2**31 + 4), 1)  # the input alone is mapped
    del engine
    assert emu.counters()["live_mappings"] == 0
    assert resident_bytes() - before < MAX_GROWTH


def test_network_that_does_not_fit_names_what_failed_and_leaves_nothing(emu, big_model):
    before = resident_bytes()
    with pytest.raises(RuntimeError, match='^no enough device memory: network "big", output "y", 2147483652 bytes$'):
        kova.Engine(big_model, 0, kova.SYSI)
    assert emu.counters()["live_mappings"] == 0
    assert resident_bytes() - before < MAX_GROWTH
