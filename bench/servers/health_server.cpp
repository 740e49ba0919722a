// The reference for the daemon's GET /health figures: the smallest sensible Beast
// server answering the same JSON, on the same runtime shape (one io_context per thread,
// connections spread over them, one coroutine per connection, keep-alive), without
// routing, CORS, caller checks or logging. The difference between the two is what the
// daemon's layers cost.
//
// Usage: health_server <port> [threads]   (prints "listening on 127.0.0.1:<port>")
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Each awaited operation returns its error code in a tuple instead of throwing, so a failed read,
// write or accept is handled by a plain check.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Serves one keep-alive connection. Requests are read one after another into the same buffer, so
// bytes read past one request are kept for the next. The coroutine ends on a read error (including
// the peer closing), on a write error, or after answering a request that did not ask for
// keep-alive.
asio::awaitable<void> serve_connection(tcp::socket socket, std::string body) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, use_tuple);
    if (ec) co_return;
    http::response<http::string_body> response{http::status::ok, request.version()};
    // Any other target still gets the same JSON body, only with status 404.
    if (request.target() != "/health") response.result(http::status::not_found);
    response.set(http::field::content_type, "application/json");
    response.body() = body;
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, which lets a keep-alive client find where each response
    // ends.
    response.prepare_payload();
    auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
    if (write_ec || !request.keep_alive()) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
    return 2;
  }
  // A port of 0 lets the system choose one; the printed port is read back from the acceptor.
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                                    : std::max(1u, std::thread::hardware_concurrency());
  const std::string body = R"({"build":"","pid":)" + std::to_string(::getpid()) + R"(,"status":"ok"})";

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (unsigned i = 0; i < threads; ++i) {
    // A concurrency hint of one, since each context is run by exactly one thread.
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // The guards are never reset, so each run() keeps going with no pending work and the process
    // serves until it is killed.
    guards.push_back(asio::make_work_guard(*contexts.back()));
  }
  tcp::acceptor acceptor(*contexts[0], tcp::endpoint(asio::ip::address_v4::loopback(), port));
  std::atomic<unsigned> next{0};
  asio::co_spawn(
      *contexts[0],
      [&]() -> asio::awaitable<void> {
        for (;;) {
          // Round robin over the contexts: each socket is accepted onto the next context in turn
          // and its connection coroutine is spawned there, so a connection stays on one thread.
          auto& target = *contexts[next++ % contexts.size()];
          auto [ec, socket] = co_await acceptor.async_accept(target, use_tuple);
          if (ec) continue;
          // Disables Nagle's delay so each small response leaves at once.
          socket.set_option(tcp::no_delay(true));
          asio::co_spawn(target, serve_connection(std::move(socket), body), asio::detached);
        }
      },
      asio::detached);
  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  std::vector<std::thread> runners;
  for (auto& c : contexts) runners.emplace_back([&c] { c->run(); });
  for (auto& t : runners) t.join();
  return 0;
}
