#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test: once as a normal build,
# once under AddressSanitizer + UndefinedBehaviorSanitizer, once under ThreadSanitizer, then every
# fuzz target for a short time (FUZZ_SECONDS, default 15). Fails when any test fails or a fuzz target finds anything.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

jobs="$(nproc)"
run_suite() {
  local dir="$1"; shift
  "$root/scripts/build.sh" "$dir" -DTESS_WERROR=ON "$@"
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs" --timeout 600)
}

echo "== normal build"
run_suite "$root/build"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
BUILD_TYPE=Debug ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$root/build-asan" -DTESS_SANITIZE=address,undefined -DTESS_BUILD_BENCH=OFF
echo "== ThreadSanitizer"
BUILD_TYPE=Debug TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite "$root/build-tsan" -DTESS_SANITIZE=thread -DTESS_BUILD_BENCH=OFF
echo "== libFuzzer targets, a short run each"
"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-15}"
echo "== all tests passed"
