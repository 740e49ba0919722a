#!/usr/bin/env bash
# The workspace routes side by side with reference tools, in one run:
# - GET /v1/workspace/raw of a 1 GiB file against `python3 -m http.server` serving the
#   same file, interleaved over several rounds (curl downloading to /dev/null), with the
#   daemon's peak resident memory before and after;
# - GET /v1/workspace/tree of a folder of 100,000 files against a Python script that
#   lists, sorts and writes the same JSON.
#
# Usage: bench/workspace_bench.sh [build-dir]   (default build/bench)
# Traffic goes to 127.0.0.1 only; every wait is bounded.
set -euo pipefail

build=${1:-build/bench}
daemon="$build/api-gateway/morvaine-orchestratord"
rounds=${WORKSPACE_BENCH_ROUNDS:-5}
size_mib=${WORKSPACE_BENCH_FILE_MIB:-1024}
entries=${WORKSPACE_BENCH_ENTRIES:-100000}

[ -x "$daemon" ] || { echo "workspace_bench: $daemon is missing; build the bench preset first" >&2; exit 1; }
command -v curl >/dev/null || { echo "workspace_bench: curl is not installed; skipped"; exit 0; }
command -v python3 >/dev/null || { echo "workspace_bench: python3 is not installed; skipped"; exit 0; }
daemon=$(realpath "$daemon")

. "$(dirname "$0")/lib/side_by_side.sh"
start_work

wait_http() {
  for _ in $(seq 1 3000); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.01
  done
  echo "workspace_bench: $1 never answered" >&2
  return 1
}

mkdir -p "$work/ws/many" "$work/home" "$work/state"
dd if=/dev/urandom of="$work/ws/big.bin" bs=1M count="$size_mib" status=none
python3 - "$work/ws/many" "$entries" <<'EOF'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    if i % 10 == 0:
        os.mkdir(os.path.join(folder, f"dir{i:06d}"))
    else:
        open(os.path.join(folder, f"file{i:06d}.txt"), "w").close()
EOF

dport=$(free_port)
(cd "$work/ws" && exec env -i PATH="$PATH" HOME="$work/home" MORVAINE_STATE_DIR="$work/state" NO_COLOR=1 \
   PORT="$dport" "$daemon" >"$work/daemon.log" 2>&1) &
pids+=($!)
pport=$(free_port)
(cd "$work/ws" && exec python3 -m http.server "$pport" --bind 127.0.0.1 >"$work/python.log" 2>&1) &
pids+=($!)
wait_http "http://127.0.0.1:$dport/health"
wait_http "http://127.0.0.1:$pport/"
dpid=$(pgrep -f -n "^$daemon" || true)

peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

fetch_seconds() { curl -s -o /dev/null -w '%{time_total}' "$1"; }

echo "== raw file: ${size_mib} MiB, $rounds rounds, interleaved"
[ -n "$dpid" ] && echo "daemon peak RSS before: $(peak_kib "$dpid") KiB"
# Warm the page cache so that both read from memory.
cat "$work/ws/big.bin" >/dev/null
ratios=()
for r in $(seq 1 "$rounds"); do
  if (( r % 2 )); then
    d=$(fetch_seconds "http://127.0.0.1:$dport/v1/workspace/raw?path=big.bin")
    p=$(fetch_seconds "http://127.0.0.1:$pport/big.bin")
  else
    p=$(fetch_seconds "http://127.0.0.1:$pport/big.bin")
    d=$(fetch_seconds "http://127.0.0.1:$dport/v1/workspace/raw?path=big.bin")
  fi
  ratio=$(python3 -c "print(f'{$p/$d:.2f}')")
  ratios+=("$ratio")
  python3 -c "print(f'round $r: daemon {$size_mib/$d:.0f} MiB/s, python http.server {$size_mib/$p:.0f} MiB/s, speed ratio daemon/python {$p/$d:.2f}')"
done
report "speed ratio daemon/python: min / median" "${ratios[@]}"
[ -n "$dpid" ] && echo "daemon peak RSS after: $(peak_kib "$dpid") KiB"

echo "== tree: $entries entries, $rounds rounds, interleaved"
cat >"$work/list.py" <<'EOF'
import json, os, sys
root, rel = sys.argv[1], sys.argv[2]
items = []
with os.scandir(os.path.join(root, rel)) as it:
    for e in it:
        if e.name in (".git", "node_modules"):
            continue
        items.append({"name": e.name, "path": rel + "/" + e.name, "is_dir": e.is_dir(follow_symlinks=False)})
items.sort(key=lambda e: (not e["is_dir"], e["name"].encode()))
sys.stdout.write(json.dumps(items, separators=(",", ":"), ensure_ascii=False))
EOF
ratios=()
for r in $(seq 1 "$rounds"); do
  d=$(fetch_seconds "http://127.0.0.1:$dport/v1/workspace/tree?path=many")
  t0=$(date +%s%N)
  python3 "$work/list.py" "$work/ws" many >/dev/null
  t1=$(date +%s%N)
  p=$(python3 -c "print(($t1-$t0)/1e9)")
  ratio=$(python3 -c "print(f'{$p/$d:.2f}')")
  ratios+=("$ratio")
  python3 -c "print(f'round $r: daemon {$d*1000:.0f} ms, python listing {$p*1000:.0f} ms, speed ratio {$p/$d:.2f}')"
done
report "speed ratio daemon/python listing: min / median" "${ratios[@]}"
bytes=$(curl -s "http://127.0.0.1:$dport/v1/workspace/tree?path=many" | wc -c)
echo "tree reply: $bytes bytes"
