#!/usr/bin/env bash
# Find with a text query over 10,000 small text files: agent-cli's find against grep -rli.
# Prints the median of several warm runs and the ratio.
# Usage: bench/find_text.sh [path/to/agent-cli]   (default: build/tools/agent-cli/agent-cli)
set -euo pipefail
cli=${1:-build/tools/agent-cli/agent-cli}
runs=${RUNS:-5}
work=$(mktemp -d /tmp/vellora-bench-text-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
random.seed(7)
words = "the of and to in report meeting budget plan customer ticket status notes draft review".split()
for i in range(10000):
    d = os.path.join(root, f"folder{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    lines = [" ".join(random.choice(words) for _ in range(12)) for _ in range(20)]
    if i % 997 == 0:
        lines[10] = "Remember the Blue Harbour invoice"
    with open(os.path.join(d, f"note{i:05d}.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
PY
cat >"$work/scope.json" <<JSON
{"grants":[{"root":"$tree","level":"look"}],"blocked":["$work/app"],"versions":"$work/app/v",
 "scratch":"$work/app/s","limits":{"level":"look"}}
JSON
echo "{\"tool\":\"find\",\"path\":\"$tree\",\"text\":\"blue harbour\"}" >"$work/call.json"

. "$(dirname "$0")/lib.sh"
hits=$("$cli" run --scope "$work/scope.json" --call "$work/call.json" | grep -o '"path"' | wc -l)
ghits=$(grep -rli 'blue harbour' "$tree" | wc -l)
ours=$(time_it "$cli" run --scope "$work/scope.json" --call "$work/call.json")
grp=$(time_it grep -rli 'blue harbour' "$tree")
printf 'files: 10,000 of about 1.8 KB; hits: ours %s, grep %s; median of %s warm runs\n' "$hits" "$ghits" "$runs"
printf 'agent-cli find --text %.3f s\n' "$ours"
printf 'grep -rli             %.3f s   ratio ours/grep = %.2f\n' "$grp" "$(echo "$ours / $grp" | bc -l)"
