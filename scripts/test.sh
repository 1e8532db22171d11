#!/usr/bin/env bash
# Builds and runs every test: the C++ tests in the normal, ASan+UBSan and
# TSan builds, the JavaScript tests, and a short run of the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
build() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_ctest() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 300
}

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build

# The JavaScript tests: the stand-in server's own, and the addon's (both
# builds, from the normal build above) against it.
node --test stand-in-server/test/*.test.js vorn-ipc-node/test/*.test.js

build build-asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan

# A short soak of the whole client against a failing server, with the ASan
# build's addon (scripts/soak.sh runs the long one).
scripts/soak.sh --asan 12

build build-tsan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build-tsan

# A short run of every fuzz target (clang, ASan+UBSan), two at a time;
# scripts/fuzz.sh with a longer time per target for a real search.
FUZZ_PARALLEL=2 scripts/fuzz.sh 10

# The Windows sources against the real Windows headers, and the Windows
# adapters' own tests under Wine.
if [[ -x scripts/windows-check.sh ]]; then
  scripts/windows-check.sh
fi

echo "test.sh: all tests passed"
