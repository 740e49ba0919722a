#!/usr/bin/env bash
# Saving sessions side by side: 50 concurrent mock sessions (session_stream_bench's
# BM_FiftyConcurrentMockSessions: created at once, each stream read to
# `session_completed`, each session file on disk) with the state folder on a disk file
# system and on tmpfs, interleaved round by round with the order alternating. A ratio of
# 1 means real fsyncs cost the sessions nothing.
#
# Usage: bench/sessions_bench.sh [build-dir]   (default build/bench)
# Environment: SESSIONS_BENCH_DISK (a folder on disk, default /tmp), SESSIONS_BENCH_TMPFS
# (default /dev/shm), SESSIONS_BENCH_ROUNDS (8).
set -euo pipefail
. "$(dirname "$0")/lib/side_by_side.sh"

build=${1:-build/bench}
bench="$build/bench/session_stream_bench"
disk=${SESSIONS_BENCH_DISK:-/tmp}
tmpfs=${SESSIONS_BENCH_TMPFS:-/dev/shm}
rounds=${SESSIONS_BENCH_ROUNDS:-8}
[ -x "$bench" ] || { echo "sessions_bench: $bench is missing; build the bench preset first" >&2; exit 1; }
[ -d "$tmpfs" ] || { echo "sessions_bench: no tmpfs folder $tmpfs; skipped"; exit 0; }

# Sessions per second of one run with the state folder under $1.
run_side() {
  MORVAINE_BENCH_STATE_PARENT=$1 "$bench" --benchmark_filter=BM_FiftyConcurrentMockSessions \
    --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys; b = json.load(sys.stdin)["benchmarks"][0]; print(b["sessions/s"])'
}

disk_rates=() tmpfs_rates=()
for r in $(seq 1 "$rounds"); do
  if (( r % 2 )); then
    disk_rates+=("$(run_side "$disk")"); tmpfs_rates+=("$(run_side "$tmpfs")")
  else
    tmpfs_rates+=("$(run_side "$tmpfs")"); disk_rates+=("$(run_side "$disk")")
  fi
done

list() { printf '%s\n' "$@"; }
echo "== sessions_bench: 50 concurrent mock sessions, $rounds rounds; $(load_note)"
printf '%-40s %s\n' "state on $(findmnt -n -o FSTYPE --target "$disk") ($disk) sessions/s" "$(list "${disk_rates[@]}" | min_of) / $(list "${disk_rates[@]}" | median_of)"
printf '%-40s %s\n' "state on tmpfs ($tmpfs) sessions/s" "$(list "${tmpfs_rates[@]}" | min_of) / $(list "${tmpfs_rates[@]}" | median_of)"
printf '%-40s %s\n' "disk / tmpfs (min / median)" "$(ratios "${disk_rates[*]}" "${tmpfs_rates[*]}")"
