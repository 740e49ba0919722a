#!/usr/bin/env bash
# Saving sessions side by side: 50 concurrent mock sessions (session_stream_bench's
# BM_FiftyConcurrentMockSessions: created at once, each stream read to
# `session_completed`) with the state folder on a disk file system and on tmpfs,
# interleaved round by round with the order alternating. A sessions/s ratio of 1 means
# real fsyncs cost the sessions nothing. The time until all 50 files are on disk is
# shown too: that one is bound by the disk's fsyncs.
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
start_work
out=$work/figures.json
run_side() {
  MORVAINE_BENCH_STATE_PARENT=$1 "$bench" --benchmark_filter=BM_FiftyConcurrentMockSessions \
    --benchmark_min_time=1 --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>&1
  python3 -c 'import json, sys; b = json.load(open(sys.argv[1]))["benchmarks"][0]; print(b["sessions/s"], b["saved ms"])' "$out"
}

disk_rates=() tmpfs_rates=() disk_saved=() tmpfs_saved=()
side() {  # folder, then the names of the two lists to append to
  local figures
  read -r -a figures <<<"$(run_side "$1")"
  eval "$2+=(${figures[0]}); $3+=(${figures[1]})"
}
for r in $(seq 1 "$rounds"); do
  if (( r % 2 )); then
    side "$disk" disk_rates disk_saved; side "$tmpfs" tmpfs_rates tmpfs_saved
  else
    side "$tmpfs" tmpfs_rates tmpfs_saved; side "$disk" disk_rates disk_saved
  fi
done

fs_type=$(findmnt -n -o FSTYPE --target "$disk")
echo "== sessions_bench: 50 concurrent mock sessions, $rounds rounds; $(load_note)"
report "state on $fs_type ($disk) sessions/s" "${disk_rates[@]}"
report "state on tmpfs ($tmpfs) sessions/s" "${tmpfs_rates[@]}"
printf '%-44s %s\n' "sessions/s $fs_type / tmpfs (min / median)" "$(ratios "${disk_rates[*]}" "${tmpfs_rates[*]}")"
report "all 50 files on disk, $fs_type ms" "${disk_saved[@]}"
report "all 50 files on disk, tmpfs ms" "${tmpfs_saved[@]}"
