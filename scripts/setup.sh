#!/usr/bin/env bash
# Installs what a fresh Debian machine of this kind lacks. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libssl-dev libasio-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  openssl osslsigncode nodejs npm g++-mingw-w64-x86-64-posix wine64 wine clang-14 libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node may come from outside Debian's packages; a working one is enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}")
  missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The npm packages the build needs (the Node-API headers).
if [[ -f package.json ]] && [[ ! -f node_modules/node-api-headers/package.json ]]; then
  npm install --no-audit --no-fund --silent
fi
