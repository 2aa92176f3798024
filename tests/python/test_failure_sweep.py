"""Every device call a few representative scenarios make fails in turn: the work reports the failure or
gives the right result, the same objects then give the right result with the device healthy, and nothing
is left on the device once they are gone (sweep_core.run_case). Each scenario's docstring says what its
step, report and retry are. The calls are counted in a clean run of each scenario when this module is
collected; each case is named scenario-function-n. Everything runs in one child interpreter for the
session (sweep_worker), which the failed releases' memory does not outlive."""
import shutil
import tempfile

import pytest

from sweep_core import positions
from sweep_engine import EngineProcess, MultiEngineProcess
from sweep_images import EngineImagePreProcessStream, ImageArrayCopy, ImagePreProcessStream, TqcvResizeConvert
from sweep_media import DecoderRead, EncoderWrite, MultiDecoderRead
from sweep_worker import SweepWorker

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

_WORKER = pytest.StashKey()


def worker_of(config):
    """The session's worker, with a directory for its models, clips, files and log, both gone at the end."""
    if _WORKER not in config.stash:
        directory = tempfile.mkdtemp(prefix="kova-sweep-")
        config.add_cleanup(lambda: shutil.rmtree(directory, ignore_errors=True))
        worker = SweepWorker(directory)
        config.add_cleanup(worker.close)  # cleanups run last first: the worker ends before its directory goes
        config.stash[_WORKER] = worker
    return config.stash[_WORKER]


def pytest_generate_tests(metafunc):
    if "function" not in metafunc.fixturenames:
        return
    try:
        counts = worker_of(metafunc.config).request(op="counts")
    except AssertionError:  # test_clean_run_makes_device_calls_and_repeats shows why
        counts = {}
    cases = [pytest.param(name, function, n, id=f"{name}-{function}-{n}")
             for name, calls_of in counts.items()
             for function, calls in sorted(calls_of.items())
             for n in positions(calls)]
    metafunc.parametrize("scenario, function, n", cases)


@pytest.fixture
def worker(request):
    return worker_of(request.config)


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_clean_run_makes_device_calls_and_repeats(worker, scenario):
    worker.request(op="clean", scenario=scenario)


def test_one_failing_device_call(worker, scenario, function, n):
    worker.request(op="case", scenario=scenario, function=function, n=n)
