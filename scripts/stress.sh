#!/usr/bin/env bash
# Runs the three test suites at the same time, each on two cores of its own, ROUNDS times
# (default 3): the conditions of a small CI machine, where timing faults and races in the tests
# show up. Expects the builds of ./scripts/test.sh (build, build-asan, build-tsan). Logs go to
# stress-out/<suite>-<round>.log; fails when any round of any suite fails. STRESS_FIRST_CORE
# (default 0) moves the six cores up, so that something else can run on the cores below.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-3}"
out="$root/stress-out"
mkdir -p "$out"

first="${STRESS_FIRST_CORE:-0}"
cores="$(nproc)"
if [ "$cores" -lt $((first + 6)) ]; then
  echo "stress.sh needs six cores (two per suite); this machine has $cores" >&2
  exit 2
fi

for dir in build build-asan build-tsan; do
  if [ ! -d "$root/$dir" ]; then
    echo "no $dir: run ./scripts/test.sh first" >&2
    exit 2
  fi
done

failed=0
for round in $(seq 1 "$rounds"); do
  pids=()
  names=()
  slot=0
  for dir in build build-asan build-tsan; do
    log="$out/$dir-$round.log"
    (
      cd "$root/$dir"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        taskset -c "$((first + slot * 2)),$((first + slot * 2 + 1))" ctest --output-on-failure --parallel 2 --timeout 600 >"$log" 2>&1
    ) &
    pids+=("$!")
    names+=("$dir")
    slot=$((slot + 1))
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "round $round: ${names[$i]} passed"
    else
      echo "round $round: ${names[$i]} FAILED (see $out/${names[$i]}-$round.log)"
      failed=1
    fi
  done
done
exit "$failed"
