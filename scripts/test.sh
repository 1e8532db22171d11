#!/usr/bin/env bash
# Builds and runs every test, stage by stage: a heading per stage, every
# stage run even after one failed, and a summary table at the end (stage,
# result, time) whose last line reads "N passed, N failed" (stages).
#
#   scripts/test.sh [--stop-on-failure] [STAGE...]   all stages, or the named ones in order
#   scripts/test.sh --list                           the stages and what each runs
#
# Exits 0 only when every stage run passed. Warnings are errors in every
# build it makes (VORN_WERROR=ON); VORN_JOBS caps the parallel jobs.
set -uo pipefail
cd "$(dirname "$0")/.."
export VORN_WERROR=ON
source scripts/lib/builds.sh

run_ctest() {  # build dir
  ctest --test-dir "$1" --output-on-failure -j "$vorn_jobs" --timeout 300
}

# The stages, in the order they run: a name and what it runs. Each stage is
# the function stage_<name> (dashes as underscores); its steps run with
# `set -e`, so the first step that fails fails the stage. To add a step,
# add a line to its function; to add a stage, a function and a line here.
STAGES=(
  "normal|the normal build (build/) and its C++ tests"
  "js|the JavaScript tests: the stand-in server's, and the addon's (both builds, from build/) with the READMEs' examples"
  "asan|the AddressSanitizer+UBSan build (build-asan/) and its C++ tests"
  "soak|a short soak: 12 rounds with the ASan build's addon and, beside it, 20 with the normal build's (resident memory)"
  "tsan|the ThreadSanitizer build (build-tsan/) and its C++ tests"
  "fuzz|every fuzz target for 10 s (clang, ASan+UBSan, build-fuzz/)"
  "windows-check|the Windows sources with mingw-w64, their tests under Wine, and the Windows DLL in a Windows node.exe under Wine"
)

stage_normal() {
  build build
  run_ctest build
}

# The two addons, and the module thread-refusal.test.js preloads into node.
stage_js() {
  build build vorn_ipc_node libvorn_ipc_node vorn_thread_refusal_preload
  node --test stand-in-server/test/*.test.js vorn-ipc-node/test/*.test.js
}

stage_asan() {
  build build-asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan
}

# scripts/soak.sh runs the long one. The ASan build's soak finds memory
# errors; resident memory means something only in the normal build's, which
# needs more rounds to show a leak of 1 MiB a round above its noise. A round
# mostly waits out a request's 10 s limit, so the two run side by side; the
# normal build's output follows the other's.
stage_soak() {
  local log normal failed=0
  log=$(mktemp)
  scripts/soak.sh 20 >"$log" 2>&1 &
  normal=$!
  scripts/soak.sh --asan 12 || failed=1
  wait "$normal" || failed=1
  cat "$log"
  rm -f "$log"
  return "$failed"
}

stage_tsan() {
  build build-tsan
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build-tsan
}

# scripts/fuzz.sh with a longer time per target for a real search.
stage_fuzz() {
  FUZZ_PARALLEL=2 scripts/fuzz.sh 10
}

stage_windows_check() {
  scripts/windows-check.sh
}

names=()
for entry in "${STAGES[@]}"; do names+=("${entry%%|*}"); done

usage() {
  echo "usage: scripts/test.sh [--stop-on-failure] [STAGE...] | --list" >&2
  echo "stages: ${names[*]}" >&2
  exit 2
}

stop_on_failure=0
chosen=()
for arg in "$@"; do
  case $arg in
    --list)
      for entry in "${STAGES[@]}"; do printf '%-14s %s\n' "${entry%%|*}" "${entry#*|}"; done
      exit 0 ;;
    --stop-on-failure) stop_on_failure=1 ;;
    -*) usage ;;
    *)
      [[ " ${names[*]} " == *" $arg "* ]] || { echo "scripts/test.sh: no stage '$arg'" >&2; usage; }
      chosen+=("$arg") ;;
  esac
done
((${#chosen[@]})) || chosen=("${names[@]}")

scripts/setup.sh || exit 1

duration() {  # seconds
  printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

results=()
passed=0
failed=0
for name in "${chosen[@]}"; do
  if ((stop_on_failure && failed)); then
    results+=("$name|not run|")
    continue
  fi
  for entry in "${STAGES[@]}"; do [[ ${entry%%|*} == "$name" ]] && description=${entry#*|}; done
  printf '\n==== stage %s: %s ====\n\n' "$name" "$description"
  started=$SECONDS
  (
    set -e
    "stage_${name//-/_}"
  )
  status=$?
  took=$(duration $((SECONDS - started)))
  if ((status == 0)); then
    result=passed
    passed=$((passed + 1))
  else
    result=FAILED
    failed=$((failed + 1))
  fi
  results+=("$name|$result|$took")
  printf '\n==== stage %s: %s in %s ====\n' "$name" "$result" "$took"
done

printf '\n==== summary ====\n\n'
printf '%-14s %-8s %s\n' stage result time
for row in "${results[@]}"; do
  IFS='|' read -r name result took <<<"$row"
  printf '%-14s %-8s %s\n' "$name" "$result" "$took"
done
echo
echo "$passed passed, $failed failed"
((failed == 0))
