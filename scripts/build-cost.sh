#!/usr/bin/env bash
# The CPU cost of a clean build of one or more commits, side by side: every round
# builds each commit once, in turn, from a fresh clone and without ccache, so that the
# machine's load falls on all of them alike. Per build it prints the user+sys seconds
# of the whole build (`time`), the sum of ninja's per-edge times, the number of edges
# and the wall time, and the compiler's warnings in the build's output; with --test also
# the user+sys and wall seconds of ctest. The dev preset unless --preset names another
# (release: what the first `make run` builds).
#
#   scripts/build-cost.sh [--preset P] [--rounds N] [--jobs J] [--cpus 0,1] [--test] <commit>...
#
# Compare the figures of one run only (ratios), never with another day's.
set -euo pipefail

preset=dev
rounds=1
jobs=4
cpus=""
run_tests=0
commits=()
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) preset=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --test) run_tests=1; shift ;;
    *) commits+=("$1"); shift ;;
  esac
done
[ ${#commits[@]} -gt 0 ] ||
  { echo "usage: $0 [--preset P] [--rounds N] [--jobs J] [--cpus LIST] [--test] <commit>..." >&2; exit 2; }

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
work=$(mktemp -d "${TMPDIR:-/tmp}/morvaine-build-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

# The sum of the edges' own times in a ninja log (an edge with several outputs is listed
# once per output, with the same times and hash).
edge_sum() {
  awk 'NR > 1 && !seen[$1 " " $2 " " $5]++ { ms += $2 - $1; n++ } END { printf "%.0f %d\n", ms / 1000, n }' "$1"
}

printf 'round\tcommit\tbuild_cpu_s\tedge_sum_s\tedges\tbuild_wall_s\twarnings'
[ $run_tests = 1 ] && printf '\ttest_cpu_s\ttest_wall_s'
printf '\n'
for round in $(seq 1 "$rounds"); do
  for commit in "${commits[@]}"; do
    src="$work/src"
    rm -rf "$src"
    git clone -q --shared "$repo" "$src"
    git -C "$src" checkout -q "$commit"
    (cd "$src" && env -u CMAKE_CXX_COMPILER_LAUNCHER CCACHE_DISABLE=1 cmake --preset "$preset" >/dev/null)
    (cd "$src" && CCACHE_DISABLE=1 /usr/bin/time -f '%U %S %e' -o "$work/build.time" \
        "${pin[@]}" cmake --build --preset "$preset" -j "$jobs" >"$work/build.log" 2>&1) ||
      { echo "build of $commit failed; see the log below" >&2; tail -40 "$work/build.log" >&2; exit 1; }
    read -r user sys wall <"$work/build.time"
    read -r sum edges < <(edge_sum "$src/build/$preset/.ninja_log")
    warnings=$(grep -c 'warning:' "$work/build.log" || true)
    line=$(printf '%s\t%s\t%.0f\t%s\t%s\t%.0f\t%s' "$round" "$(git -C "$src" rev-parse --short HEAD)" \
      "$(awk "BEGIN { print $user + $sys }")" "$sum" "$edges" "$wall" "$warnings")
    if [ $run_tests = 1 ]; then
      (cd "$src/build/$preset" && /usr/bin/time -f '%U %S %e' -o "$work/test.time" \
          "${pin[@]}" ctest -j "$jobs" --timeout 300 >"$work/test.log" 2>&1) || true
      read -r tuser tsys twall <"$work/test.time"
      line+=$(printf '\t%.0f\t%.0f' "$(awk "BEGIN { print $tuser + $tsys }")" "$twall")
      tail -3 "$work/test.log" >&2
    fi
    echo "$line"
  done
done
