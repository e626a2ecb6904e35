#!/bin/sh
# Opening and checking an action log of 100,000 entries, beside reading the same file with
# sha256sum (raw hashing) and jq (a JSON reader) for scale. Usage: bench/audit_open.sh [BUILD_DIR]
set -eu
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$work/device.jsonl"
result=$("$build/bench/bench_audit_open" "$log" 100000)
echo "$result"
rate=$(echo "$result" | sed 's/.*entries_per_s=//')
seconds() { start=$(date +%s.%N); "$@" > /dev/null; end=$(date +%s.%N); echo "$end - $start" | bc -l; }
open_s=$(echo "$result" | sed 's/.*open_s=\([0-9.]*\).*/\1/')
sha=$(seconds sha256sum "$log")
printf 'sha256sum_s=%.4f open_vs_sha256sum=%.2fx\n' "$sha" "$(echo "$open_s / $sha" | bc -l)"
if command -v jq > /dev/null; then
  jq_s=$(seconds jq -c . "$log")
  printf 'jq_s=%.4f open_vs_jq=%.2fx\n' "$jq_s" "$(echo "$open_s / $jq_s" | bc -l)"
fi
echo "goal: at least 600000 entries per second; measured $rate"
