#!/bin/sh
# Running `true` through the command runner against /bin/sh -c true started directly.
# Usage: bench/runner_true.sh [BUILD_DIR] [RUNS]
set -eu
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_runner" "$work" "${2:-200}"
echo "goal: overhead under 5 ms"
