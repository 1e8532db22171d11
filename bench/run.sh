#!/usr/bin/env bash
# Builds the addon in release mode and runs the benchmarks: the addon against
# a plain-JavaScript client on Node's tls module, side by side against the
# same stand-in server over pinned TLS 1.3. Prints one table.
#
#   bench/run.sh [--build windows|macos] [bench.js options...]
#
# Options of bench.js: --requests N (round trips, 20000), --warmup N (2000),
# --events N (server requests, 100000), --restarts N (15),
# --memory-requests N (100000), --queue-lengths N,N,... (1000,10000,100000),
# --clients addon,baseline, --json FILE.
#
#   bench/run.sh --large-request [--mib 50] [--rounds 3]
#
# runs large-request.js instead: another client's round trips while one
# client sends a very large request.
set -euo pipefail
cd "$(dirname "$0")/.."

build=windows
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [[ ${args[i]} == --build ]] && build=${args[i + 1]:-}
done
scripts/build-release.sh "$build"

script=bench/bench.js
if [[ ${1:-} == --large-request ]]; then
  script=bench/large-request.js
  shift
fi
VORN_IPC_NODE_DIR=$PWD/build-release/vorn-ipc-node node "$script" "$@"
