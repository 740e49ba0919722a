#!/usr/bin/env bash
# Runs every benchmark binary of a bench build.
set -euo pipefail
dir=${1:-build/bench}
for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done

# Side-by-side scripts that compare against reference tools (bench/*.sh).
for s in "$(dirname "$0")"/../bench/*.sh; do
  [ -f "$s" ] || continue
  bash "$s" "$dir"
done
