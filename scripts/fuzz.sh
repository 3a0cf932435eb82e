#!/usr/bin/env bash
# fuzz.sh [seconds per target] [target...]
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs each one for the
# given time (default 20 s, the CI run; `scripts/fuzz.sh 600` is the long run), starting from
# its seed corpus in fuzz/corpus/<target>. Fails when any target finds a crash, leak, time-out
# or broken invariant; the input that did it is left in fuzz-out/<target>/.
# FUZZ_PARALLEL (default 4) targets run at a time. FUZZ_BUILD names a build folder already
# configured with TESS_BUILD_FUZZ=ON (scripts/test.sh passes its ASan + UBSan tree) instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
shift || true
build="${FUZZ_BUILD:-$root/build-fuzz}"
out="$root/fuzz-out"
parallel="${FUZZ_PARALLEL:-4}"

if [ -z "${FUZZ_BUILD:-}" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESS_BUILD_FUZZ=ON -DTESS_BUILD_BENCH=OFF >/dev/null
elif ! grep -q '^TESS_BUILD_FUZZ:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "fuzz: $build is not configured with TESS_BUILD_FUZZ=ON" >&2
  exit 2
fi
cmake --build "$build" --target fuzz_all --parallel "$(nproc)"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$root"/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

run_target() {
  local name="$1" dir="$out/$1"
  rm -rf "$dir/findings" "$out/$name.failed"
  mkdir -p "$dir/corpus" "$dir/findings"
  # New inputs go to the working corpus (first folder); the committed seeds stay untouched.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/" "$dir/corpus" "$root/fuzz/corpus/$name" >"$dir/log.txt" 2>&1 &&
    [ -z "$(ls -A "$dir/findings")" ]; then
    echo "fuzz: $name: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$dir/log.txt"), no finding"
  else
    echo "fuzz: $name: FINDING, see $dir/log.txt and $dir/findings/"
    tail -n 40 "$dir/log.txt"
    touch "$out/$name.failed"
  fi
}

for name in "${targets[@]}"; do
  if [ ! -x "$build/bin/$name" ]; then
    echo "fuzz: no target $name"
    exit 2
  fi
done
for name in "${targets[@]}"; do
  run_target "$name" &
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
done
wait
failed=0
for name in "${targets[@]}"; do
  [ ! -e "$out/$name.failed" ] || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: findings (see above)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, no finding"
