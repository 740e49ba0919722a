// Session event stream benchmarks, in process over real loopback sockets:
// - the replay of a session that holds 100,000 events to one WebSocket client (Beast),
//   in events per second;
// - the latency from POST /v1/orchestrator/sessions to the `session_completed` frame of
//   a session run by the mock model backend;
// - 50 such sessions at once, until every one has completed and its file is saved.
//   `MORVAINE_BENCH_STATE_PARENT` names the folder the state folder is made in (default
//   the temporary folder), so bench/sessions_bench.sh can put it on ext4 and on tmpfs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/server.hpp"
#include "http/service.hpp"
#include "morvaine/event_bus/bus.hpp"
#include "morvaine/model_client/backend.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"
#include "routes/routes.hpp"
#include "sessions/stream.hpp"
#include "state/app_state.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace morvaine;
using api_gateway::AppState;

constexpr int kReplayEvents = 100'000;

//! A daemon's state and HTTP server on 127.0.0.1, on a two-context runtime.
struct Daemon {
  explicit Daemon(std::shared_ptr<model_client::ModelClient> model) {
    const char* parent = std::getenv("MORVAINE_BENCH_STATE_PARENT");
    state_dir = (parent ? fs::path(parent) : fs::temp_directory_path()) /
                ("morvaine-bench-" + std::to_string(::getpid()));
    ::setenv("MORVAINE_STATE_DIR", state_dir.c_str(), 1);
    const auto root = fs::temp_directory_path();
    AppState::Parts parts{api_gateway::WorkspaceRoots{root, {root}}, event_bus::EventBus::create(4096),
                          std::move(model), {}, [this] { return runtime.executor(); },
                          runtime.blocking_pool()};
    state = std::make_shared<AppState>(std::move(parts));
    api_gateway::CallerPolicy policy;
    auto service = std::make_shared<api_gateway::HttpService>(api_gateway::build_router(state), policy);
    server = std::make_unique<api_gateway::HttpServer>(runtime, service);
    if (server->listen({asio::ip::make_address("127.0.0.1"), 0})) std::abort();
    port = server->local_endpoint().port();
    serving = platform::spawn(runtime.executor_at(0), server->serve());
  }
  ~Daemon() {
    server->stop();
    runtime.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(state_dir, ec);
  }

  platform::Runtime runtime{2, 4};  // the daemon's blocking pool
  fs::path state_dir;
  std::shared_ptr<AppState> state;
  std::unique_ptr<api_gateway::HttpServer> server;
  platform::TaskHandle<void> serving;
  std::uint16_t port = 0;
};

//! Reads a session's stream to its end; the number of text frames, and whether the last
//! one was `session_completed`.
std::pair<int, bool> read_stream(asio::io_context& io, std::uint16_t port, const std::string& id) {
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1:" + std::to_string(port), "/v1/orchestrator/sessions/" + id + "/stream");
  int frames = 0;
  bool completed = false;
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) break;
    ++frames;
    const auto text = beast::buffers_to_string(buffer.data());
    completed = text.find(R"("type":"session_completed")") != std::string::npos;
    buffer.consume(buffer.size());
    if (completed) break;
  }
  return {frames, completed};
}

void BM_ReplayOfLargeSessionToWebSocket(benchmark::State& bench) {
  Daemon daemon(nullptr);
  const auto id = platform::new_uuid_v4();
  orchestrator::SessionEntry entry;
  entry.event_log = daemon.state->sessions().start_event_log(id);
  for (int i = 0; i < kReplayEvents - 1; ++i) {
    daemon.state->bus.publish(event_bus::SessionEvent::create(
        id, std::nullopt, event_bus::Token{"token number " + std::to_string(i) + " of the answer"}));
  }
  daemon.state->bus.publish(event_bus::SessionEvent::create(id, std::nullopt, event_bus::SessionCompleted{1, 0}));
  daemon.state->sessions().store().insert(id, std::move(entry));

  asio::io_context io;
  const auto text_id = platform::to_string(id);
  for (auto _ : bench) {
    auto [frames, completed] = read_stream(io, daemon.port, text_id);
    if (frames != kReplayEvents || !completed) bench.SkipWithError("incomplete replay");
  }
  bench.SetItemsProcessed(bench.iterations() * kReplayEvents);
  bench.counters["events/s"] =
      benchmark::Counter(static_cast<double>(kReplayEvents), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReplayOfLargeSessionToWebSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string kMockSessionBody =
    R"({"goal":"say hello","agents":[{"key":"main","name":"coder","role":"engineer","goal":"say hello"}]})";

http::request<http::string_body> create_request() {
  http::request<http::string_body> request(http::verb::post, "/v1/orchestrator/sessions", 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = kMockSessionBody;
  request.prepare_payload();
  return request;
}

//! The id in a creation reply; empty when the session was not created.
std::string created_id(const http::response<http::string_body>& response) {
  const auto& reply = response.body();
  const auto at = reply.find("\"session_id\":\"");
  if (response.result_int() != 200 || at == std::string::npos) return {};
  return reply.substr(at + 14, 36);
}

void BM_MockSessionCreateToCompleted(benchmark::State& bench) {
  ::unsetenv("VELKOR_MODELS_URL");
  ::unsetenv("MORVAINE_GATEWAY_URL");
  Daemon daemon(model_client::select_model_client());
  asio::io_context io;
  for (auto _ : bench) {
    beast::tcp_stream stream(io);
    stream.connect({asio::ip::make_address("127.0.0.1"), daemon.port});
    auto request = create_request();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    const std::string id = created_id(response);
    if (id.empty()) {
      bench.SkipWithError("create failed");
      break;
    }
    auto [frames, completed] = read_stream(io, daemon.port, id);
    if (!completed) bench.SkipWithError("no session_completed");
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_MockSessionCreateToCompleted)->Unit(benchmark::kMicrosecond)->UseRealTime();

//! One client of the concurrent run: creates a session and reads its stream until
//! `session_completed`; the id when it got there, else empty.
asio::awaitable<void> run_one_session(std::uint16_t port, std::string& done_id) {
  auto executor = co_await asio::this_coro::executor;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  beast::tcp_stream stream(executor);
  co_await stream.async_connect(endpoint, asio::use_awaitable);
  auto request = create_request();
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  const std::string id = created_id(response);
  if (id.empty()) co_return;
  websocket::stream<beast::tcp_stream> ws(executor);
  co_await ws.next_layer().async_connect(endpoint, asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/v1/orchestrator/sessions/" + id + "/stream",
                              asio::use_awaitable);
  beast::flat_buffer frame;
  for (;;) {
    co_await ws.async_read(frame, asio::use_awaitable);
    const auto text = beast::buffers_to_string(frame.data());
    frame.consume(frame.size());
    if (text.find(R"("type":"session_completed")") != std::string::npos) break;
  }
  done_id = id;
}

//! 50 mock sessions at once, from their creation until every one has completed (the
//! timed part), then until every session file is on disk ("saved ms", the mean of the
//! iterations, counted from the creation too).
void BM_FiftyConcurrentMockSessions(benchmark::State& bench) {
  constexpr int kSessions = 50;
  ::unsetenv("VELKOR_MODELS_URL");
  ::unsetenv("MORVAINE_GATEWAY_URL");
  Daemon daemon(model_client::select_model_client());
  double saved_ms = 0;
  for (auto _ : bench) {
    const auto started = std::chrono::steady_clock::now();
    asio::io_context io;
    std::vector<std::string> ids(kSessions);
    for (auto& id : ids) asio::co_spawn(io, run_one_session(daemon.port, id), asio::detached);
    io.run();
    bench.PauseTiming();
    for (const auto& id : ids) {
      if (id.empty()) {
        bench.SkipWithError("a session did not complete");
        return;
      }
      // Saved after `session_completed`: wait (bounded) for the file itself.
      const auto file = daemon.state_dir / "sessions" / (id + ".json");
      for (int i = 0; i < 200'000 && !fs::exists(file); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (!fs::exists(file)) {
        bench.SkipWithError("a session file was not written");
        return;
      }
    }
    saved_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    bench.ResumeTiming();
  }
  bench.counters["sessions/s"] =
      benchmark::Counter(static_cast<double>(kSessions), benchmark::Counter::kIsIterationInvariantRate);
  bench.counters["saved ms"] = benchmark::Counter(saved_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FiftyConcurrentMockSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
