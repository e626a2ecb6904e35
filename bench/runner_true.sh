#!/bin/sh
# Running `true` through the command runner against /bin/sh -c true started directly, with the
# reaper in a namespace of its own and without one, and ending a tree of processes after a stop.
# "namespace" is the plain reaper too where the system refuses namespaces; as root no user
# namespace is made (run as another user to time that way).
# Usage: bench/runner_true.sh [BUILD_DIR] [RUNS] [TREE]
set -eu
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
"$build/bench/bench_runner" "$work" "${2:-200}" "${3:-4000}"
echo "goal: overhead under 5 ms; a tree of 4,000 ended within 2 s of the stop"
