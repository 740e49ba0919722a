#!/usr/bin/env bash
# WebSocket replay side by side: the daemon's session stream replaying a completed
# session of 100,000 events, and a bare Beast server sending the same event texts
# (serialized before it listens) one frame per write. Both run at once
# (bench/servers/replay_server.cpp); one client reads each whole stream in turn, the
# order alternating every round. Prints each round's seconds and the ratio
# bare / daemon (above 1: the daemon is faster), with its minimum and median.
#
# Usage: bench/replay_bench.sh [build-dir] [rounds] [events]
#        (defaults: build/bench, 10 rounds, 100000 events)
# Traffic goes to 127.0.0.1 only.
set -euo pipefail

build=${1:-build/bench}
rounds=${2:-10}
events=${3:-100000}
bin="$build/bench/servers/replay_server"
[ -x "$bin" ] || { echo "replay_bench: $bin is missing; build the bench preset first" >&2; exit 1; }

. "$(dirname "$0")/lib/side_by_side.sh"
start_work

# Starts one side and waits (bounded) for its "listening on 127.0.0.1:<port> <path>".
start() {
  local side=$1
  "$bin" "$side" "$events" >"$work/$side.log" 2>&1 &
  pids+=($!)
  wait_for "$work/$side.log" "listening on" || { cat "$work/$side.log" >&2; exit 1; }
}
start daemon
start bare
read -r _ _ daemon_addr daemon_path < <(grep "listening on" "$work/daemon.log")
read -r _ _ bare_addr bare_path < <(grep "listening on" "$work/bare.log")

replay() {  # <address> <path>: seconds for one whole stream
  "$bin" client "${1##*:}" "$2" "$events"
}

# One warm-up read of each.
replay "$daemon_addr" "$daemon_path" >/dev/null
replay "$bare_addr" "$bare_path" >/dev/null

echo "== replay_bench: $events events, $rounds rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %12s %12s %10s\n' round "daemon s" "bare s" "bare/daemon"
ratios=()
for r in $(seq 1 "$rounds"); do
  if (( r % 2 )); then
    d=$(replay "$daemon_addr" "$daemon_path")
    b=$(replay "$bare_addr" "$bare_path")
  else
    b=$(replay "$bare_addr" "$bare_path")
    d=$(replay "$daemon_addr" "$daemon_path")
  fi
  ratio=$(awk -v b="$b" -v d="$d" 'BEGIN {printf "%.3f", b / d}')
  ratios+=("$ratio")
  printf '%-6s %12s %12s %10s\n' "$r" "$d" "$b" "$ratio"
done
report "bare / daemon: min / median" "${ratios[@]}"
