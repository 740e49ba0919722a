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

source "$here/bench/mcp/side_by_side.sh"

for round in $(seq 1 "$rounds"); do
  run "minimal responder, 1 in flight" 20000 1 "$round" "$responder"
  run "minimal responder, 16 in flight" 40000 16 "$round" "$responder"
  run "everything server, 1 in flight" 2000 1 "$round" "$node" "$everything" stdio
  run "everything server, 16 in flight" 4000 16 "$round" "$node" "$everything" stdio
done

summarize
