#!/usr/bin/env bash
# tools/call "echo" round trips over stdio, side by side: the daemon's MCP client
# (bench/mcp/echo_client.cpp) and the official TypeScript SDK's client
# (bench/mcp/echo_sdk_client.mjs, npm @modelcontextprotocol/sdk pinned in tests/peers),
# in the same run, alternating over several rounds. Two servers: the everything server
# (npm @modelcontextprotocol/server-everything, the real peer) and a minimal responder
# (bench/servers/mcp_echo_server.cpp) whose near-zero cost leaves the clients' own.
# Each with one call in flight and with 16.
#
# Usage: bench/mcp_stdio_bench.sh [build-dir]   (default build/bench)
# Prints calls per second and p99 latency per client, and the ratio daemon / SDK of
# every round (min and median).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/bench}
rounds=${MCP_BENCH_ROUNDS:-5}
client="$build/bench/mcp_echo_client"
responder="$build/bench/servers/mcp_echo_server"
peers="$here/tests/peers"
everything="$peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js"
sdk_client="$here/bench/mcp/echo_sdk_client.mjs"
# Node 20 from the system: the peers folder also holds a Node 22 for another peer.
node=$(command -v /usr/bin/node || command -v node)

for f in "$client" "$responder"; do
  [ -x "$f" ] || { echo "mcp_stdio_bench: $f is missing; build the bench preset first" >&2; exit 1; }
done
[ -f "$everything" ] || { echo "mcp_stdio_bench: npm peers missing (scripts/install-deps.sh)" >&2; exit 1; }

results=$(mktemp)
trap 'rm -f "$results"' EXIT

# run <label> <calls> <in-flight> <server command...>: one round of each client, in an
# order that alternates with the round number.
run() {
  local label=$1 calls=$2 in_flight=$3 round=$4
  shift 4
  local ours sdk
  if (( round % 2 == 0 )); then
    ours=$(timeout 300 "$client" "$calls" "$in_flight" "$@")
    sdk=$(timeout 300 "$node" "$sdk_client" "$peers" "$calls" "$in_flight" "$@")
  else
    sdk=$(timeout 300 "$node" "$sdk_client" "$peers" "$calls" "$in_flight" "$@")
    ours=$(timeout 300 "$client" "$calls" "$in_flight" "$@")
  fi
  printf '%s\t%s\t%s\n' "$label" "$ours" "$sdk" >>"$results"
}

for round in $(seq 1 "$rounds"); do
  run "minimal responder, 1 in flight" 20000 1 "$round" "$responder"
  run "minimal responder, 16 in flight" 40000 16 "$round" "$responder"
  run "everything server, 1 in flight" 2000 1 "$round" "$node" "$everything" stdio
  run "everything server, 16 in flight" 4000 16 "$round" "$node" "$everything" stdio
done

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
