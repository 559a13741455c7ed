#!/usr/bin/env bash
# Developer front over CMake and CTest. Installs the missing Debian packages first, so each
# command works on a fresh machine: run only what the program needs, the others the test set
# as well (scripts/install-deps).
#   ./dev.sh run      build the program alone (no tests) and start it
#   ./dev.sh test     build everything and run every test
#   ./dev.sh bench    build everything and run every benchmark program in bench/
#   ./dev.sh asan     build with AddressSanitizer + UBSan in build-asan (no benchmarks), run
#                     every test
# test and asan pass what follows them on to ctest (./dev.sh test -R Decoder).
# BUILD is the build folder (build), TYPE the CMake build type (RelWithDebInfo), JOBS the
# parallel build and test jobs (all cores).
set -euo pipefail
cd "$(dirname "$0")"

BUILD=${BUILD:-build}
TYPE=${TYPE:-RelWithDebInfo}
JOBS=${JOBS:-$(nproc)}

# build [install-deps option] [cmake option...]
build() {
  scripts/install-deps $1
  shift
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE="$TYPE" "$@"
  cmake --build "$BUILD" -j "$JOBS"
}

run_tests() {
  cd "$BUILD"
  QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$JOBS" "$@"
}

case "${1:-run}" in
  run)
    build "" -DBUILD_TESTING=OFF
    exec "./$BUILD/quarnevistol"
    ;;
  test)
    build --tests -DBUILD_TESTING=ON
    shift
    run_tests "$@"
    ;;
  asan)
    BUILD=${BUILD_ASAN:-build-asan}
    build --tests -DBUILD_TESTING=ON -DQV_SANITIZE=ON -DQV_BENCH=OFF
    shift
    run_tests "$@"
    ;;
  bench)
    build --tests -DBUILD_TESTING=ON
    for program in "./$BUILD"/bench/*_bench; do
      echo "== $program"
      "$program"
    done
    ;;
  *)
    echo "usage: $0 run|test|bench|asan" >&2
    exit 2
    ;;
esac
