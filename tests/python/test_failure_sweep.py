"""Every device call a few representative scenarios make fails in turn: the work reports the failure or
gives the right result, the same objects then give the right result with the device healthy, and nothing
is left on the device once they are gone (sweep_core.run_case). Each scenario's docstring says what its
step, report and retry are. The calls are counted in a clean run of each scenario when this module is
collected; each case is named scenario-function-n."""
import shutil
import tempfile

import pytest

from sweep_core import clean_call_counts, positions, run_case
from sweep_engine import EngineProcess, MultiEngineProcess
from sweep_images import EngineImagePreProcessStream, ImageArrayCopy, ImagePreProcessStream, TqcvResizeConvert
from sweep_media import DecoderRead, EncoderWrite, MultiDecoderRead
from sweep_resources import SweepResources

SCENARIOS = {
    "engine": EngineProcess,
    "multi_engine": MultiEngineProcess,
    "image_array_copy": ImageArrayCopy,
    "tqcv_resize_convert": TqcvResizeConvert,
    "image_preprocess": ImagePreProcessStream,
    "engine_image_preprocess": EngineImagePreProcessStream,
    "decoder": DecoderRead,
    "multi_decoder": MultiDecoderRead,
    "encoder": EncoderWrite,
}

_RESOURCES = pytest.StashKey()
_COUNTS = pytest.StashKey()


def resources_of(config):
    """One set of models, clips and output files for the session, in a directory removed at its end."""
    if _RESOURCES not in config.stash:
        directory = tempfile.mkdtemp(prefix="kova-sweep-")
        config.add_cleanup(lambda: shutil.rmtree(directory, ignore_errors=True))
        config.stash[_RESOURCES] = SweepResources(directory)
    return config.stash[_RESOURCES]


def call_counts_of(config):
    """{scenario: {function: calls}} of a clean run of each; a scenario whose clean run fails has none
    (its clean case shows why)."""
    if _COUNTS not in config.stash:
        counts = {}
        for name, scenario in SCENARIOS.items():
            try:
                counts[name] = clean_call_counts(scenario, resources_of(config))
            except Exception:  # test_clean_run_makes_device_calls_and_repeats shows why
                counts[name] = {}
        config.stash[_COUNTS] = counts
    return config.stash[_COUNTS]


def pytest_generate_tests(metafunc):
    if "function" not in metafunc.fixturenames:
        return
    cases = [pytest.param(name, function, n, id=f"{name}-{function}-{n}")
             for name, counts in call_counts_of(metafunc.config).items()
             for function, calls in sorted(counts.items())
             for n in positions(calls)]
    metafunc.parametrize("scenario, function, n", cases)


@pytest.fixture
def resources(request):
    return resources_of(request.config)


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_clean_run_makes_device_calls_and_repeats(emu_settings, resources, scenario):
    assert clean_call_counts(SCENARIOS[scenario], resources), "no device call to sweep"
    run_case(SCENARIOS[scenario], resources, "no_such_function", 1)


def test_one_failing_device_call(emu_settings, resources, scenario, function, n):
    run_case(SCENARIOS[scenario], resources, function, n)
