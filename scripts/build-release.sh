#!/usr/bin/env bash
# Installs what is missing and builds one addon build in release mode, in
# build-release/. Used by the demo and the benchmarks. VORN_ADDON_BUILD_DIR
# names another of the build directories (scripts/lib/builds.sh) to build it
# in by that one's rule (CI's demo takes the test command's build/ instead
# of compiling again).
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
source scripts/lib/builds.sh
build "${VORN_ADDON_BUILD_DIR:-build-release}" "$target"
