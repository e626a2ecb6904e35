#!/usr/bin/env bash
# Find by name: agent-cli's find against GNU find -iname and fd (fdfind on Debian), on all
# threads and on one, all walking hidden entries too and listing files only. The tree is 100,000 files in 10,100 folders, or 1,000,000 files in 100,100
# folders with --million. Prints the medians of several warm runs, taken in turn, and the ratios, all measured in
# the same run.
# Usage: bench/find_name.sh [--million] [path/to/agent-cli]   (default: build/tools/agent-cli/agent-cli)
set -euo pipefail
per_folder=10
if [ "${1:-}" = "--million" ]; then per_folder=100; shift; fi
cli=${1:-build/tools/agent-cli/agent-cli}
runs=${RUNS:-5}
work=$(mktemp -d /tmp/vellora-bench-name-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
python3 - "$tree" "$per_folder" <<'PY'
import os, sys
root, per_folder = sys.argv[1], int(sys.argv[2])
for a in range(100):
    for b in range(100):
        d = os.path.join(root, f"dept{a:02d}", f"project{b:02d}")
        os.makedirs(d)
        for f in range(per_folder):
            open(os.path.join(d, f"notes_{a}_{b}_{f}.txt"), "w").close()
open(os.path.join(root, "dept42", "project17", "Quarterly-Report-Q3.xlsx"), "w").close()
PY
cat >"$work/scope.json" <<JSON
{"grants":[{"root":"$tree","level":"look"}],"blocked":["$work/app"],"versions":"$work/app/v",
 "scratch":"$work/app/s","limits":{"level":"look"}}
JSON
echo "{\"tool\":\"find\",\"path\":\"$tree\",\"name\":\"report q3\"}" >"$work/call.json"

. "$(dirname "$0")/lib.sh"
"$cli" run --scope "$work/scope.json" --call "$work/call.json" | grep -q Quarterly-Report-Q3
ratio() { echo "$1 / $2" | bc -l; }
ours_cmd=$(cmd "$cli" run --scope "$work/scope.json" --call "$work/call.json")
# -type f: files only, as ours reports.
find_cmd=$(cmd find "$tree" -type f -iname '*report*q3*')
fd=$(command -v fdfind || command -v fd || true)
if [ -n "$fd" ]; then
  # -i: ignore case; -I: no ignore files; -H: hidden entries too, as GNU find walks them; -t f:
  # files only.
  [ "$("$fd" -i -I -H -t f -g '*report*q3*' "$tree" | wc -l)" = 1 ] || { echo "fd found otherwise" >&2; exit 1; }
  mapfile -t t < <(time_alternating "$ours_cmd" "$find_cmd" \
    "$(cmd "$fd" -i -I -H -t f -g '*report*q3*' "$tree")" \
    "$(cmd "$fd" -i -I -H -t f -j1 -g '*report*q3*' "$tree")")
else
  mapfile -t t < <(time_alternating "$ours_cmd" "$find_cmd")
fi
ours=${t[0]} gnu=${t[1]}
printf 'files: %s in 10,100 folders; medians of %s alternating warm runs; load %s\n' \
  "$((per_folder * 10000 + 1))" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'agent-cli find   %.3f s\n' "$ours"
printf 'GNU find -type f -iname  %.3f s  ratio ours/find = %.2f\n' "$gnu" "$(ratio "$ours" "$gnu")"
if [ -n "$fd" ]; then
  fdt=${t[2]} fd1=${t[3]}
  printf 'fd -H (all threads) %.3f s  ratio ours/fd = %.2f\n' "$fdt" "$(ratio "$ours" "$fdt")"
  printf 'fd -H -j1           %.3f s  ratio ours/fd-j1 = %.2f\n' "$fd1" "$(ratio "$ours" "$fd1")"
else
  echo "fd: not installed (Debian package fd-find provides fdfind)"
fi
