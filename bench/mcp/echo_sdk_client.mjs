// The other side of bench/mcp_stdio_bench.sh and bench/mcp_http_bench.sh: the official
// TypeScript SDK's client (npm @modelcontextprotocol/sdk, pinned in tests/peers) calling
// the "echo" tool of the same server the same way, timed call by call.
//
// Usage: node echo_sdk_client.mjs <peers-dir> <calls> <in-flight> <server program> [server arguments...]
//        node echo_sdk_client.mjs <peers-dir> <calls> <in-flight> <http(s) url of a streamable HTTP server>
import { pathToFileURL } from "node:url";

const [, , peers, callsText, inFlightText, serverProgram, ...serverArgs] = process.argv;
const calls = Number(callsText);
const inFlight = Math.max(1, Number(inFlightText));
const sdk = (path) => import(pathToFileURL(`${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm/${path}`).href);
const { Client } = await sdk("client/index.js");
const remote = /^https?:\/\//.test(serverProgram);
let transport;
if (remote) {
  const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");
  transport = new StreamableHTTPClientTransport(new URL(serverProgram));
} else {
  const { StdioClientTransport } = await sdk("client/stdio.js");
  transport = new StdioClientTransport({ command: serverProgram, args: serverArgs, stderr: "ignore" });
}
const client = new Client({ name: "sdk-bench", version: "0.1.0" }, { capabilities: {} });
await client.connect(transport);

async function echoOnce() {
  const result = await client.callTool({ name: "echo", arguments: { message: "hello" } });
  const text = result.content.map((block) => (block.type === "text" ? block.text : "")).join("\n");
  if (text !== "Echo: hello") throw new Error(`unexpected echo: ${text}`);
}

async function worker(count, latencies) {
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    await echoOnce();
    latencies.push(Number(process.hrtime.bigint() - start) / 1000);
  }
}

await worker(200, []);
const latencies = [];
const start = process.hrtime.bigint();
const workers = [];
for (let w = 0; w < inFlight; w++) {
  workers.push(worker(Math.floor(calls / inFlight) + (w < calls % inFlight ? 1 : 0), latencies));
}
await Promise.all(workers);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
latencies.sort((a, b) => a - b);
const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
console.log(
  JSON.stringify({
    client: "typescript-sdk",
    calls: latencies.length,
    in_flight: inFlight,
    seconds: Number(seconds.toFixed(4)),
    calls_per_second: Number((latencies.length / seconds).toFixed(1)),
    p50_us: Number(at(0.5).toFixed(1)),
    p99_us: Number(at(0.99).toFixed(1)),
  }),
);
await client.close();
