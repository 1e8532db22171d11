#!/usr/bin/env bash
# The soak of the whole client: the addon against the stand-in server, which
# is killed and restarted on a new port every round and breaks its frames,
# its bootstrap and its registration in between.
#
#   scripts/soak.sh [--asan] [rounds]      (rounds: 1000 by default)
#
# --asan takes the addon of the AddressSanitizer+UBSan build (build-asan) and
# preloads the ASan runtime into node. VORN_IPC_BUILD picks the build
# (windows by default); SOAK_SEED the seed; SOAK_FAULTS=kind,... makes every
# round an RPC round with one of those faults. Exit status 0 only when every
# check held; the last line is a one-line summary.
set -euo pipefail
cd "$(dirname "$0")/.."

asan=0
if [[ ${1:-} == --asan ]]; then
  asan=1
  shift
fi
rounds=${1:-1000}
source scripts/lib/builds.sh

dir=build
((asan)) && dir=build-asan
build "$dir" vorn_ipc_node libvorn_ipc_node >/dev/null
export VORN_IPC_NODE_DIR=$PWD/$dir/vorn-ipc-node
# Two malloc arenas, not one per thread: resident memory then follows what
# is in use, not how many threads have allocated. Fixed thresholds: a block
# of 128 KiB or more is mapped and unmapped on its own, and free memory at
# an arena's top goes back at once, rather than when glibc's moving
# thresholds let it (steps of several MiB that hide a leak's slope).
export MALLOC_ARENA_MAX=2
export GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072

if ((asan)); then
  # Node's own allocations are not ours to judge: no leak report for the
  # process, and a small quarantine so that resident memory stays
  # comparable from the first rounds to the last.
  export LD_PRELOAD
  LD_PRELOAD=$(gcc -print-file-name=libasan.so)
  export ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16:abort_on_error=1
fi
exec node --expose-gc vorn-ipc-node/soak/soak.js --rounds "$rounds" ${SOAK_SEED:+--seed "$SOAK_SEED"} \
  ${SOAK_FAULTS:+--faults "$SOAK_FAULTS"}
