#!/usr/bin/env bash
# Builds and runs every test: the C++ tests in the normal, ASan+UBSan and
# TSan builds, then the JavaScript tests.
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

build build-asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan

build build-tsan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build-tsan

# The Windows sources against the real Windows headers, and the Windows
# adapters' own tests under Wine.
if [[ -x scripts/windows-check.sh ]]; then
  scripts/windows-check.sh
fi

# The JavaScript tests: the stand-in server's own, and the addon's against it
# (both builds; the addon comes from the normal build above).
js_tests=()
for d in stand-in-server/test vorn-ipc-node/test; do
  [[ -d $d ]] && js_tests+=("$d")
done
if ((${#js_tests[@]})); then
  VORN_IPC_BUILD_DIR="$PWD/build/vorn-ipc-node" node --test --test-concurrency=4 "${js_tests[@]}"
fi

echo "test.sh: all tests passed"
