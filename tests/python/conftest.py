"""Shared fixtures: the emulated device's settings, data paths, and a subprocess runner."""
import contextlib
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import pytest

from child_result import Channel

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
MODELS_DIR = pathlib.Path(os.environ.get("KOVA_MODELS_DIR", REPO_ROOT.parent / "shared" / "models"))
SAMPLE_IMAGES_DIR = pathlib.Path(os.environ.get("KOVA_SAMPLE_IMAGES_DIR", "/usr/share/darknet/data"))


@pytest.fixture(scope="session")
def models_dir():
    return MODELS_DIR


@pytest.fixture(scope="session")
def yolox_onnx():
    path = MODELS_DIR / "yolox_nano.onnx"
    if not path.exists():
        pytest.skip(f"YOLOX-nano model not found at {path} (set KOVA_MODELS_DIR)")
    return path


@pytest.fixture(scope="session")
def sample_image():
    def find(name):
        path = SAMPLE_IMAGES_DIR / name
        if not path.exists():
            pytest.skip(f"sample picture {path} not found (run scripts/setup.sh)")
        return path

    return find


@pytest.fixture
def emu_settings():
    """The emulator's control module with its settings reset before and after the test."""
    import emu

    emu.reset()
    yield emu
    emu.reset()


@pytest.fixture
def no_device_leaks():
    """Asserts that the test leaves no device allocation or host mapping behind."""
    import gc

    import emu

    gc.collect()  # objects of earlier tests must not be freed during this one
    before = emu.counters()
    yield emu
    gc.collect()
    after = emu.counters()
    leaked = {key: after[key] - before[key] for key in ("live_allocations", "live_bytes", "live_mappings")}
    assert leaked == {"live_allocations": 0, "live_bytes": 0, "live_mappings": 0}, f"device leaks: {leaked}"


@pytest.fixture
def emu(emu_settings, no_device_leaks):
    """The emulator's control module, settings reset around the test and device leaks checked after it."""
    return emu_settings


@pytest.fixture
def four_devices(emu_settings):
    """The emulator set to the multi-TPU tests' device count (engine_models.DEVICES)."""
    from engine_models import DEVICES

    emu_settings.set_device_count(DEVICES)
    return emu_settings


@pytest.fixture
def handle():
    """A handle on device 0."""
    import kova

    return kova.Handle(0)


@pytest.fixture
def run_threads():
    """Runs target once per argument tuple, each in its own thread, and waits for all of them."""
    import threading

    def run(target, argument_tuples):
        threads = [threading.Thread(target=target, args=args) for args in argument_tuples]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    return run


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for process-level behaviour) and returns the result: its
    stdout and stderr (with the native logs), and as `.report` what it passed to child_result.report
    (None if nothing). This directory is on the snippet's module path."""

    def run(code, env=None, check=True):
        with tempfile.TemporaryDirectory() as directory:
            channel = Channel(directory)
            result = subprocess.run(
                [sys.executable, "-c", textwrap.dedent(code)],
                capture_output=True,
                text=True,
                env=channel.env({**os.environ, **(env or {})}),
                timeout=120,
            )
            result.report = channel.read()
        if check and result.returncode != 0:
            raise AssertionError(f"subprocess failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
        return result

    return run


@pytest.fixture(scope="session")
def minimal_platform_libs():
    """(minimal, full): the directory of the vision library built without its optional functions, and
    the one the module loaded its platform libraries from (installed or build tree alike)."""
    import kova  # noqa: F401  (loads the platform libraries)

    with open("/proc/self/maps") as maps:
        loaded = next((pathlib.Path(line.split()[-1]) for line in maps if line.rstrip().endswith("/libtqcv.so")), None)
    if loaded is None:
        pytest.skip("the vision library is not loaded by path")
    full = loaded.parent
    minimal = full / "minimal"
    if not (minimal / "libtqcv.so").exists():
        pytest.skip(f"{minimal} not built")
    return minimal, full


@pytest.fixture(scope="session")
def make_clip(tmp_path_factory):
    """Generates a small clip once per session: make_clip(container, codec, size, frames, rate, pix_fmt,
    color, gop) -> path (see media_fixtures.ClipMaker)."""
    from media_fixtures import ClipMaker

    return ClipMaker(tmp_path_factory.mktemp("clips"))


@pytest.fixture
def rtsp_peer():
    """Starts GStreamer RTSP servers on 127.0.0.1: rtsp_peer(clip, codec, user, password) -> URL;
    all are stopped after the test."""
    from media_fixtures import rtsp_server

    with contextlib.ExitStack() as stack:
        yield lambda *args, **kwargs: stack.enter_context(rtsp_server(*args, **kwargs))


@pytest.fixture
def rtmp_peer(tmp_path):
    """Starts nginx's RTMP server on 127.0.0.1 with a clip pushed into it: rtmp_peer(clip) -> URL;
    stopped after the test."""
    from media_fixtures import rtmp_server

    with contextlib.ExitStack() as stack:
        yield lambda clip: stack.enter_context(rtmp_server(clip, tmp_path / "nginx"))
