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

source "$here/bench/mcp/side_by_side.sh"

for round in $(seq 1 "$rounds"); do
  run "everything server, 1 in flight" 2000 1 "$round" "$url"
  run "everything server, 16 in flight" 4000 16 "$round" "$url"
done

summarize
