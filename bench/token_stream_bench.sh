#!/usr/bin/env bash
# What streamed tokens cost the daemon, side by side with another build of it
# (bench/servers/token_stream.cpp drives each daemon process: an OpenAI-compatible model
# that streams `token`s, and the IDE's sessions and streams). Per round each side runs
# in turn, the order turning every round; figures as min / median over the rounds.
#
# 1. CPU per token: one session streaming TOKEN_BENCH_TOKENS (1,000) tokens at
#    TOKEN_BENCH_RATE (100) per second with its stream open, with no other stream
#    open and with TOKEN_BENCH_SILENT (100) other sessions' streams open and silent
#    (their model holds its reply); the ratio silent / none per side. The latency of
#    each token, from the model's write to the frame's arrival: median and p99.
# 2. TOKEN_BENCH_SESSIONS (50) sessions at once, each streaming TOKEN_BENCH_LOAD_RATE
#    (50) tokens per second for TOKEN_BENCH_SECONDS (10), each with its stream open: the
#    cores the daemon keeps busy, and the token latencies, median and p99.
# 3. Memory: the resident memory a finished session of TOKEN_BENCH_EVENTS (100,000)
#    tokens keeps, against the bytes of its event texts (read back over a stream).
#
# The daemon's CPU time is the sum of its threads' run times, so other load on the
# machine slows it without adding to it.
#
# Usage: bench/token_stream_bench.sh [build-dir]   (default build/bench)
# Environment: TOKEN_BENCH_BASELINE (another daemon executable, e.g. a build of main),
# TOKEN_BENCH_ROUNDS (5), and the figures above.
set -euo pipefail
. "$(dirname "$0")/lib/side_by_side.sh"

build=${1:-build/bench}
daemon="$build/api-gateway/morvaine-orchestratord"
driver="$build/bench/servers/token_stream"
rounds=${TOKEN_BENCH_ROUNDS:-5}
tokens=${TOKEN_BENCH_TOKENS:-1000}
rate=${TOKEN_BENCH_RATE:-100}
silent=${TOKEN_BENCH_SILENT:-100}
sessions=${TOKEN_BENCH_SESSIONS:-50}
load_rate=${TOKEN_BENCH_LOAD_RATE:-50}
seconds=${TOKEN_BENCH_SECONDS:-10}
events=${TOKEN_BENCH_EVENTS:-100000}
for b in "$daemon" "$driver"; do
  [ -x "$b" ] || { echo "token_stream_bench: $b is missing; build the bench preset first" >&2; exit 1; }
done
daemon=$(realpath "$daemon")
baseline=$(baseline_executable token_stream_bench "${TOKEN_BENCH_BASELINE:-}")
sides=(this)
[ -n "$baseline" ] && sides+=(base)

# field NAME LINE: the number after NAME in the driver's line.
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$2"; }

declare -A figures
add() { figures[$1]+="$2 "; }
for r in $(seq 1 "$rounds"); do
  for side in $(round_order "$r" "${sides[@]}"); do
    exe=$daemon
    [ "$side" = base ] && exe=$baseline
    quiet=$("$driver" "$exe" cpu 0 "$tokens" "$rate")
    busy=$("$driver" "$exe" cpu "$silent" "$tokens" "$rate")
    load=$("$driver" "$exe" load "$sessions" "$load_rate" "$seconds")
    memory=$("$driver" "$exe" memory "$events")
    echo "round $r $side: none: $quiet | $silent silent: $busy | load: $load | memory: $memory" >&2
    add "$side.quiet_cpu" "$(field cpu_us_per_token "$quiet")"
    add "$side.busy_cpu" "$(field cpu_us_per_token "$busy")"
    add "$side.quiet_p50" "$(field latency_median_ms "$quiet")"
    add "$side.busy_p50" "$(field latency_median_ms "$busy")"
    add "$side.load_cores" "$(field cores "$load")"
    add "$side.load_p50" "$(field latency_median_ms "$load")"
    add "$side.load_p99" "$(field latency_p99_ms "$load")"
    add "$side.kept_per_text" "$(field kept_per_text "$memory")"
    add "$side.kept_mib" "$(awk -v b="$(field kept_bytes "$memory")" 'BEGIN {printf "%.1f", b / 1048576}')"
    add "$side.text_mib" "$(awk -v b="$(field text_bytes "$memory")" 'BEGIN {printf "%.1f", b / 1048576}')"
  done
done

echo "== token_stream_bench: $rounds rounds; $(load_note)"
for side in "${sides[@]}"; do
  echo "-- $side"
  # shellcheck disable=SC2086
  {
    report "CPU us per token, no other stream" ${figures[$side.quiet_cpu]}
    report "CPU us per token, $silent silent streams" ${figures[$side.busy_cpu]}
    printf '%-44s %s\n' "CPU per token, silent / none" \
      "$(ratios "${figures[$side.busy_cpu]}" "${figures[$side.quiet_cpu]}")"
    report "latency ms median, no other stream" ${figures[$side.quiet_p50]}
    report "latency ms median, $silent silent streams" ${figures[$side.busy_p50]}
    report "cores, $sessions sessions x $load_rate tokens/s" ${figures[$side.load_cores]}
    report "latency ms median, $sessions sessions" ${figures[$side.load_p50]}
    report "latency ms p99, $sessions sessions" ${figures[$side.load_p99]}
    report "kept MiB after $events tokens" ${figures[$side.kept_mib]}
    report "event text MiB" ${figures[$side.text_mib]}
    report "kept / event text" ${figures[$side.kept_per_text]}
  }
done
if [ -n "$baseline" ]; then
  echo "-- this / base"
  for k in quiet_cpu busy_cpu load_cores load_p50 load_p99 kept_per_text; do
    printf '%-44s %s\n' "$k" "$(ratios "${figures[this.$k]}" "${figures[base.$k]}")"
  done
fi
