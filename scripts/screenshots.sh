#!/usr/bin/env bash
# screenshots.sh [build-folder]: pictures of the operator's windows on a virtual X screen
# (Xvfb), for a person to look at; written to docs/screenshots/. Not a test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
out="$root/docs/screenshots"
mkdir -p "$out"
cmake --build "$build" --target interface_screens TessalineInterface TessalineEngine >/dev/null
tool="$build/tests/interface/interface_screens"
[ -x "$tool" ] || tool="$build/bin/interface_screens"

shoot() {
  local state="$1" screen="${2:-900x560}"
  xvfb-run -a -s "-screen 0 ${screen}x24" bash -c '
    "$0" "$1" "$2" & pid=$!
    sleep 2
    import -window root "$3"
    kill "$pid"; wait "$pid" 2>/dev/null || true
  ' "$tool" "$state" "$build/bin" "$out/$state.png"
  echo "$out/$state.png"
}

for state in main about caption-normal hot-close hot-minimize hot-maximize maximized; do
  shoot "$state"
done
# The log viewer opens at 900x650: a screen it fits on, normal and maximised.
for state in logviewer logviewer-maximized; do
  shoot "$state" 1024x768
done
