#!/usr/bin/env bash
# Builds and installs the kova module for the machine's python3 (build tree: build/wheel).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --no-build-isolation --no-deps \
  --config-settings=build-dir=build/wheel \
  --config-settings=cmake.define.KOVA_BUILD_TESTS="${KOVA_BUILD_TESTS:-ON}" \
  --config-settings=cmake.define.KOVA_BUILD_BENCH=ON .
