/*
 * Runs a loopback HTTP/1.1 server on its own thread that answers each request from a script:
 * queued replies are used first, in order, then the on_request handler, and otherwise a 404. Every
 * request is recorded before its reply is chosen, and disconnects are counted; both live under one
 * mutex with a condition variable, so test threads can wait for either count. A reply can stay
 * silent, stream its body in timed parts, and end by finishing, hanging with a byte still owed, or
 * resetting the connection. ScriptedHttpServer forwards each call to a hidden Impl.
 */
#include "morvaine/testing/http_fixture.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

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

namespace morvaine::testing {

// Compares names case-insensitively byte by byte, so "content-length" finds "Content-Length"; when
// a name repeats, the first match wins.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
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

// A silent reply sends no head at all; the server reads and discards until the client closes.
ScriptedReply ScriptedReply::silence() {
  ScriptedReply r;
  r.silent = true;
  return r;
}

// Puts the whole body in one part under the given status and content type.
ScriptedReply ScriptedReply::text(int status, std::string body, std::string content_type) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.parts.push_back({std::move(body)});
  return r;
}

ScriptedReply ScriptedReply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// Chunked framing sends each part as its own chunk, so the client receives events as they are
// written.
ScriptedReply ScriptedReply::sse(std::vector<ReplyPart> parts, Ending ending) {
  ScriptedReply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.parts = std::move(parts);
  r.framing = Framing::chunked;
  r.ending = ending;
  return r;
}

// A redirect carries only the Location header and no parts, so it sends no body bytes.
ScriptedReply ScriptedReply::redirect(int status, std::string location) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

class ScriptedHttpServer::Impl {
 public:
  // Binding port 0 lets the system pick a free port, read back before the thread starts; the
  // accept loop is spawned first so that run has work and does not return at once.
  Impl() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Joining waits for the server thread to leave run before the members its coroutines use are
  // destroyed.
  ~Impl() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  void on_request(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void enqueue(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t disconnects() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  // Both waits share changed_, which is notified on every new request and every disconnect, and
  // each rechecks its own count under the lock.
  bool wait_for_disconnects(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return disconnects_ >= n; });
  }
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  using tcp = boost::asio::ip::tcp;

  // An accept error ends the loop; each accepted connection is served by its own detached
  // coroutine.
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      // Disables Nagle's algorithm so small parts and chunks reach the client promptly, which
      // timed parts depend on.
      socket.set_option(tcp::no_delay(true));
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  void note_disconnect() {
    std::lock_guard lock(mutex_);
    ++disconnects_;
    changed_.notify_all();
  }

  // Reason phrases for the statuses the tests use; any other code gets the placeholder, e.g.
  // "HTTP/1.1 418 Status".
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

  // The request is recorded and waiters woken first, so it counts even when the handler chooses
  // the reply; the handler is copied and called outside the lock, so it may call requests() or
  // enqueue without deadlocking.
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
    // async_read_until may read past the blank line into buffer; those extra bytes are the start
    // of the body or of a pipelined request.
    auto [ec, n] = co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    ReceivedRequest request;
    // n counts up to and including the final CRLFCRLF, so n - 4 leaves the request line and
    // headers.
    std::string_view head(buffer.data(), n - 4);
    auto take_line = [&head] {
      const auto end = head.find("\r\n");
      auto line = head.substr(0, end);
      // The last line has no CRLF after it, so head empties once that line is taken.
      head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
      return line;
    };
    const auto request_line = take_line();
    // For "GET /v1/chat HTTP/1.1" sp1 is 3 and sp2 is 12, giving method GET and target /v1/chat.
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    request.method = std::string(request_line.substr(0, sp1));
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t length = 0;
    while (!head.empty()) {
      const auto line = take_line();
      const auto colon = line.find(':');
      // Lines without a colon are skipped; the value loses leading spaces and tabs but keeps
      // trailing ones.
      if (colon == std::string_view::npos) continue;
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // Without a Content-Length header the body is taken as empty.
    if (auto cl = request.header("content-length")) length = std::stoul(*cl);
    buffer.erase(0, n);
    // Body bytes already buffered count toward length and only the rest is read; e.g. length 10
    // with 4 buffered reads exactly 6 more.
    if (buffer.size() < length) {
      auto [rec, rn] = co_await boost::asio::async_read(socket, boost::asio::dynamic_buffer(buffer),
                                                        boost::asio::transfer_exactly(length - buffer.size()),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      if (rec) co_return std::nullopt;
    }
    request.body = buffer.substr(0, length);
    // Bytes after the body stay in buffer for the next request on this connection.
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

  // Serves requests on one connection in a loop so that keep-alive clients can send several. Read
  // failures, write failures and silent or hanging replies each count one disconnect; the reset
  // and close endings return without counting.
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
      // All parts are summed to announce one Content-Length before any part is sent.
      std::size_t total = 0;
      for (const auto& part : reply.parts) total += part.bytes.size();

      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      switch (reply.framing) {
        // Parts "ab" and "c" give total 3; a hanging reply announces 4, so the client keeps
        // waiting for a byte that never comes.
        case ScriptedReply::Framing::content_length:
          // A hanging reply promises one byte more than it sends.
          head += "Content-Length: " +
                  std::to_string(total + (reply.ending == ScriptedReply::Ending::hang ? 1 : 0)) + "\r\n";
          break;
        case ScriptedReply::Framing::chunked:
          head += "Transfer-Encoding: chunked\r\n";
          break;
        // Close framing sends no length: the body ends when the server shuts the connection after
        // the last part.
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
        // A part first waits out its pause, then until the server has recorded after_requests
        // requests in all, polling every millisecond; after_requests 2 holds the part until a
        // second request arrives, possibly on another connection.
        if (part.pause.count() > 0) {
          boost::asio::steady_timer timer(io_, part.pause);
          co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        while (requests().size() < part.after_requests) {
          boost::asio::steady_timer timer(io_, std::chrono::milliseconds(1));
          co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        // before runs on the server thread just ahead of the part's bytes.
        if (part.before) part.before();
        const bool chunked = reply.framing == ScriptedReply::Framing::chunked;
        // An empty part is skipped under chunked framing because a zero-size chunk would end the
        // body early; under other framings an empty part writes nothing anyway.
        if (chunked && part.bytes.empty()) continue;
        char size[32];
        // The chunk size is written in hex, so 26 bytes gives "1a\r\n"; without chunked framing
        // the size and trailing CRLF buffers have zero length and only the bytes go out.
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
          // Lingering with a zero timeout makes close send a TCP reset instead of an orderly FIN,
          // so the client sees the connection aborted.
          socket.set_option(boost::asio::socket_base::linger(true, 0));
          boost::system::error_code ignored;
          socket.close(ignored);
          co_return;
        }
      }
      // The zero-size chunk and empty trailer end a chunked body; the loop then reads the next
      // request on the same connection.
      if (reply.framing == ScriptedReply::Framing::chunked) {
        auto [cec, cn] = co_await boost::asio::async_write(socket, boost::asio::buffer(std::string_view("0\r\n\r\n")),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
        if (cec) {
          note_disconnect();
          co_return;
        }
      }
      // Shutting down both directions marks the end of the body for the client.
      if (reply.framing == ScriptedReply::Framing::close) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  // io_ is declared before acceptor_ so it is constructed first, as the acceptor's initializer
  // needs it; it runs only on thread_.
  boost::asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  // Guards every member below, which the server thread and test threads both touch.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Handler handler_;
  std::deque<ScriptedReply> queue_;
  std::vector<ReceivedRequest> requests_;
  std::size_t disconnects_ = 0;
};

// Construction starts the server thread through Impl; destruction stops and joins it.
ScriptedHttpServer::ScriptedHttpServer() : impl_(std::make_unique<Impl>()) {}
ScriptedHttpServer::~ScriptedHttpServer() = default;

std::uint16_t ScriptedHttpServer::port() const { return impl_->port(); }
std::string ScriptedHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port()) + std::string(path);
}
void ScriptedHttpServer::on_request(Handler handler) { impl_->on_request(std::move(handler)); }
void ScriptedHttpServer::enqueue(ScriptedReply reply) { impl_->enqueue(std::move(reply)); }
std::vector<ReceivedRequest> ScriptedHttpServer::requests() const { return impl_->requests(); }
std::size_t ScriptedHttpServer::disconnects() const { return impl_->disconnects(); }
bool ScriptedHttpServer::wait_for_disconnects(std::size_t n, std::chrono::milliseconds limit) {
  return impl_->wait_for_disconnects(n, limit);
}
bool ScriptedHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
  return impl_->wait_for_requests(n, limit);
}

}  // namespace morvaine::testing
