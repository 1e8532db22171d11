#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer with ASan+UBSan) and runs each
# for the given number of seconds (default 60), two at a time. Prints the
# executions of every target; exits 0 only when no target found anything.
# A finding is kept as build-fuzz/findings/<target>-crash-... .
#
#   scripts/fuzz.sh [seconds per target]
# FUZZ_PARALLEL: targets run at once (default 2); FUZZ_BUILD_DIR: build dir;
# FUZZ_RUNS: also stop a target after this many executions; VORN_WERROR=ON:
# warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
parallel=${FUZZ_PARALLEL:-2}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
# The slowest first, so that two at a time end close together.
targets=(tallyglass json normalize frames macos_reply registry windows_reply defaults_port)

# -O1 with line tables: quick to build, fast enough to run, and findings
# come with readable stacks.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja -DVORN_FUZZ=ON -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_FLAGS="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
  ${VORN_WERROR:+-DVORN_WERROR=$VORN_WERROR} >/dev/null
cmake --build "$build_dir" --target fuzzers -j "$parallel"

# The JSON conformance files feed the JSON target at run time; they are not
# copied into the repository but sit beside it, in ../shared. CI
# (VORN_CI=1) must have them.
conformance=../shared/conformance/json-test-suite/test_parsing
if [[ ! -d $conformance ]]; then
  if [[ -n ${VORN_CI:-} ]]; then
    echo "fuzz: the JSON conformance files are missing ($PWD/$conformance)" >&2
    exit 1
  fi
  conformance=""
fi

findings="$build_dir/findings"
runs="$build_dir/fuzz-runs"
rm -rf "$runs"
mkdir -p "$findings" "$runs"

run_target() {  # target
  local target=$1 extra=()
  local dir="$runs/$target"
  mkdir -p "$dir/corpus"
  local asan=detect_leaks=1 rss_limit=2048
  case $target in
    frames | json | normalize) extra=(-max_len=16384) ;;
    # A value tree is bounded by its input; every allocation stays small.
    # The caps keep ASan's quarantine from growing the process, over a long
    # run, into the RSS limit, and make a single large allocation a finding.
    tallyglass)
      extra=(-max_len=4096 -malloc_limit_mb=64)
      asan=$asan:quarantine_size_mb=32
      rss_limit=1024
      ;;
    *) extra=(-max_len=4096) ;;
  esac
  [[ -n ${FUZZ_RUNS:-} ]] && extra+=("-runs=$FUZZ_RUNS")
  local seeds=("fuzz/corpus/$target")
  [[ ($target == json || $target == normalize) && -n $conformance ]] && seeds+=("$conformance")
  # New inputs go to the run's own corpus (the first directory); the seeds
  # in the repository stay as they are.
  local status=0
  ASAN_OPTIONS=$asan UBSAN_OPTIONS=print_stacktrace=1 \
    "$build_dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=25 -rss_limit_mb="$rss_limit" \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" "${extra[@]}" \
    "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

for target in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= parallel )); do wait -n || true; done
  run_target "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  dir="$runs/$target"
  status=$(cat "$dir/status" 2>/dev/null || echo 1)
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  if [[ $status != 0 ]]; then
    failed=1
    echo "fuzz: $target FOUND SOMETHING (exit $status) after ${executions:-?} executions; log: $dir/log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*_fuzz: |artifact_prefix|Test unit written)' "$dir/log" | head -8 | sed 's/^/  /'
  else
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/log" | tail -1)
    printf 'fuzz: %-14s %12s executions in %ss, nothing found\n' "$target" "${executions:-?}" "${took:-$seconds}"
  fi
done
exit $failed
