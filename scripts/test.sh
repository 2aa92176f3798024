#!/usr/bin/env bash
# Sets up the machine, builds kova and runs every test: native (ctest), then Python (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build/wheel --output-on-failure -j "$(nproc)"
python3 -m pytest tests/python "$@"
