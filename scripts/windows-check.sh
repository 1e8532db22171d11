#!/usr/bin/env bash
# The Windows check: compiles every Windows-only source with mingw-w64
# against the real Windows headers (warnings as errors), then runs the
# Windows adapters' tests under Wine against its registry, named pipes,
# process queries and WinVerifyTrust. The test executable is signed with a
# test code-signing certificate (signer "Corvantine Platform Inc.") so that
# it can serve the bootstrap pipe as a trusted server; further signed files
# cover the signer checks. Then, in the same Wine prefix, the whole addon as a
# Windows DLL in a Windows node.exe (scripts/windows-dll.sh). Exits
# non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${VORN_MINGW_BUILD:-$repo/build-mingw}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

echo "windows-check: building with mingw-w64"
cmake -S cmake/windows-cross -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR="${VORN_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "${VORN_JOBS:-$(nproc)}"

work=$(mktemp -d /tmp/vorn-wine.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Test certificates: a root, and code-signing leaves under it.
cd "$work"
source "$repo/scripts/code-signing.sh"
make_root
leaf expected "Corvantine Platform Inc."
leaf other-case "CORVANTINE platform INC."
leaf trailing-space "Corvantine Platform Inc. "

mkdir signed
tests_exe=$build/windows_wine_tests.exe
sign expected "$tests_exe" windows_wine_tests.exe
sign other-case "$tests_exe" signed/other-case.exe
sign trailing-space "$tests_exe" signed/trailing-space.exe
cp "$tests_exe" signed/unsigned.exe
sign expected "$tests_exe" signed/tampered.exe
# One flipped byte in the signed image.
perl -e 'open(F, "+<", $ARGV[0]) or die; binmode F; seek F, 1100, 0; read F, $b, 1;
         seek F, 1100, 0; print F chr(ord($b) ^ 0xff); close F' signed/tampered.exe

windows_path() { local p=$1; echo "Z:${p//\//\\}"; }
export VORN_WINE_ROOT_CERT=$(windows_path "$work/root.der")
export VORN_WINE_SIGNED_DIR=$(windows_path "$work/signed")

echo "windows-check: preparing a Wine prefix"
# Quiet unless it fails: then its output is what tells why.
if ! "$wine" wineboot --init >"$work/wineboot.log" 2>&1; then
  echo "windows-check: wineboot --init failed:" >&2
  cat "$work/wineboot.log" >&2
  exit 1
fi
# Node 20 refuses to start on Windows 7, Wine's default.
"$wine" winecfg -v win10 >/dev/null 2>&1
"$wineserver" -w

echo "windows-check: running the Windows adapters' tests under Wine"
status=0
"$wine" "$work/windows_wine_tests.exe" "$@" || status=$?
"$wineserver" -w || true
VORN_WINE_PREFIX_READY=1 "$repo/scripts/windows-dll.sh" || status=$?
exit $status
