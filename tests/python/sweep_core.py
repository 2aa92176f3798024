"""The failure sweep's machinery: a scenario is a piece of device work built clean, run once with one device
call failing, then run again on the same objects with the device healthy; the sweep fails every call the
work makes in turn (the calls are counted in a clean run first)."""
import gc
import math
import traceback

import emu
import kova

# The device counters that must be back where they were once a scenario's objects are gone.
LIVE_COUNTERS = ("open_contexts", "live_allocations", "live_bytes", "live_mappings")

# Release calls: one that refuses keeps its memory live, as documented, so their cases check the work and
# its retry but not the counters.
RELEASES = frozenset({"tq_free_device", "tq_mem_unmap_device_mem", "tq_image_destroy", "tq_image_detach",
                      "tq_image_free_contiguous_mem", "tq_dev_free"})

# What the library raises when a device call fails under it.
KOVA_ERRORS = (kova.KovaDecoderError, kova.KovaDeviceError, kova.KovaEncoderError, kova.KovaEngineError,
               kova.KovaTQImageError, kova.KovaTensorError, RuntimeError)

# A function called more often than this is swept at every n up to it, then at a stride that adds about
# as many positions again (and its last call): a long run of the same call is the same code each time.
FULL_SWEEP = 12


class Refused(Exception):
    """A status-returning call answered a failure status."""


class Scenario:
    """One piece of device work. The constructor builds the objects clean (in steady state where the
    work is a stream); step() does the work and checks what it gives, and may end early by raising one of
    `reported` (the documented report of a failure); retry() does the work again with the device healthy
    and checks it all. Each scenario says in its docstring what its step, its report and its retry are.
    `failing` names the function failed during the step (None in a clean run)."""

    reported = ()

    def __init__(self, resources):
        self.resources = resources
        self.failing = None

    def step(self):
        raise NotImplementedError

    def retry(self):
        self.step()


def live_counters():
    counters = emu.counters()
    return {name: counters[name] for name in LIVE_COUNTERS}


def clean_call_counts(scenario_class, resources):
    """{function: calls} of one clean step of the scenario (the step checks its own results)."""
    emu.reset()
    try:
        scenario = scenario_class(resources)
        emu.count_calls(True)
        scenario.step()
        emu.count_calls(False)
        counts = emu.call_counts()
        del scenario
        gc.collect()
        return counts
    finally:
        emu.reset()


def positions(calls):
    """The n to fail for a function called `calls` times."""
    if calls <= FULL_SWEEP:
        return list(range(1, calls + 1))
    stride = math.ceil((calls - FULL_SWEEP) / FULL_SWEEP)
    return list(range(1, FULL_SWEEP + 1)) + sorted(set(range(FULL_SWEEP + stride, calls, stride)) | {calls})


def run_case(scenario_class, resources, function, n):
    """Fails the n-th call of `function` during one step, retries on the same objects, and checks that
    nothing is left on the device once the objects are gone."""
    emu.reset()
    gc.collect()
    before = live_counters()
    try:
        scenario = scenario_class(resources)
        scenario.failing = function
        emu.fail_at(function, n)
        try:
            scenario.step()
        except scenario.reported:
            pass
        finally:
            emu.fail_at(function, 0)
        scenario.retry()
    except BaseException as failure:
        traceback.clear_frames(failure.__traceback__)  # the report must not keep the objects alive
        raise
    del scenario
    gc.collect()
    if function not in RELEASES:
        assert live_counters() == before, f"device objects left behind: {before} before, {live_counters()} after"
