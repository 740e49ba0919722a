// Both sides of bench/replay_bench.sh, and its client.
//
//   replay_server daemon <events>   the daemon's state, router, HTTP server and session
//                                   stream, serving one completed session whose log
//                                   holds <events> events
//   replay_server bare <events>     the reference: the smallest sensible Beast server
//                                   that upgrades any request to a WebSocket and sends
//                                   the same event texts, serialized before it listens,
//                                   one text frame per write, then closes
//   replay_server client <port> <path> <events>
//                                   reads one stream to its end and prints the seconds
//                                   it took; fails unless it got <events> frames, the
//                                   last one `session_completed`
//
// The servers print "listening on 127.0.0.1:<port> <path>" once ready.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/server.hpp"
#include "http/service.hpp"
#include "morvaine/event_bus/bus.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace morvaine;

// Awaited operations yield their error code in a tuple instead of throwing, so a failure ends a
// loop or coroutine with a check.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

//! The session's events: tokens of streamed model output, then `session_completed`.
std::vector<event_bus::SessionEvent> session_events(const platform::Uuid& id, int count) {
  // Builds count - 1 token events and one final session_completed, so count events in all. With
  // count 3, that is tokens 0 and 1, then the completion. A count below 2 still yields the one
  // completion event.
  std::vector<event_bus::SessionEvent> events;
  events.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i + 1 < count; ++i) {
    events.push_back(event_bus::SessionEvent::create(
        id, std::nullopt, event_bus::Token{"token number " + std::to_string(i) + " of the answer"}));
  }
  events.push_back(event_bus::SessionEvent::create(id, std::nullopt, event_bus::SessionCompleted{1, 0}));
  return events;
}

void print_listening(std::uint16_t port, const std::string& path) {
  std::printf("listening on 127.0.0.1:%u %s\n", port, path.c_str());
  // Flushed at once so that a script reading this output through a pipe sees the line as soon as
  // the server is ready.
  std::fflush(stdout);
}

int run_daemon(int count) {
  // Each process id gets its own state folder, set in the environment before the application state
  // is built.
  const fs::path state_dir = fs::temp_directory_path() / ("bus-replay-" + std::to_string(::getpid()));
  ::setenv("MORVAINE_STATE_DIR", state_dir.c_str(), 1);
  platform::Runtime runtime{2, 1};
  const auto root = fs::temp_directory_path();
  api_gateway::AppState::Parts parts{api_gateway::WorkspaceRoots{root, {root}}, event_bus::EventBus::create(4096),
                                     nullptr, {}, [&runtime] { return runtime.executor(); },
                                     runtime.blocking_pool()};
  auto state = std::make_shared<api_gateway::AppState>(std::move(parts));

  // All events are published and the session entry is stored before the server listens, so no
  // client can connect while events are still being published.
  const auto id = platform::new_uuid_v4();
  orchestrator::SessionEntry entry;
  entry.event_log = state->sessions().start_event_log(id);
  for (auto& event : session_events(id, count)) state->bus.publish(std::move(event));
  state->sessions().store().insert(id, std::move(entry));

  auto service = std::make_shared<api_gateway::HttpService>(api_gateway::build_router(state), api_gateway::CallerPolicy{});
  api_gateway::HttpServer server(runtime, service);
  // A truthy result from listen is a failure. Port 0 lets the system choose, and the chosen port
  // is read back for the printed line.
  if (server.listen({asio::ip::make_address("127.0.0.1"), 0})) return 1;
  auto serving = platform::spawn(runtime.executor_at(0), server.serve());
  print_listening(server.local_endpoint().port(), "/v1/orchestrator/sessions/" + platform::to_string(id) + "/stream");
  // Blocks while the runtime's threads run the server.
  runtime.join();
  return 0;
}

// Accepts the WebSocket upgrade whatever the request target, then sends each prepared text as one
// text frame. The texts are held by reference, so the vector must outlive the connection; run_bare
// keeps it alive for as long as its io_context runs.
asio::awaitable<void> serve_bare(tcp::socket socket, const std::vector<std::string>& texts) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  auto [ec] = co_await ws.async_accept(use_tuple);
  if (ec) co_return;
  ws.text(true);
  for (const std::string& text : texts) {
    auto [write_ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    if (write_ec) co_return;
  }
  beast::error_code ignored;
  // Half-closes only the sending side of the TCP connection. No WebSocket close frame is sent, so
  // the client's next read after the last frame ends with an error.
  ws.next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Read until the client has gone, so that closing never resets unread frames.
  char sink[4096];
  for (;;) {
    auto [read_ec, n] = co_await ws.next_layer().socket().async_read_some(asio::buffer(sink), use_tuple);
    if (read_ec) co_return;
  }
}

int run_bare(int count) {
  std::vector<std::string> texts;
  // Every event is serialized before listening, so the timed replay does no serialization.
  for (const auto& event : session_events(platform::new_uuid_v4(), count)) texts.push_back(event.serialize());
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
          if (ec) continue;
          socket.set_option(tcp::no_delay(true));
          // Each connection gets its own coroutine on this context's single thread.
          asio::co_spawn(io, serve_bare(std::move(socket), texts), asio::detached);
        }
      },
      asio::detached);
  print_listening(acceptor.local_endpoint().port(), "/");
  io.run();
  return 0;
}

int run_client(std::uint16_t port, const std::string& path, int count) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  // Timing starts before the connect, so the printed seconds include connecting and the handshake.
  const auto start = std::chrono::steady_clock::now();
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1:" + std::to_string(port), path);
  int frames = 0;
  bool completed = false;
  beast::flat_buffer buffer;
  // Blocking reads take one frame each. The loop stops at the first frame naming
  // session_completed, or at a read error such as the server ending the stream.
  for (;;) {
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) break;
    ++frames;
    const auto data = buffer.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    completed = text.find(R"("type":"session_completed")") != std::string_view::npos;
    // Empties the buffer so the next read holds only the next frame and the search above sees that
    // frame alone.
    buffer.consume(buffer.size());
    if (completed) break;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Success needs exactly count frames with the completion last. For example, with count 1000, a
  // completion seen at frame 999 fails.
  if (frames != count || !completed) {
    std::fprintf(stderr, "replay_server client: %d frames, completed %d\n", frames, completed);
    return 1;
  }
  std::printf("%.6f\n", took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Chooses the mode by its word and an exact argument count; anything else prints the usage and
  // exits with 2. Numbers go through atoi, so text that is not a number reads as 0.
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "daemon" && argc == 3) return run_daemon(std::atoi(argv[2]));
  if (mode == "bare" && argc == 3) return run_bare(std::atoi(argv[2]));
  if (mode == "client" && argc == 5) {
    return run_client(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: %s daemon <events> | bare <events> | client <port> <path> <events>\n", argv[0]);
  return 2;
}
