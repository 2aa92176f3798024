"""Tensors of 2 GiB and more: every size the device hands out is mapped and released, alone and as a
network's tensors. The emulator backs such blocks only where written, so these tests stay light."""
import os

import pytest

import kova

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
