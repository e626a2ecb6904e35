#!/usr/bin/env bash
# Find with a text query: agent-cli's find against grep -rli and ripgrep (rg -uu -li on all threads
# and on one). The tree is 10,000 small text files (about 1.8 KB each), or 200 files of 2 MB with
# --big. Prints the medians of several warm runs, taken in turn, and the ratios, all measured in the same run.
# Usage: bench/find_text.sh [--big] [path/to/agent-cli]   (default: build/tools/agent-cli/agent-cli)
set -euo pipefail
shape=small
if [ "${1:-}" = "--big" ]; then shape=big; shift; fi
cli=${1:-build/tools/agent-cli/agent-cli}
runs=${RUNS:-5}
work=$(mktemp -d /tmp/vellora-bench-text-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
python3 - "$tree" "$shape" <<'PY'
import os, random, sys
root, shape = sys.argv[1], sys.argv[2]
random.seed(7)
words = "the of and to in report meeting budget plan customer ticket status notes draft review".split()
if shape == "small":
    for i in range(10000):
        d = os.path.join(root, f"folder{i // 100:03d}")
        os.makedirs(d, exist_ok=True)
        lines = [" ".join(random.choice(words) for _ in range(12)) for _ in range(20)]
        if i % 997 == 0:
            lines[10] = "Remember the Blue Harbour invoice"
        with open(os.path.join(d, f"note{i:05d}.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
else:
    # 2,000,000 bytes each (under the 2 MiB that find searches); every 20th file holds the query
    # near its end, so every file is read to (nearly) its end by every tool.
    block = "\n".join(" ".join(random.choice(words) for _ in range(12)) for _ in range(2000)) + "\n"
    for i in range(200):
        d = os.path.join(root, f"folder{i // 20:02d}")
        os.makedirs(d, exist_ok=True)
        text = (block * (2_000_000 // len(block) + 1))[:2_000_000 - 40]
        tail = "Remember the Blue Harbour invoice\n" if i % 20 == 0 else "nothing to see here at all\n"
        text = text[:text.rfind("\n") + 1] + tail
        text += "x" * (2_000_000 - len(text) - 1) + "\n"
        with open(os.path.join(d, f"log{i:03d}.txt"), "w") as f:
            f.write(text)
PY
cat >"$work/scope.json" <<JSON
{"grants":[{"root":"$tree","level":"look"}],"blocked":["$work/app"],"versions":"$work/app/v",
 "scratch":"$work/app/s","limits":{"level":"look"}}
JSON
echo "{\"tool\":\"find\",\"path\":\"$tree\",\"text\":\"blue harbour\"}" >"$work/call.json"

. "$(dirname "$0")/lib.sh"
ratio() { echo "$1 / $2" | bc -l; }
hits=$("$cli" run --scope "$work/scope.json" --call "$work/call.json" | grep -o '"path"' | wc -l)
ghits=$(grep -rli 'blue harbour' "$tree" | wc -l)
ours_cmd=$(cmd "$cli" run --scope "$work/scope.json" --call "$work/call.json")
grep_cmd=$(cmd grep -rli 'blue harbour' "$tree")
if command -v rg >/dev/null; then
  # -uu: no ignore files and hidden files too, as grep -r reads them.
  rhits=$(rg -uu -li 'blue harbour' "$tree" | wc -l)
  mapfile -t t < <(time_alternating "$ours_cmd" "$grep_cmd" "$(cmd rg -uu -li 'blue harbour' "$tree")" \
    "$(cmd rg -uu -j1 -li 'blue harbour' "$tree")")
else
  mapfile -t t < <(time_alternating "$ours_cmd" "$grep_cmd")
fi
ours=${t[0]} grp=${t[1]}
if [ "$shape" = small ]; then
  printf 'files: 10,000 of about 1.8 KB; '
else
  printf 'files: 200 of 2 MB; '
fi
printf 'hits: ours %s, grep %s; medians of %s alternating warm runs; load %s\n' "$hits" "$ghits" "$runs" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'agent-cli find --text %.3f s\n' "$ours"
printf 'grep -rli             %.3f s   ratio ours/grep = %.2f\n' "$grp" "$(ratio "$ours" "$grp")"
if command -v rg >/dev/null; then
  rgt=${t[2]} rg1=${t[3]}
  printf 'rg -uu -li (all threads) %.3f s   ratio ours/rg = %.2f   (hits %s)\n' "$rgt" \
    "$(ratio "$ours" "$rgt")" "$rhits"
  printf 'rg -uu -j1 -li        %.3f s   ratio ours/rg-j1 = %.2f\n' "$rg1" "$(ratio "$ours" "$rg1")"
else
  echo "rg: not installed (Debian package ripgrep)"
fi
