"""What the pre-processing pipeline tests read back: each fetch's image indices or "failed", and the
failures that can meet a new batch tensor."""
import pytest

import kova

EVERY_CALL = 1 << 20


def fetch_outcomes(fetch, limit=10):
    """Each `fetch()` until the end: the batch's image indices, or "failed" for one that raised an
    image's failure."""
    outcomes = []
    while len(outcomes) < limit:
        try:
            indices = fetch()
        except kova.KovaTQImageError:
            outcomes.append("failed")
            continue
        if not indices:
            return outcomes
        outcomes.append(indices)
    raise AssertionError(f"no end after {outcomes}")


def batch_tensor_failures(tensor_bytes, first):
    """(make_fail, raised, expected) rows for a batch of 4 whose tensor is made for the images pushed
    from index `first` on, followed by 8 more images once the device is healthy: its fill failing
    once (it meets the batch's first image), the fill or the allocation failing on every thread until
    the batch's images are reported (an allocation may meet a resized image first, which costs that
    image just the same), and a budget with room for images but not for one tensor."""
    once = ["failed", list(range(first + 1, first + 5)), list(range(first + 5, first + 9)),
            list(range(first + 9, first + 12))]
    all_four = ["failed"] * 4 + [list(range(first + 4, first + 8)), list(range(first + 8, first + 12))]
    return [
        pytest.param(lambda emu: emu.fail_next("tq_memset_device_ext"), r"^tqlib api fail$", once, id="fill once"),
        pytest.param(lambda emu: emu.fail_next("tq_memset_device_ext", EVERY_CALL), r"^tqlib api fail$", all_four,
                     id="every fill"),
        pytest.param(lambda emu: emu.fail_next("tq_malloc_device_byte_heap_mask", EVERY_CALL),
                     r"^(no enough device memory|TQImage allocate\(\) failed!)$", all_four, id="every allocation"),
        pytest.param(lambda emu: emu.set_memory_size(0, emu.counters(0)["live_bytes"] + tensor_bytes // 2),
                     r"^no enough device memory$", all_four, id="budget"),
    ]
