#!/usr/bin/env bash
# GET /health side by side: the daemon and a minimal Beast server (bench/servers/
# health_server.cpp) under the same wrk load in the same run, then the daemon's
# resident memory when idle and its time from exec to the listening line.
#
# Usage: bench/health_bench.sh [build-dir]   (default build/bench; needs wrk)
# Traffic goes to 127.0.0.1 only; every run is bounded in time.
set -euo pipefail

build=${1:-build/bench}
daemon="$build/api-gateway/morvaine-orchestratord"
reference="$build/bench/servers/health_server"
duration=${HEALTH_BENCH_SECONDS:-10}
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

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  if command -v python3 >/dev/null; then
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
  else
    echo $(( 20000 + RANDOM % 30000 ))
  fi
}

# Waits (bounded) for a line in a log file.
wait_for() {
  local file=$1 needle=$2
  for _ in $(seq 1 20000); do
    grep -q -- "$needle" "$file" 2>/dev/null && return 0
    sleep 0.001
  done
  echo "health_bench: '$needle' never appeared in $file" >&2
  return 1
}

start_daemon() {
  local port=$1 log=$2
  mkdir -p "$work/home" "$work/state" "$work/ws"
  (cd "$work/ws" && exec env -i PATH="$PATH" HOME="$work/home" MORVAINE_STATE_DIR="$work/state" \
     NO_COLOR=1 PORT="$port" "$daemon" >"$log" 2>&1) &
  echo $!
}

# Time from exec to the listening line, median of 5 starts: the line is read from a
# pipe as soon as it is written.
mkdir -p "$work/home" "$work/state" "$work/ws"
startups=()
for i in 1 2 3 4 5; do
  port=$(free_port)
  t0=$(date +%s%N)
  exec 3< <(cd "$work/ws" && exec env -i PATH="$PATH" HOME="$work/home" MORVAINE_STATE_DIR="$work/state" \
              NO_COLOR=1 PORT="$port" "$daemon" 2>&1)
  pid=$!
  pids+=("$pid")
  started=0
  while IFS= read -r -t 30 -u 3 line; do
    if [[ $line == *"listening on"* ]]; then started=1; break; fi
  done
  t1=$(date +%s%N)
  kill "$pid" 2>/dev/null || true
  exec 3<&-
  [ "$started" = 1 ] || { echo "health_bench: the daemon did not start" >&2; exit 1; }
  startups+=($(( (t1 - t0) / 1000 )))
done
startup_us=$(printf '%s\n' "${startups[@]}" | sort -n | sed -n 3p)

# The daemon under load, then idle memory.
daemon_port=$(free_port)
daemon_pid=$(start_daemon "$daemon_port" "$work/daemon.log")
pids+=("$daemon_pid")
wait_for "$work/daemon.log" "listening on"
sleep 1
idle_rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status")

ref_port=$(free_port)
"$reference" "$ref_port" >"$work/ref.log" 2>&1 &
pids+=($!)
wait_for "$work/ref.log" "listening on"

run_wrk() {
  wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$1/health" >"$2"
  awk '/Requests\/sec/ {print $2}' "$2"
}
# Warm both up, then measure them one after the other.
wrk -t1 -c4 -d1s "http://127.0.0.1:$daemon_port/health" >/dev/null
wrk -t1 -c4 -d1s "http://127.0.0.1:$ref_port/health" >/dev/null
daemon_rps=$(run_wrk "$daemon_port" "$work/wrk-daemon.txt")
ref_rps=$(run_wrk "$ref_port" "$work/wrk-ref.txt")
loaded_rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status")

p99() { awk '$1 == "99%" {print $2}' "$1"; }
echo "== health_bench (wrk -t$threads -c$connections -d${duration}s, $(nproc) cores)"
printf '%-34s %12s req/s   p99 %s\n' "daemon GET /health" "$daemon_rps" "$(p99 "$work/wrk-daemon.txt")"
printf '%-34s %12s req/s   p99 %s\n' "minimal Beast server GET /health" "$ref_rps" "$(p99 "$work/wrk-ref.txt")"
printf '%-34s %12s\n' "daemon / reference" "$(awk -v a="$daemon_rps" -v b="$ref_rps" 'BEGIN {printf "%.2f", a / b}')"
printf '%-34s %9s KiB\n' "daemon idle RSS" "$idle_rss_kb"
printf '%-34s %9s KiB\n' "daemon RSS after the load" "$loaded_rss_kb"
printf '%-34s %9s ms\n' "daemon exec to listening (median)" "$(awk -v u="$startup_us" 'BEGIN {printf "%.1f", u / 1000}')"
