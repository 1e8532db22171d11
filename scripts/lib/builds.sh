# shellcheck shell=bash
# The build directories: which command builds where, in one place (the
# README's "Build directories" says the same for people). Sourced by the
# scripts from the repository's root.
#
#   build          RelWithDebInfo   scripts/test.sh; its tests, the JavaScript tests, the soak
#   build-release  Release          scripts/build-release.sh: the demo, the benchmarks
#   build-asan     Debug, ASan+UBSan  scripts/test.sh; scripts/soak.sh --asan
#   build-tsan     Debug, TSan      scripts/test.sh
#   build-fuzz     clang, libFuzzer scripts/fuzz.sh
#   build-mingw, build-mingw-addon  scripts/windows-check.sh, scripts/windows-dll.sh
#
# VORN_WERROR=ON (scripts/test.sh sets it) makes warnings errors; VORN_CI=1
# (.ci/run) requires the JSON conformance files beside the repository;
# VORN_JOBS caps the parallel jobs (every processor by default).

vorn_jobs=${VORN_JOBS:-$(nproc)}

# The CMake arguments of one of the directories above.
build_args() {  # dir
  case $1 in
    build) echo -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    build-release) echo -DCMAKE_BUILD_TYPE=Release ;;
    build-asan) echo -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=address ;;
    build-tsan) echo -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=thread ;;
    *) echo "builds: no rule for the build directory '$1'" >&2; return 1 ;;
  esac
}

# Configures a directory by its rule (a no-op when nothing changed).
configure_build() {  # dir
  local args
  args=$(build_args "$1") || return 1
  # shellcheck disable=SC2086
  cmake -S . -B "$1" -G Ninja $args ${VORN_WERROR:+-DVORN_WERROR=$VORN_WERROR} \
    ${VORN_CI:+-DVORN_REQUIRE_CONFORMANCE=ON} >/dev/null
}

# Configures and builds a directory, or the given targets of it.
build() {  # dir [target...]
  local dir=$1 targets=()
  shift
  (($#)) && targets=(--target "$@")
  configure_build "$dir" && cmake --build "$dir" -j "$vorn_jobs" "${targets[@]}"
}
