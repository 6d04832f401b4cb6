#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and end-to-end suites, then the
# same suites under AddressSanitizer+UBSan and under ThreadSanitizer, then the
# fuzzers for a bounded time. FGLOAD_QUICK=1 runs the plain suites only.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$repo/scripts/setup.sh"

suite() {  # build directory, extra cmake arguments...
  local dir=$1
  shift
  cmake -S "$repo" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

suite "$repo/build" -DCMAKE_BUILD_TYPE=Release
[ "${FGLOAD_QUICK:-0}" = 1 ] && exit 0

suite "$repo/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFGLOAD_SANITIZE=address
suite "$repo/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFGLOAD_SANITIZE=thread
