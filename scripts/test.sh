#!/usr/bin/env bash
# Sets up the machine, builds kova and runs every test: native (ctest), then Python (pytest), then the
# check that a wheel pip builds with its defaults installs and runs in a fresh virtual environment.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build/wheel --output-on-failure -j "$(nproc)"
python3 -m pytest tests/python "$@"
bash scripts/check_wheel.sh
