"""Shared fixtures: the emulated device's settings, data paths, and a subprocess runner."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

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
def run_python():
    """Runs a snippet in a fresh interpreter (for process-level behaviour) and returns the result."""

    def run(code, env=None, check=True):
        full_env = dict(os.environ)
        full_env.update(env or {})
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=full_env,
            timeout=120,
        )
        if check and result.returncode != 0:
            raise AssertionError(f"subprocess failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
        return result

    return run
