// Session event stream benchmarks, in process over real loopback sockets:
// - the replay of a session that holds 100,000 events to one WebSocket client (Beast),
//   in events per second;
// - the latency from POST /v1/orchestrator/sessions to the `session_completed` frame of
//   a session run by the mock model backend.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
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
    state_dir = fs::temp_directory_path() / ("morvaine-bench-" + std::to_string(::getpid()));
    ::setenv("MORVAINE_STATE_DIR", state_dir.c_str(), 1);
    const auto root = fs::temp_directory_path();
    AppState::Parts parts{api_gateway::WorkspaceRoots{root, {root}}, event_bus::EventBus::create(4096),
                          std::move(model), {}, [this] { return runtime.executor(); }};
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

  platform::Runtime runtime{2, 1};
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

void BM_MockSessionCreateToCompleted(benchmark::State& bench) {
  ::unsetenv("VELKOR_MODELS_URL");
  ::unsetenv("MORVAINE_GATEWAY_URL");
  Daemon daemon(model_client::select_model_client());
  const std::string body = R"({"goal":"say hello","agents":[{"key":"main","name":"coder","role":"engineer","goal":"say hello"}]})";
  asio::io_context io;
  for (auto _ : bench) {
    beast::tcp_stream stream(io);
    stream.connect({asio::ip::make_address("127.0.0.1"), daemon.port});
    http::request<http::string_body> request(http::verb::post, "/v1/orchestrator/sessions", 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    const auto& reply = response.body();
    const auto at = reply.find("\"session_id\":\"");
    if (response.result_int() != 200 || at == std::string::npos) {
      bench.SkipWithError("create failed");
      break;
    }
    auto [frames, completed] = read_stream(io, daemon.port, reply.substr(at + 14, 36));
    if (!completed) bench.SkipWithError("no session_completed");
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_MockSessionCreateToCompleted)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
