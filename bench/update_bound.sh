#!/bin/sh
# The updater's resident memory while it receives and refuses a release over its 512 MiB bound
# (2 GiB streamed without a length from a local https server).
# Usage: bench/update_bound.sh [BUILD_DIR]
set -eu
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_update_bound" "$work"
