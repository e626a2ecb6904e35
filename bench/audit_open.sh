#!/usr/bin/env bash
# Opening and checking an action log of 100,000 entries, beside reading the same file with
# sha256sum (raw hashing) and jq (a JSON reader) for scale: the three take turns, medians.
# Usage: bench/audit_open.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
runs=${RUNS:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$work/device.jsonl"
n=100000
"$build/bench/bench_audit_open" "$log" "$n" 0
. "$(dirname "$0")/lib.sh"
opens=() shas=() jqs=()
have_jq=$(command -v jq || true)
for ((r = 0; r < runs; r++)); do
  opens+=("$("$build/bench/bench_audit_open" --open "$log" "$n" | sed 's/.*open_s=\([0-9.]*\).*/\1/')")
  s=$EPOCHREALTIME; sha256sum "$log" >/dev/null; e=$EPOCHREALTIME
  shas+=("$(echo "$e - $s" | bc -l)")
  if [ -n "$have_jq" ]; then
    s=$EPOCHREALTIME; jq -c . "$log" >/dev/null; e=$EPOCHREALTIME
    jqs+=("$(echo "$e - $s" | bc -l)")
  fi
done
open_s=$(printf '%s\n' "${opens[@]}" | median)
rate=$(echo "$n / $open_s" | bc -l)
printf 'entries=%s open_s=%.4f entries_per_s=%.0f (medians of %s alternating runs)\n' "$n" "$open_s" "$rate" "$runs"
sha=$(printf '%s\n' "${shas[@]}" | median)
printf 'sha256sum_s=%.4f open_vs_sha256sum=%.2fx\n' "$sha" "$(echo "$open_s / $sha" | bc -l)"
if [ -n "$have_jq" ]; then
  jq_s=$(printf '%s\n' "${jqs[@]}" | median)
  printf 'jq_s=%.4f open_vs_jq=%.2fx\n' "$jq_s" "$(echo "$open_s / $jq_s" | bc -l)"
fi
printf 'goal: at least 600000 entries per second; measured %.0f\n' "$rate"
