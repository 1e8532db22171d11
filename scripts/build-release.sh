#!/usr/bin/env bash
# Installs what is missing and builds one addon build in release mode, in
# build-release/. Used by the demo and the benchmarks.
#
#   scripts/build-release.sh windows|macos
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-} in
  windows) target=vorn_ipc_node ;;
  macos) target=libvorn_ipc_node ;;
  *) echo "usage: scripts/build-release.sh windows|macos" >&2; exit 2 ;;
esac

scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target "$target"
