#!/usr/bin/env bash
# GET /health and start-up side by side: the daemon and a minimal Beast server
# (bench/servers/health_server.cpp) in the same run, interleaved round by round with
# the order alternating, then the daemon's resident memory when idle.
#
# - wrk (2 threads, 64 connections) against each side per round: requests per second
#   and p99 latency; ratios daemon / reference per round, as min / median.
# - exec to the listening line, each side started in turn: ratios daemon / reference.
# - idle resident memory: the daemon started, left idle for a second and measured, in
#   HEALTH_BENCH_RSS_ROUNDS rounds.
# With HEALTH_BENCH_BASELINE set to another daemon executable (an earlier build), it
# takes its turn in the start-up and idle-memory rounds, and the ratios this / baseline
# are shown too.
#
# Usage: bench/health_bench.sh [build-dir]   (default build/bench; needs wrk)
# Environment: HEALTH_BENCH_SECONDS (5), HEALTH_BENCH_ROUNDS (6), HEALTH_BENCH_STARTS (21),
# HEALTH_BENCH_RSS_ROUNDS (6), HEALTH_BENCH_CONNECTIONS (64), HEALTH_BENCH_THREADS (2),
# HEALTH_BENCH_BASELINE (none).
set -euo pipefail
. "$(dirname "$0")/lib/side_by_side.sh"

build=${1:-build/bench}
daemon="$build/api-gateway/morvaine-orchestratord"
reference="$build/bench/servers/health_server"
duration=${HEALTH_BENCH_SECONDS:-5}
rounds=${HEALTH_BENCH_ROUNDS:-6}
starts=${HEALTH_BENCH_STARTS:-21}
rss_rounds=${HEALTH_BENCH_RSS_ROUNDS:-6}
connections=${HEALTH_BENCH_CONNECTIONS:-64}
threads=${HEALTH_BENCH_THREADS:-2}

if ! command -v wrk >/dev/null; then
  echo "health_bench: wrk is not installed (scripts/install-deps.sh --bench); skipped"
  exit 0
fi
for b in "$daemon" "$reference"; do
  [ -x "$b" ] || { echo "health_bench: $b is missing; build the bench preset first" >&2; exit 1; }
done
daemon=$(realpath "$daemon")
reference=$(realpath "$reference")
baseline=$(baseline_executable health_bench "${HEALTH_BENCH_BASELINE:-}")

start_work
mkdir -p "$work/home" "$work/state" "$work/ws"

# run_daemon PORT [EXECUTABLE]: the daemon (or EXECUTABLE) as the IDE starts it: a
# clean environment, an empty state folder.
run_daemon() {
  cd "$work/ws" && exec env -i PATH="$PATH" HOME="$work/home" MORVAINE_STATE_DIR="$work/state" \
    NO_COLOR=1 PORT="$1" "${2:-$daemon}"
}

sides=(daemon ref)
rss_sides=(daemon)
if [ -n "$baseline" ]; then sides+=(base); rss_sides+=(base); fi

# Start-up, interleaved.
daemon_starts=() ref_starts=() base_starts=()
for i in $(seq 1 "$starts"); do
  for side in $(round_order "$i" "${sides[@]}"); do
    case $side in
      daemon) daemon_starts+=("$(time_to_listen run_daemon "$(free_port)")") ;;
      ref) ref_starts+=("$(time_to_listen "$reference" "$(free_port)")") ;;
      base) base_starts+=("$(time_to_listen run_daemon "$(free_port)" "$baseline")") ;;
    esac
  done
done

# Idle memory, interleaved.
daemon_rss=() base_rss=()
for i in $(seq 1 "$rss_rounds"); do
  for side in $(round_order "$i" "${rss_sides[@]}"); do
    case $side in
      daemon) daemon_rss+=("$(idle_rss run_daemon "$(free_port)")") ;;
      base) base_rss+=("$(idle_rss run_daemon "$(free_port)" "$baseline")") ;;
    esac
  done
done

# Both servers up side by side.
daemon_port=$(free_port)
(run_daemon "$daemon_port") >"$work/daemon.log" 2>&1 &
daemon_pid=$!
pids+=("$daemon_pid")
wait_for "$work/daemon.log" "listening on"
ref_port=$(free_port)
"$reference" "$ref_port" >"$work/ref.log" 2>&1 &
pids+=($!)
wait_for "$work/ref.log" "listening on"

# wrk's p99 in microseconds.
p99_us() {
  awk '$1 == "99%" {v = $2; u = 1
    if (v ~ /us$/) u = 1; else if (v ~ /ms$/) u = 1000; else if (v ~ /s$/) u = 1000000
    sub(/[a-z]+$/, "", v); printf "%.0f\n", v * u}' "$1"
}
load_wrk() {  # port, output file
  wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$1/health" >"$2"
}
wrk -t1 -c4 -d1s "http://127.0.0.1:$daemon_port/health" >/dev/null
wrk -t1 -c4 -d1s "http://127.0.0.1:$ref_port/health" >/dev/null
daemon_rps=() ref_rps=() daemon_p99=() ref_p99=()
for r in $(seq 1 "$rounds"); do
  if (( r % 2 )); then order="daemon ref"; else order="ref daemon"; fi
  for side in $order; do
    if [ "$side" = daemon ]; then port=$daemon_port; else port=$ref_port; fi
    load_wrk "$port" "$work/wrk-$side.txt"
    rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk-$side.txt")
    p99=$(p99_us "$work/wrk-$side.txt")
    if [ "$side" = daemon ]; then daemon_rps+=("$rps"); daemon_p99+=("$p99"); else ref_rps+=("$rps"); ref_p99+=("$p99"); fi
  done
done
loaded_rss_kb=$(rss_kib "$daemon_pid")

echo "== health_bench: $rounds rounds of wrk -t$threads -c$connections -d${duration}s, $starts starts; $(load_note)"
report "daemon GET /health req/s (min/median)" "${daemon_rps[@]}"
report "reference GET /health req/s" "${ref_rps[@]}"
printf '%-44s %s\n' "req/s daemon / reference" "$(ratios "${daemon_rps[*]}" "${ref_rps[*]}")"
report "daemon p99 us (min/median)" "${daemon_p99[@]}"
report "reference p99 us" "${ref_p99[@]}"
printf '%-44s %s\n' "p99 daemon / reference" "$(ratios "${daemon_p99[*]}" "${ref_p99[*]}")"
report "daemon exec to listening us" "${daemon_starts[@]}"
report "reference exec to listening us" "${ref_starts[@]}"
printf '%-44s %s\n' "start-up daemon / reference" "$(ratios "${daemon_starts[*]}" "${ref_starts[*]}")"
if [ -n "$baseline" ]; then
  report "baseline exec to listening us" "${base_starts[@]}"
  printf '%-44s %s\n' "start-up baseline / reference" "$(ratios "${base_starts[*]}" "${ref_starts[*]}")"
  printf '%-44s %s\n' "start-up daemon / baseline" "$(ratios "${daemon_starts[*]}" "${base_starts[*]}")"
fi
report "daemon idle RSS KiB" "${daemon_rss[@]}"
if [ -n "$baseline" ]; then
  report "baseline idle RSS KiB" "${base_rss[@]}"
  printf '%-44s %s\n' "idle RSS daemon / baseline" "$(ratios "${daemon_rss[*]}" "${base_rss[*]}")"
fi
printf '%-44s %s KiB\n' "daemon RSS after the load" "$loaded_rss_kb"
