#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and end-to-end suites, the
# index builder's again on Debian 13 (scripts/debian13.sh), then the same
# suites under AddressSanitizer+UBSan and under ThreadSanitizer, then the
# fuzzers for a bounded time. FGLOAD_QUICK=1 runs the plain suites only.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$repo/scripts/setup.sh"

# Warnings are errors here, and a missing GoogleTest stops the configure
# rather than leaving the suites out.
strict=(-DFGLOAD_WERROR=ON -DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON)

suite() {  # build directory, extra cmake arguments...
  local dir=$1
  shift
  cmake -S "$repo" -B "$dir" "${strict[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

# The plain suite builds the benchmark programs too, and runs their test.
suite "$repo/build" -DCMAKE_BUILD_TYPE=Release -DFGLOAD_BENCH=ON
# The index builder's and writer's suites again on Debian 13's SQLite, in a
# root made with debootstrap; without root or the Debian mirror it says why
# it skips.
FGLOAD_JOBS="$jobs" bash "$repo/scripts/debian13.sh"
[ "${FGLOAD_QUICK:-0}" = 1 ] && exit 0

suite "$repo/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFGLOAD_SANITIZE=address
# Without this every instrumented fgload run sleeps a second at exit.
export TSAN_OPTIONS="atexit_sleep_ms=0 ${TSAN_OPTIONS:-}"
suite "$repo/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFGLOAD_SANITIZE=thread

# Fuzzers: clang with libFuzzer, ASan and UBSan; each runs for a bounded time
# from the committed seeds (new inputs go to a scratch corpus, never into the
# repository). A crash, a leak or a broken invariant fails the script.
fuzz="$repo/build-fuzz"
CC=clang CXX=clang++ cmake -S "$repo" -B "$fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFGLOAD_FUZZ=ON \
  -DFGLOAD_WERROR=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$fuzz" -j "$jobs" --target fuzzers
fuzz_seconds=${FGLOAD_FUZZ_SECONDS:-60}
fuzzers=(line_scanner decoding_source options row_cell)
pids=()
for name in "${fuzzers[@]}"; do
  work="$fuzz/work/$name"
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  "$fuzz/tests/fuzz/fuzz_$name" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$repo/tests/fuzz/corpus/$name" >"$work/log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!fuzzers[@]}"; do
  log="$fuzz/work/${fuzzers[$i]}/log"
  if wait "${pids[$i]}"; then
    echo "fuzz_${fuzzers[$i]}: $(grep -E '^Done [0-9]+ runs' "$log")"
  else
    echo "fuzz_${fuzzers[$i]} FAILED:"
    tail -n 40 "$log"
    failed=1
  fi
done
[ "$failed" = 0 ]
