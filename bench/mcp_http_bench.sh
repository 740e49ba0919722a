#!/usr/bin/env bash
# tools/call "echo" round trips over streamable HTTP, side by side: the daemon's MCP
# client (bench/mcp/echo_client.cpp over HttpTransport) and the official TypeScript
# SDK's client (bench/mcp/echo_sdk_client.mjs, StreamableHTTPClientTransport), against
# the same everything server (npm @modelcontextprotocol/server-everything in its
# streamableHttp mode, replies as event streams), alternating over several rounds. Each
# with one call in flight and with 16.
#
# Usage: bench/mcp_http_bench.sh [build-dir]   (default build/bench)
# Prints calls per second and p99 latency per client, and the ratio daemon / SDK of
# every round (min and median).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/bench}
rounds=${MCP_BENCH_ROUNDS:-5}
client="$build/bench/mcp_echo_client"
peers="$here/tests/peers"
everything="$peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js"
sdk_client="$here/bench/mcp/echo_sdk_client.mjs"
# Node 20 from the system: the peers folder also holds a Node 22 for another peer.
node=$(command -v /usr/bin/node || command -v node)

[ -x "$client" ] || { echo "mcp_http_bench: $client is missing; build the bench preset first" >&2; exit 1; }
[ -f "$everything" ] || { echo "mcp_http_bench: npm peers missing (scripts/install-deps.sh)" >&2; exit 1; }

results=$(mktemp)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PORT=$port "$node" "$everything" streamableHttp >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$results"' EXIT
url="http://127.0.0.1:$port/mcp"
for _ in $(seq 1 100); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; then break; fi
  sleep 0.1
done

# run <label> <calls> <in-flight> <round>: one round of each client, in an order that
# alternates with the round number. Each client opens its own session on the server.
run() {
  local label=$1 calls=$2 in_flight=$3 round=$4
  local ours sdk
  if (( round % 2 == 0 )); then
    ours=$(timeout 300 "$client" "$calls" "$in_flight" "$url")
    sdk=$(timeout 300 "$node" "$sdk_client" "$peers" "$calls" "$in_flight" "$url")
  else
    sdk=$(timeout 300 "$node" "$sdk_client" "$peers" "$calls" "$in_flight" "$url")
    ours=$(timeout 300 "$client" "$calls" "$in_flight" "$url")
  fi
  printf '%s\t%s\t%s\n' "$label" "$ours" "$sdk" >>"$results"
}

for round in $(seq 1 "$rounds"); do
  run "everything server, 1 in flight" 2000 1 "$round"
  run "everything server, 16 in flight" 4000 16 "$round"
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
