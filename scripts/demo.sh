#!/usr/bin/env bash
# Sets up the machine, builds kova and runs the demo on the emulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
KOVA_BUILD_TESTS=OFF bash scripts/build.sh
python3 examples/demo.py "$@"
