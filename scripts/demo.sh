#!/usr/bin/env bash
# The demo: installs what is missing, builds the addon in release mode, then
# runs demo/demo.js, a host application of VornIpcClient, against a stand-in
# Vorn server in its own process, over a fresh platform emulation root.
#
#   scripts/demo.sh [--build windows|macos]     (default: windows)
#   scripts/demo.sh --wine                      the Windows DLL in a Windows
#                                               node.exe under Wine
#
# Exits 0 only when every step of the demo happened.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "demo: $1" >&2
  echo "usage: scripts/demo.sh [--build windows|macos | --wine]" >&2
  exit 2
}

build=windows
while (($#)); do
  case $1 in
    --wine) exec scripts/windows-dll.sh --demo ;;
    --build)
      (($# >= 2)) || usage "--build needs a value: windows or macos"
      build=$2
      shift 2 ;;
    --build=*) build=${1#--build=}; shift ;;
    *) usage "unknown argument '$1'" ;;
  esac
done
case $build in
  windows | macos) ;;
  *) usage "there is no '$build' build: the addon has a windows and a macos build (both run here over the emulation)" ;;
esac
scripts/build-release.sh "$build"

# Unix socket paths hold 107 bytes at most, so the root sits right under /tmp.
root=$(mktemp -d /tmp/vd-XXXXXX)
trap 'rm -rf "$root"' EXIT
# demo.js gives up after a minute by itself; this catches a hang it cannot.
VORN_EMU_ROOT=$root VORN_IPC_NODE_DIR=$PWD/${VORN_ADDON_BUILD_DIR:-build-release}/vorn-ipc-node \
  timeout --kill-after=5 80 node demo/demo.js --build "$build"
