#!/usr/bin/env bash
# The demo: installs what is missing, builds the addon in release mode, then
# runs demo/demo.js, a host application of VornIpcClient, against a stand-in
# Vorn server in its own process, over a fresh platform emulation root.
#
#   scripts/demo.sh [--build windows|macos]     (default: windows)
#   scripts/demo.sh --wine                      the Windows DLL in a Windows
#                                               node.exe under Wine
#   scripts/demo.sh --help                      this usage
#
# Arguments that contradict each other (--wine with --build, two builds) are
# refused rather than one of them silently winning. Exits 0 only when every
# step of the demo happened.
set -euo pipefail
cd "$(dirname "$0")/.."

usage_text() {
  echo "usage: scripts/demo.sh [--build windows|macos]   the demo with that build of the addon (default: windows)"
  echo "       scripts/demo.sh --wine                    the Windows DLL in a Windows node.exe under Wine"
}

usage() {
  echo "demo: $1" >&2
  usage_text >&2
  exit 2
}

build=
wine=0
choose_build() {  # value
  [[ -z $build || $build == "$1" ]] || usage "two builds given: '$build' and '$1'"
  build=$1
}
while (($#)); do
  case $1 in
    -h | --help) usage_text; exit 0 ;;
    --wine) wine=1; shift ;;
    --build)
      (($# >= 2)) || usage "--build needs a value: windows or macos"
      choose_build "$2"
      shift 2 ;;
    --build=*) choose_build "${1#--build=}"; shift ;;
    *) usage "unknown argument '$1'" ;;
  esac
done
if ((wine)); then
  [[ -z $build ]] || usage "--wine runs the Windows DLL and takes no --build"
  exec scripts/windows-dll.sh --demo
fi
build=${build:-windows}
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
