#pragma once
//! A loopback TCP server that accepts connections and reads whatever they send, but
//! never answers a byte: the peer of a client that must not wait for ever for a
//! response head. It runs on its own thread and counts the connections that the
//! client closed.
//!
//!     SilentServer server;
//!     auto response = run_sync(client.send(HttpRequest(server.url("/v1/chat"))));
//!     EXPECT_TRUE(server.wait_for_disconnects(1));

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// GCC 12 reports a false -Wmismatched-new-delete on the frames of larger coroutines
// that it inlines (Asio's frame allocator pairs its own new and delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvaine::testing {

class SilentServer {
 public:
  SilentServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer() {
    io_.stop();
    thread_.join();
  }

  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  //! Blocks until the client has closed at least `n` connections; false when `limit`
  //! passed first.
  bool wait_for_disconnects(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return disconnects_ >= n; });
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      boost::asio::co_spawn(io_, drain(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> drain(tcp::socket socket) {
    char sink[4096];
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(boost::asio::buffer(sink), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
    }
    std::lock_guard lock(mutex_);
    ++disconnects_;
    changed_.notify_all();
  }

  boost::asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t connections_ = 0;
  std::size_t disconnects_ = 0;
};

}  // namespace morvaine::testing

#pragma GCC diagnostic pop
