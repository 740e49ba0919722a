// One side of bench/mcp_stdio_bench.sh and bench/mcp_http_bench.sh: the daemon's MCP
// client calling the "echo" tool of an MCP server, timed call by call. The other side is
// the official TypeScript SDK's client doing the same (bench/mcp/echo_sdk_client.mjs).
//
// Usage: mcp_echo_client <calls> <in-flight> <server program> [server arguments...]
//        mcp_echo_client <calls> <in-flight> <http(s) url of a streamable HTTP server>
// Prints one JSON line: {"client","calls","in_flight","seconds","calls_per_second","p50_us","p99_us"}.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "morvaine/mcp/client.hpp"
#include "morvaine/mcp/http_transport.hpp"
#include "morvaine/mcp/render.hpp"
#include "morvaine/mcp/stdio_transport.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"

namespace asio = boost::asio;
using namespace morvaine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmupCalls = 200;

//! One tools/call of "echo", read and rendered as an MCP tool does; fails loudly.
asio::awaitable<void> echo_once(mcp::McpClient& client, const platform::Json& params) {
  // Named first: GCC 12 can destroy a temporary argument of a coroutine call made inside
  // `co_await` twice.
  auto call = client.request("tools/call", params);
  auto reply = co_await std::move(call);
  if (!reply) throw std::runtime_error(reply.error().to_string());
  auto result = mcp::read_mcp_result<mcp::CallToolResult>(*reply, "tools/call");
  if (!result) throw std::runtime_error(result.error().to_string());
  if (mcp::render_tool_content(*result) != "Echo: hello") throw std::runtime_error("unexpected echo");
}

//! Makes `calls` calls one after the other, recording each one's time.
asio::awaitable<void> worker(mcp::McpClient& client, int calls, std::vector<double>& latencies_us) {
  const platform::Json params = {{"name", "echo"}, {"arguments", {{"message", "hello"}}}};
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    co_await echo_once(client, params);
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

asio::awaitable<void> run(mcp::McpClient& client, mcp::McpTransport& transport, mcp::HttpTransport* http, int calls,
                          int in_flight, std::vector<std::vector<double>>& latencies, double& seconds) {
  const platform::Json params = {{"protocolVersion", "2025-06-18"},
                                 {"capabilities", platform::Json::object()},
                                 {"clientInfo", {{"name", "morvaine-bench"}, {"version", "0.1.0"}}}};
  auto initializing = client.request("initialize", params);
  auto init = co_await std::move(initializing);
  if (!init) throw std::runtime_error(init.error().to_string());
  // As connect does: every later message carries the server's protocol version.
  if (http != nullptr && init->contains("protocolVersion")) {
    http->set_protocol_version((*init)["protocolVersion"].get<std::string>());
  }
  auto notifying = transport.notify({"notifications/initialized", std::nullopt});
  auto sent = co_await std::move(notifying);
  if (!sent) throw std::runtime_error(sent.error().to_string());

  std::vector<double> warmup;
  co_await worker(client, kWarmupCalls, warmup);

  // `in_flight` workers share the calls; each waits for its own reply before the next.
  auto executor = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  std::vector<platform::TaskHandle<void>> workers;
  for (int w = 0; w < in_flight; ++w) {
    const int share = calls / in_flight + (w < calls % in_flight ? 1 : 0);
    workers.push_back(platform::spawn(executor, worker(client, share, latencies[w])));
  }
  for (auto& w : workers) {
    auto outcome = co_await w.join();
    if (!outcome.completed()) throw std::runtime_error(outcome.error_text());
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <calls> <in-flight> <server program> [server arguments...]\n", argv[0]);
    return 2;
  }
  const int calls = std::atoi(argv[1]);
  const int in_flight = std::max(1, std::atoi(argv[2]));

  platform::Runtime runtime(2, 1);
  const std::string server = argv[3];
  std::shared_ptr<mcp::McpTransport> transport;
  std::shared_ptr<mcp::HttpTransport> http;
  if (server.starts_with("http://") || server.starts_with("https://")) {
    auto made = mcp::HttpTransport::create(server, {}, std::nullopt);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().to_string().c_str());
      return 1;
    }
    http = *made;
    transport = http;
  } else {
    platform::SpawnOptions options;
    options.program = server;
    options.args.assign(argv + 4, argv + argc);
    // The caller and the transport on different io threads, as in the daemon.
    auto spawned = mcp::StdioTransport::spawn(runtime.executor_at(1), options);
    if (!spawned) {
      std::fprintf(stderr, "%s\n", spawned.error().to_string().c_str());
      return 1;
    }
    transport = *spawned;
  }
  mcp::McpClient client("everything", transport);

  std::vector<std::vector<double>> latencies(in_flight);
  double seconds = 0;
  auto finished = asio::co_spawn(runtime.executor_at(0), run(client, *transport, http.get(), calls, in_flight, latencies, seconds),
                                 asio::use_future);
  try {
    finished.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_echo_client: %s\n", e.what());
    return 1;
  }

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  std::printf(
      "{\"client\":\"morvaine\",\"calls\":%zu,\"in_flight\":%d,\"seconds\":%.4f,\"calls_per_second\":%.1f,"
      "\"p50_us\":%.1f,\"p99_us\":%.1f}\n",
      all.size(), in_flight, seconds, all.size() / seconds, at(0.50), at(0.99));
  return 0;
}
