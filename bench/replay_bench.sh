#!/usr/bin/env bash
# WebSocket replay side by side: the daemon's session stream replaying a completed
# session of 100,000 events, and a bare Beast server sending the same event texts
# (serialized before it listens) one frame per write. Both run at once
# (bench/servers/replay_server.cpp); one client reads each whole stream in turn, the
# order turning every round. Prints each round's seconds and the ratio
# bare / daemon (above 1: the daemon is faster), with its minimum and median.
#
# With REPLAY_BASELINE set to another replay_server (an earlier build's), its daemon
# side runs too and takes its turn in every round, and the ratio of the two daemons'
# times (this / baseline, below 1: this one is faster) is shown.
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
baseline=$(baseline_executable replay_bench "${REPLAY_BASELINE:-}")
start_work

# Starts one side and waits (bounded) for its "listening on 127.0.0.1:<port> <path>".
start() {
  local side=$1 exe=$2 mode=$3
  "$exe" "$mode" "$events" >"$work/$side.log" 2>&1 &
  pids+=($!)
  wait_for "$work/$side.log" "listening on" || { cat "$work/$side.log" >&2; exit 1; }
}
sides=(daemon bare)
start daemon "$bin" daemon
start bare "$bin" bare
if [ -n "$baseline" ]; then
  start base "$baseline" daemon
  sides+=(base)
fi
declare -A addr path
for side in "${sides[@]}"; do
  read -r _ _ address target < <(grep "listening on" "$work/$side.log")
  addr[$side]=$address
  path[$side]=$target
done

replay() {  # <side>: seconds for one whole stream
  "$bin" client "${addr[$1]##*:}" "${path[$1]}" "$events"
}

# One warm-up read of each.
for side in "${sides[@]}"; do replay "$side" >/dev/null; done

echo "== replay_bench: $events events, $rounds rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %12s %12s %10s' round "daemon s" "bare s" "bare/daemon"
[ -n "$baseline" ] && printf ' %12s %12s' "baseline s" "this/base"
echo
ratios=() against_base=()
for r in $(seq 1 "$rounds"); do
  declare -A took=()
  for side in $(round_order "$r" "${sides[@]}"); do took[$side]=$(replay "$side"); done
  ratio=$(awk -v b="${took[bare]}" -v d="${took[daemon]}" 'BEGIN {printf "%.3f", b / d}')
  ratios+=("$ratio")
  printf '%-6s %12s %12s %10s' "$r" "${took[daemon]}" "${took[bare]}" "$ratio"
  if [ -n "$baseline" ]; then
    this_base=$(awk -v d="${took[daemon]}" -v b="${took[base]}" 'BEGIN {printf "%.3f", d / b}')
    against_base+=("$this_base")
    printf ' %12s %12s' "${took[base]}" "$this_base"
  fi
  echo
done
report "bare / daemon: min / median" "${ratios[@]}"
[ -n "$baseline" ] && report "this / baseline time: min / median" "${against_base[@]}"
exit 0
