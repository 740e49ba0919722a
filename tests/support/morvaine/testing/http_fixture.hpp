#pragma once
//! A scripted loopback HTTP/1.1 server for tests, on plain Asio.
//!
//! It listens on 127.0.0.1 at a free port and runs on its own thread, so the code under
//! test can be driven from any executor. Each request is recorded and answered with a
//! `ScriptedReply`: a status, headers and a body written in chosen parts with chosen
//! pauses (or a hook run before a part), framed by Content-Length, chunked encoding or
//! the connection's close, and ended normally, by hanging until the client goes away,
//! or by resetting the connection.
//!
//!     ScriptedHttpServer server;
//!     server.enqueue(ScriptedReply::text(500, "boom"));
//!     auto response = run_sync(client.fetch({.url = server.url("/x")}));
//!
//! Also `run_sync`, which runs one coroutine to completion on a fresh io_context.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// GCC 12 reports a false -Wmismatched-new-delete on the frames of larger coroutines
// that it inlines (Asio's frame allocator pairs its own new and delete).
#include "morvaine/testing/run_sync.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvaine::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  //!< as on the request line ("/v1/chat", or absolute through a proxy)
  //! Names as sent; values without the white space before them (trailing blanks kept).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  //! The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
          same = false;
          break;
        }
      }
      if (same) return value;
    }
    return std::nullopt;
  }
};

//! One write of the body.
struct ReplyPart {
  std::string bytes;
  //! Waited before the write.
  std::chrono::milliseconds pause{0};
  //! Run on the server thread before the write (after the pause); may block to hold
  //! the write back until the test says so. Blocks the whole server while it runs.
  std::function<void()> before;
  //! The write waits until the server has received this many requests in all, while
  //! the server goes on serving other connections.
  std::size_t after_requests = 0;
};

struct ScriptedReply {
  enum class Framing { content_length, chunked, close };
  enum class Ending {
    finish,  //!< the body ends normally
    hang,    //!< nothing more is sent; the connection stays open until the client leaves
    reset,   //!< the connection is reset (RST) after the parts
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<ReplyPart> parts;
  Framing framing = Framing::content_length;
  Ending ending = Ending::finish;
  //! Nothing is sent at all, not even the status line; the connection stays open
  //! until the client leaves.
  bool silent = false;

  static ScriptedReply silence() {
    ScriptedReply r;
    r.silent = true;
    return r;
  }

  static ScriptedReply text(int status, std::string body, std::string content_type = "text/plain") {
    ScriptedReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.parts.push_back({std::move(body)});
    return r;
  }
  static ScriptedReply json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
  }
  //! An event stream sent with chunked encoding, one chunk per part.
  static ScriptedReply sse(std::vector<ReplyPart> parts, Ending ending = Ending::finish) {
    ScriptedReply r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.parts = std::move(parts);
    r.framing = Framing::chunked;
    r.ending = ending;
    return r;
  }
  static ScriptedReply redirect(int status, std::string location) {
    ScriptedReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const ReceivedRequest&)>;

  ScriptedHttpServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
  ~ScriptedHttpServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  //! Answers every request from now on (replies queued with `enqueue` go first).
  void on_request(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  //! Answers the next request not yet answered; requests beyond the queue and without a
  //! handler get 404.
  void enqueue(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  //! Connections the client closed or reset while the server was still reading them.
  std::size_t disconnects() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  //! Blocks until at least `n` disconnects were seen; false when `limit` passed first.
  bool wait_for_disconnects(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return disconnects_ >= n; });
  }
  //! Blocks until at least `n` requests arrived; false when `limit` passed first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  void note_disconnect() {
    std::lock_guard lock(mutex_);
    ++disconnects_;
    changed_.notify_all();
  }

  static std::string reason_of(int status) {
    switch (status) {
      case 200: return "OK";
      case 204: return "No Content";
      case 301: return "Moved Permanently";
      case 302: return "Found";
      case 307: return "Temporary Redirect";
      case 400: return "Bad Request";
      case 404: return "Not Found";
      case 429: return "Too Many Requests";
      case 500: return "Internal Server Error";
      case 502: return "Bad Gateway";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  ScriptedReply next_reply(const ReceivedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      changed_.notify_all();
      if (!queue_.empty()) {
        auto reply = std::move(queue_.front());
        queue_.pop_front();
        return reply;
      }
      handler = handler_;
    }
    if (handler) return handler(request);
    return ScriptedReply::text(404, "no scripted reply");
  }

  //! Reads one request; nothing when the client closed the connection.
  static boost::asio::awaitable<std::optional<ReceivedRequest>> read_request(tcp::socket& socket, std::string& buffer) {
    auto [ec, n] = co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    ReceivedRequest request;
    std::string_view head(buffer.data(), n - 4);
    auto take_line = [&head] {
      const auto end = head.find("\r\n");
      auto line = head.substr(0, end);
      head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
      return line;
    };
    const auto request_line = take_line();
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    request.method = std::string(request_line.substr(0, sp1));
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t length = 0;
    while (!head.empty()) {
      const auto line = take_line();
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (auto cl = request.header("content-length")) length = std::stoul(*cl);
    buffer.erase(0, n);
    if (buffer.size() < length) {
      auto [rec, rn] = co_await boost::asio::async_read(socket, boost::asio::dynamic_buffer(buffer),
                                                        boost::asio::transfer_exactly(length - buffer.size()),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      if (rec) co_return std::nullopt;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    co_return request;
  }

  //! Reads until the client goes away, then counts the disconnect.
  boost::asio::awaitable<void> read_until_gone(tcp::socket& socket) {
    char sink[4096];
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(boost::asio::buffer(sink), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
    }
    note_disconnect();
  }

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    for (;;) {
      auto request = co_await read_request(socket, buffer);
      if (!request) {
        note_disconnect();
        co_return;
      }
      auto reply = next_reply(*request);
      if (reply.silent) {
        co_await read_until_gone(socket);
        co_return;
      }
      std::size_t total = 0;
      for (const auto& part : reply.parts) total += part.bytes.size();

      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      switch (reply.framing) {
        case ScriptedReply::Framing::content_length:
          // A hanging reply promises one byte more than it sends.
          head += "Content-Length: " +
                  std::to_string(total + (reply.ending == ScriptedReply::Ending::hang ? 1 : 0)) + "\r\n";
          break;
        case ScriptedReply::Framing::chunked:
          head += "Transfer-Encoding: chunked\r\n";
          break;
        case ScriptedReply::Framing::close:
          head += "Connection: close\r\n";
          break;
      }
      head += "\r\n";
      auto [wec, wn] = co_await boost::asio::async_write(socket, boost::asio::buffer(head),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) {
        note_disconnect();
        co_return;
      }
      for (auto& part : reply.parts) {
        if (part.pause.count() > 0) {
          boost::asio::steady_timer timer(io_, part.pause);
          co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        while (requests().size() < part.after_requests) {
          boost::asio::steady_timer timer(io_, std::chrono::milliseconds(1));
          co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        if (part.before) part.before();
        const bool chunked = reply.framing == ScriptedReply::Framing::chunked;
        if (chunked && part.bytes.empty()) continue;
        char size[32];
        const int size_length = std::snprintf(size, sizeof size, "%zx\r\n", part.bytes.size());
        const std::array<boost::asio::const_buffer, 3> pieces{
            boost::asio::buffer(size, chunked ? static_cast<std::size_t>(size_length) : 0),
            boost::asio::buffer(part.bytes), boost::asio::buffer("\r\n", chunked ? 2 : 0)};
        auto [pec, pn] = co_await boost::asio::async_write(socket, pieces,
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
        if (pec) {
          note_disconnect();
          co_return;
        }
      }
      switch (reply.ending) {
        case ScriptedReply::Ending::finish:
          break;
        case ScriptedReply::Ending::hang:
          co_await read_until_gone(socket);
          co_return;
        case ScriptedReply::Ending::reset: {
          socket.set_option(boost::asio::socket_base::linger(true, 0));
          boost::system::error_code ignored;
          socket.close(ignored);
          co_return;
        }
      }
      if (reply.framing == ScriptedReply::Framing::chunked) {
        auto [cec, cn] = co_await boost::asio::async_write(socket, boost::asio::buffer(std::string_view("0\r\n\r\n")),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
        if (cec) {
          note_disconnect();
          co_return;
        }
      }
      if (reply.framing == ScriptedReply::Framing::close) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  boost::asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Handler handler_;
  std::deque<ScriptedReply> queue_;
  std::vector<ReceivedRequest> requests_;
  std::size_t disconnects_ = 0;
};

}  // namespace morvaine::testing

#pragma GCC diagnostic pop
