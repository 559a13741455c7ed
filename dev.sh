#!/usr/bin/env bash
# Developer front over CMake and CTest. Installs the missing Debian packages first, so each
# command works on a fresh machine.
#   ./dev.sh run      build and start the program
#   ./dev.sh test     build and run every test
#   ./dev.sh bench    build and run every benchmark program in bench/
#   ./dev.sh asan     build with AddressSanitizer + UBSan in build-asan, run every test
set -euo pipefail
cd "$(dirname "$0")"

BUILD=${BUILD:-build}
TYPE=${TYPE:-RelWithDebInfo}
JOBS=${JOBS:-$(nproc)}

build() {
  scripts/install-deps
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE="$TYPE" "$@"
  cmake --build "$BUILD" -j "$JOBS"
}

run_tests() {
  cd "$BUILD"
  QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$JOBS"
}

case "${1:-run}" in
  run)
    build
    exec "./$BUILD/quarnevistol"
    ;;
  test)
    build
    run_tests
    ;;
  asan)
    BUILD=${BUILD_ASAN:-build-asan}
    build -DQV_SANITIZE=ON
    run_tests
    ;;
  bench)
    build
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
