#!/usr/bin/env bash
# Find by name over 100,000 files in 10,000 folders: agent-cli's find against GNU find -iname and
# fd (fdfind on Debian). Prints the median of several warm runs and the ratios.
# Usage: bench/find_name.sh [path/to/agent-cli]   (default: build/tools/agent-cli/agent-cli)
set -euo pipefail
cli=${1:-build/tools/agent-cli/agent-cli}
runs=${RUNS:-5}
work=$(mktemp -d /tmp/vellora-bench-name-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for a in range(100):
    for b in range(100):
        d = os.path.join(root, f"dept{a:02d}", f"project{b:02d}")
        os.makedirs(d)
        for f in range(10):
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
ours=$(time_it "$cli" run --scope "$work/scope.json" --call "$work/call.json")
gnu=$(time_it find "$tree" -iname '*report*q3*')
printf 'files: 100,001 in 10,100 folders; median of %s warm runs\n' "$runs"
printf 'agent-cli find  %.3f s\n' "$ours"
printf 'GNU find -iname %.3f s   ratio ours/find = %.2f\n' "$gnu" "$(echo "$ours / $gnu" | bc -l)"
if command -v fdfind >/dev/null || command -v fd >/dev/null; then
  fd=$(command -v fdfind || command -v fd)
  fdt=$(time_it "$fd" -i -I -s -g '*report*q3*' "$tree")
  fd1=$(time_it "$fd" -i -I -j1 -g '*report*q3*' "$tree")
  printf 'fd (all threads) %.3f s  ratio ours/fd = %.2f\n' "$fdt" "$(echo "$ours / $fdt" | bc -l)"
  printf 'fd -j1           %.3f s  ratio ours/fd-j1 = %.2f\n' "$fd1" "$(echo "$ours / $fd1" | bc -l)"
else
  echo "fd: not installed (Debian package fd-find provides fdfind)"
fi
