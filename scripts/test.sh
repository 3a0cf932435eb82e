#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test: once as a normal build,
# once under AddressSanitizer + UndefinedBehaviorSanitizer, once under ThreadSanitizer, then every
# fuzz target for a short time (FUZZ_SECONDS, default 15). Fails when any test fails or a fuzz target finds anything.
#
# Sized for small machines: builds and ctest use every core there is (nproc, which honours
# taskset). The sanitizer builds keep line tables only (enough for their reports) and are
# optimised a little, which makes both the compile and the instrumented tests cheaper. The
# ASan + UBSan build is clang's with the libFuzzer coverage hooks, so that the fuzz targets
# are built in the same tree instead of building the whole tree a fourth time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

jobs="$(nproc)"
run_suite() {
  local dir="$1" start="$SECONDS"; shift
  "$root/scripts/build.sh" "$dir" -DTESS_WERROR=ON "$@"
  echo "-- $(basename "$dir"): built in $((SECONDS - start)) s on $jobs cores"
  start="$SECONDS"
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs" --timeout 600)
  echo "-- $(basename "$dir"): tests took $((SECONDS - start)) s"
}

echo "== normal build"
run_suite "$root/build" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
CC=clang CXX=clang++ BUILD_TYPE=Debug \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$root/build-asan" -DTESS_BUILD_FUZZ=ON -DTESS_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only"
echo "== ThreadSanitizer"
BUILD_TYPE=Debug TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite "$root/build-tsan" -DTESS_SANITIZE=thread -DTESS_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
echo "== libFuzzer targets, a short run each (built with the ASan + UBSan tree), one per core"
FUZZ_BUILD="$root/build-asan" FUZZ_PARALLEL="$jobs" "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-15}"
echo "== all tests passed in $SECONDS s"
