#!/usr/bin/env bash
# grep and file_search side by side with ripgrep, GNU grep and fd on a large real tree:
# the Linux kernel source of Debian's linux-source-6.1, extracted once (offline) into
# build/search-corpus, plus a node_modules folder that every search must skip. Warm
# cache, one thread each, the commands interleaved over several rounds; min and median
# ratios are printed. Then the resident memory of a grep through a 1 GiB file with one
# match near its end.
#
# Usage: bench/search_bench.sh [build-dir]   (default build/bench; needs the --bench
# packages of scripts/install-deps.sh)
set -euo pipefail

build=${1:-build/bench}
cli="$build/bench/cli/search_cli"
rounds=${SEARCH_BENCH_ROUNDS:-7}
tarball=/usr/src/linux-source-6.1.tar.xz
cache=${SEARCH_CORPUS_DIR:-$(dirname "$build")/search-corpus}

for tool in rg fdfind grep python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "search_bench: $tool is not installed (scripts/install-deps.sh --bench); skipped"
    exit 0
  fi
done
if [ ! -f "$tarball" ]; then
  echo "search_bench: $tarball is missing (package linux-source-6.1); skipped"
  exit 0
fi
[ -x "$cli" ] || { echo "search_bench: $cli is missing; build the bench preset first" >&2; exit 1; }
cli=$(realpath "$cli")
mkdir -p "$cache"
cache=$(realpath "$cache")

tree="$cache/linux-source-6.1"
if [ ! -f "$cache/.extracted" ]; then
  echo "search_bench: extracting $tarball into $cache (once)"
  rm -rf "$tree"
  tar -xJf "$tarball" -C "$cache"
  touch "$cache/.extracted"
fi
tree=$(realpath "$tree")
# A node_modules folder of a few thousand files whose lines every pattern below matches:
# a searcher that does not skip it reports them.
if [ ! -f "$tree/node_modules/.made" ]; then
  rm -rf "$tree/node_modules"
  mkdir -p "$tree/node_modules/pkg"
  cp -r "$tree/drivers/net/ethernet/intel" "$tree/node_modules/pkg/"
  for i in $(seq 1 200); do
    printf 'zqxjkwvnomatch sys_kcmp memfd_secret landlock_create_ruleset\n' >"$tree/node_modules/pkg/m$i.c"
    : >"$tree/node_modules/pkg/x${i}_test.c"
  done
  touch "$tree/node_modules/.made"
fi

version=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null || echo unknown)
files=$(find "$tree" -type f -not -path '*/node_modules/*' | wc -l)
echo "== search_bench: linux-source-6.1 $version, $files files (+ node_modules), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   ripgrep $(rg --version | head -1 | cut -d' ' -f2), fd $(fdfind --version | cut -d' ' -f2), GNU grep $(grep --version | head -1 | awk '{print $NF}'), $rounds rounds"

skipped=(.git build .venv .turbo coverage .morvaine dist .next target node_modules __pycache__ .vscode-test .vscode-memory-import)
rg_globs=()
fd_excludes=()
grep_excludes=()
for d in "${skipped[@]}"; do
  rg_globs+=(-g "!$d/")
  fd_excludes+=(-E "$d/")
  grep_excludes+=("--exclude-dir=$d")
done

literal=zqxjkwvnomatch
alternation='sys_kcmp|memfd_secret|landlock_create_ruleset'
glob='**/*_test.c'

# Same answers first: nothing for the literal, the same lines for the alternation, the
# same paths for the glob.
cd "$tree"
ours_literal=$("$cli" grep "$tree" "$literal")
[ "$ours_literal" = "no matches" ] || { echo "search_bench: grep found the literal: $ours_literal" >&2; exit 1; }
ours_lines=$("$cli" grep "$tree" "$alternation" regex | grep -c . || true)
rg_lines=$(rg -j1 --no-ignore --hidden "${rg_globs[@]}" "$alternation" . | grep -c . || true)
[ "$ours_lines" = "$rg_lines" ] || { echo "search_bench: grep gave $ours_lines lines, rg $rg_lines" >&2; exit 1; }
ours_paths=$("$cli" find "$tree" "$glob" | grep -c . || true)
fd_paths=$(fdfind -j1 --no-ignore --hidden -t f "${fd_excludes[@]}" -p -g "$tree/$glob" . | grep -c . || true)
[ "$ours_paths" = "$fd_paths" ] || { echo "search_bench: file_search gave $ours_paths paths, fd $fd_paths" >&2; exit 1; }

compare() {
  python3 - "$rounds" "$@" <<'EOF'
import statistics, subprocess, sys, time
rounds = int(sys.argv[1])
args = sys.argv[2:]
# name ::: argv... ;; name ::: argv...
cmds, cur = [], None
for a in args:
    if a == ";;":
        cur = None
    elif cur is None:
        cur = [a, []]
        cmds.append(cur)
    elif a != ":::":
        cur[1].append(a)
def run(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start
for _, argv in cmds:
    run(argv)  # warm the cache
times = {name: [] for name, _ in cmds}
for r in range(rounds):
    order = cmds if r % 2 == 0 else list(reversed(cmds))
    for name, argv in order:
        times[name].append(run(argv))
base = cmds[0][0]
for name, _ in cmds:
    t = times[name]
    line = f"   {name:<34} min {min(t):7.3f} s  median {statistics.median(t):7.3f} s"
    if name != base:
        b = times[base]
        line += f"   ours/this: min {min(b) / min(t):.2f}  median {statistics.median(b) / statistics.median(t):.2f}"
    print(line)
EOF
}

echo "-- grep, a literal that matches nothing"
compare \
  "grep tool" ::: "$cli" grep "$tree" "$literal" ";;" \
  "rg -j1" ::: rg -j1 --no-ignore --hidden "${rg_globs[@]}" "$literal" "$tree" ";;" \
  "GNU grep -r" ::: grep -r "${grep_excludes[@]}" "$literal" "$tree"
echo "-- grep, a three-way alternation ($ours_lines lines)"
compare \
  "grep tool (is_regexp)" ::: "$cli" grep "$tree" "$alternation" regex ";;" \
  "rg -j1" ::: rg -j1 --no-ignore --hidden "${rg_globs[@]}" "$alternation" "$tree" ";;" \
  "GNU grep -rE" ::: grep -rE "${grep_excludes[@]}" "$alternation" "$tree"
echo "-- file_search $glob ($ours_paths paths)"
compare \
  "file_search tool" ::: "$cli" find "$tree" "$glob" ";;" \
  "fdfind -j1" ::: fdfind -j1 --no-ignore --hidden -t f "${fd_excludes[@]}" -p -g "$tree/$glob" "$tree"

# One file of 1 GiB with its only match near the end: what the process holds.
big="$cache/big"
if [ ! -f "$big/big.txt" ]; then
  mkdir -p "$big"
  python3 - "$big/big.txt" <<'EOF'
import sys
line = b"an ordinary line of generated text, long enough to look like source code here;\n"
block = line * 16384
with open(sys.argv[1], "wb") as f:
    written = 0
    while written < (1 << 30):
        f.write(block)
        written += len(block)
    f.write(b"the one needle_near_the_end line\n" + line * 100)
EOF
fi
echo "-- grep through one 1 GiB file ($(du -h "$big/big.txt" | cut -f1)), one match near the end"
python3 - "$cli" "$big" <<'EOF'
import resource, subprocess, sys
out = subprocess.run([sys.argv[1], "grep", sys.argv[2], "needle_near_the_end"], capture_output=True, text=True).stdout.strip()
rss_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(f"   grep tool: {out!r}, peak resident memory {rss_kib / 1024:.1f} MiB")
EOF
