#!/usr/bin/env bash
# The sanitizer lane: native and Python tests under ASan+UBSan (tree build/asan), then the native
# tests under TSan (tree build/tsan). Both trees stay apart from the normal build (build/wheel).
# `bash scripts/sanitize.sh address` or `... thread` runs one half; extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
case $which in
  all | address | thread) ;;
  *) echo "usage: $0 [all|address|thread] [pytest arguments...]" >&2; exit 2 ;;
esac
[ $# -gt 0 ] && shift
bash scripts/setup.sh
jobs=$(nproc)

# Builds the given targets of one sanitizer tree (lean: no native benchmarks, light optimisation).
build_tree() {
  local tree=$1 sanitizer=$2
  shift 2
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVA_SANITIZE="$sanitizer" \
    -DKOVA_BUILD_BENCH=OFF -DKOVA_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
  cmake --build "$tree" --target "$@"
}

export KOVA_SANITIZE
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# OpenVINO asks TBB for the machine's topology when it compiles a network, and TBB then loads its
# topology library with RTLD_DEEPBIND, which the sanitizer runtimes refuse; this makes it load it without.
export TBB_ENABLE_SANITIZERS=1

if [ "$which" = all ] || [ "$which" = address ]; then
  KOVA_SANITIZE=address
  build_tree build/asan address kova tqcv_minimal kova_native_tests kova_cpp_example
  # Native tests check leaks; the embedded interpreter's own allocations are suppressed.
  ASAN_OPTIONS=detect_leaks=1:strict_init_order=1 \
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan_suppressions.txt:print_suppressions=0" \
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
  # The interpreter is not instrumented: the runtime is preloaded ahead of it, with libstdc++ so
  # the runtime's exception hooks find the real ones. Leaks are not checked: the interpreter
  # keeps much of what it allocates until exit.
  cxx=$(grep -m1 '^CMAKE_CXX_COMPILER:' build/asan/CMakeCache.txt | cut -d= -f2)
  # A report ends the process, and pytest's own capture of its stderr would go with it: capture
  # at the Python level only and keep the whole stream in a log.
  log=build/asan/pytest.log
  if ! LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 PYTHONPATH="$PWD/build/asan" \
    python3 -m pytest tests/python -q -p no:cacheprovider --capture=sys "$@" >"$log" 2>&1; then
    grep -A 40 -E 'runtime error:|ERROR: AddressSanitizer' "$log" || true
    tail -n 30 "$log"
    echo "sanitize: Python tests failed under ASan+UBSan (whole output: $log)"
    exit 1
  fi
  tail -n 1 "$log"
fi

if [ "$which" = all ] || [ "$which" = thread ]; then
  KOVA_SANITIZE=thread
  build_tree build/tsan thread kova_native_tests
  # The C++ example is single-threaded and runs under ASan above; this tree does not build it.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan_suppressions.txt" \
    ctest --test-dir build/tsan --output-on-failure -j "$jobs" -E '^cpp_example$'
fi
