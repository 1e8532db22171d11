#!/usr/bin/env bash
# The Windows addon as a Windows DLL: cross-builds vorn_ipc_node.node with
# mingw-w64 (cmake/windows-addon), then loads it in a real Windows node.exe
# under Wine, against the stand-in server, itself a Windows node.exe under
# the server's image name, signed by the expected signer, by another one,
# tampered with, or not at all.
#
#   scripts/windows-dll.sh            the tests of vorn-ipc-node/test/windows-host/
#   scripts/windows-dll.sh --demo     demo/demo.js, in a Windows node.exe
#   scripts/windows-dll.sh --build-only
#
# WINEPREFIX may name a prefix already made by scripts/windows-check.sh (set
# VORN_WINE_PREFIX_READY=1 then); otherwise one is made and removed here.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${VORN_MINGW_ADDON_BUILD:-$repo/build-mingw-addon}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

mode=${1:-check}
case $mode in
  check | --demo | --build-only) ;;
  *) echo "usage: scripts/windows-dll.sh [--demo | --build-only]" >&2; exit 2 ;;
esac
scripts/setup.sh
node_exe=$(scripts/node-win.sh)
echo "windows-dll: building the Windows DLL with mingw-w64"
cmake -S cmake/windows-addon -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DNODE_EXE="$node_exe" >/dev/null
cmake --build "$build" -j "${VORN_JOBS:-$(nproc)}"
# The DLL exports the module registration and nothing else.
exports=$(x86_64-w64-mingw32-objdump -p "$build/vorn_ipc_node.node" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p')
if [[ $exports != napi_register_module_v1 ]]; then
  echo "windows-dll: the DLL exports: $exports" >&2
  exit 1
fi
[[ $mode == --build-only ]] && exit 0

work=$(mktemp -d /tmp/vorn-host.XXXXXX)
own_prefix=
if [[ -z ${WINEPREFIX:-} || -z ${VORN_WINE_PREFIX_READY:-} ]]; then
  export WINEPREFIX=$work/prefix
  own_prefix=1
fi
export WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  [[ -n $own_prefix ]] && { "$wineserver" -k >/dev/null 2>&1 || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# A test root and code-signing leaves under it: the expected signer and
# another one. Wine's WinVerifyTrust accepts a chain to a root it does not
# trust, so the root need not be installed.
cd "$work"
source "$repo/scripts/code-signing.sh"
make_root
leaf expected "Corvantine Platform Inc."
leaf other "Halvane Tools Ltd."

# The stand-in server's TLS certificates, made here for want of an openssl
# tool on the Windows side.
mkdir -p server-certificates
for n in 1 2 3; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -days 1 \
    -keyout server-certificates/$n.key.pem -out server-certificates/$n.cert.pem 2>/dev/null
done

# The server's executable: node.exe without its own signature, under the
# image name the client's discovery expects, in four forms.
image=corvantine-vorn-halvane-local-server-helper.exe
mkdir -p servers/signed servers/unsigned servers/other-signer servers/tampered host renamed-host
osslsigncode remove-signature -in "$node_exe" -out servers/unsigned/$image >/dev/null
sign expected servers/unsigned/$image servers/signed/$image
if [[ $mode != --demo ]]; then
  sign other servers/unsigned/$image servers/other-signer/$image
  cp servers/signed/$image servers/tampered/$image
  # One flipped byte in the code the signature covers.
  perl -e 'open(F, "+<", $ARGV[0]) or die; binmode F; seek F, 4096, 0; read F, $b, 1;
           seek F, 4096, 0; print F chr(ord($b) ^ 0xff); close F' servers/tampered/$image
fi
# The host under node's own name and under another, as an application that
# embeds Node would be; the latter with no node.exe beside it that a lookup
# by name could find.
ln "$node_exe" host/node.exe 2>/dev/null || cp "$node_exe" host/node.exe
ln host/node.exe renamed-host/halvane-notes.exe

if [[ -n $own_prefix ]]; then
  echo "windows-dll: preparing a Wine prefix"
  "$wine" wineboot --init >/dev/null 2>&1
  # Node 20 refuses to start on Windows 7, Wine's default.
  "$wine" winecfg -v win10 >/dev/null 2>&1
  "$wineserver" -w
fi

windows_path() { local p=$1; echo "Z:${p//\//\\}"; }
export VORN_IPC_NODE_DIR=$(windows_path "$build") VORN_SERVERS_DIR=$(windows_path "$work/servers") \
  VORN_SERVER_CERTIFICATES=$(windows_path "$work/server-certificates")
if [[ $mode == --demo ]]; then
  echo "windows-dll: the demo in a Windows node.exe under Wine"
  out=$work/demo.out
  status=0
  VORN_SERVER_EXECUTABLE=$(windows_path "$work/servers/signed/$image") \
    timeout --kill-after=10 300 "$wine" "$work/host/node.exe" "$(windows_path "$repo/demo/demo.js")" --build windows \
    >"$out" 2>&1 || status=$?
  cat "$out"
  exit $status
fi

tests=$(windows_path "$repo/vorn-ipc-node/test/windows-host/dll.test.js")
status=0
run_host() {  # host executable, extra environment...
  local host=$1 out=$work/$(basename "$1").out
  shift
  echo "windows-dll: the DLL in $(basename "$host") under Wine"
  # node.exe under Wine cannot write to a Unix pipe, so its output goes to a file.
  env "$@" timeout --kill-after=10 600 "$wine" "$host" "$tests" >"$out" 2>&1 || status=1
  cat "$out"
}
run_host "$work/host/node.exe"
run_host "$work/renamed-host/halvane-notes.exe" VORN_ONLY_CONNECT=1
# The registration of a server that ended badly must not reach the next run.
"$wine" reg delete 'HKCU\Software\Corvantine Platform\Vorn' /f >/dev/null 2>&1 || true
exit $status
