#!/usr/bin/env bash
# Installs the dependencies, builds the programs (not the tests and benchmarks) and starts the engine in desktop mode
# from the program folder (build/bin). Stop it with Ctrl+C.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
BUILD_TARGET=programs "$root/scripts/build.sh" "$root/build"
echo "run: programs built in $root/build/bin"
exec "$root/build/bin/TessalineEngine" "$@"
