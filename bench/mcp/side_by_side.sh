# Sourced by bench/mcp_stdio_bench.sh and bench/mcp_http_bench.sh: one round of each
# client against one server, and the summary of all rounds.
# Needs: $client (the daemon's side), $node, $sdk_client, $peers, $results.

# run <label> <calls> <in-flight> <round> <server command or url...>: one round of each
# client, in an order that alternates with the round number.
run() {
  local label=$1 calls=$2 in_flight=$3 round=$4
  shift 4
  local ours sdk
  if (( round % 2 == 0 )); then
    ours=$(timeout 300 "$client" "$calls" "$in_flight" "$@")
    sdk=$(timeout 300 "$node" "$sdk_client" "$peers" "$calls" "$in_flight" "$@" 2>/dev/null)
  else
    sdk=$(timeout 300 "$node" "$sdk_client" "$peers" "$calls" "$in_flight" "$@" 2>/dev/null)
    ours=$(timeout 300 "$client" "$calls" "$in_flight" "$@")
  fi
  printf '%s\t%s\t%s\n' "$label" "$ours" "$sdk" >>"$results"
}

# Calls per second and p99 per client (medians over the rounds), and the ratio daemon /
# SDK of every round (min and median).
summarize() {
  python3 - "$results" <<'PY'
import json, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, ours, sdk = line.rstrip("\n").split("\t")
    rows.setdefault(label, []).append((json.loads(ours), json.loads(sdk)))
print(f"{'case':34} {'daemon calls/s':>15} {'SDK calls/s':>12} {'daemon p99 us':>14} {'SDK p99 us':>11} {'ratio min':>10} {'ratio median':>13}")
for label, pairs in rows.items():
    med = lambda xs: statistics.median(xs)
    ratios = [o["calls_per_second"] / s["calls_per_second"] for o, s in pairs]
    print(f"{label:34} {med([o['calls_per_second'] for o, _ in pairs]):15.0f} {med([s['calls_per_second'] for _, s in pairs]):12.0f} "
          f"{med([o['p99_us'] for o, _ in pairs]):14.0f} {med([s['p99_us'] for _, s in pairs]):11.0f} {min(ratios):10.2f} {med(ratios):13.2f}")
print(f"({len(next(iter(rows.values())))} rounds; medians over rounds; ratio = daemon / SDK calls per second within a round)")
PY
}
