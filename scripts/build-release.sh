#!/usr/bin/env bash
# Installs what is missing and builds one addon build in release mode, in
# build-release/. Used by the demo and the benchmarks. VORN_ADDON_BUILD_DIR
# names another build directory to build it in as that one is configured
# (CI's demo takes the test command's build instead of compiling again).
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
dir=${VORN_ADDON_BUILD_DIR:-build-release}
if [[ $dir == build-release || ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$dir" --target "$target"
