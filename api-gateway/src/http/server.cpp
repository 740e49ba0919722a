// The HTTP half of a connection on the wire. Beast stays in this file and in
// websocket.cpp, the WebSocket half.
#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/body_stream.hpp"
#include "http/connection.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace detail {

asio::awaitable<void> close_connection(beast::tcp_stream& stream, bool linger, const ServerLimits& limits) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (linger && !ec) {
    stream.expires_after(limits.linger);
    std::array<char, 16 * 1024> sink{};
    for (;;) {
      auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
      if (read_ec) break;
    }
  }
  stream.socket().close(ec);
}

}  // namespace detail

namespace {

using detail::close_connection;
using detail::use_tuple;
using Parser = detail::RequestParser;

spdlog::logger& server_log() { return platform::log::get("morvaine_orchestratord::http"); }

//! The idle limit of the reads and writes every request makes: reading its header and
//! writing its answer. Beast's own expiry arms and cancels a timer around each
//! operation, and arming one can cost a system call (the io_context's timerfd), twice
//! per request. Here an operation only records its deadline; one timer per connection
//! wakes when the earliest deadline could have passed, moves on to the current one
//! when the connection has been busy, and closes the socket once one has passed, as
//! Beast's expiry does. A deadline that moves earlier (a shorter limit) re-arms the
//! timer.
class IdleDeadline {
 public:
  using clock = std::chrono::steady_clock;

  IdleDeadline(beast::tcp_stream& stream, std::chrono::milliseconds limit)
      : state_(std::make_shared<State>(stream)), limit_(limit) {}
  IdleDeadline(const IdleDeadline&) = delete;
  IdleDeadline& operator=(const IdleDeadline&) = delete;
  ~IdleDeadline() {
    state_->stream = nullptr;
    state_->timer.cancel();
  }

  void start() { start(limit_); }
  void start(std::chrono::milliseconds limit) {
    state_->deadline = clock::now() + limit;
    if (!state_->armed || state_->deadline < state_->armed_until) arm(state_);
  }
  void stop() { state_->deadline = clock::time_point::max(); }

  //! The error of an operation: an operation that the deadline ended reports Beast's
  //! timeout, as with Beast's expiry.
  boost::system::error_code outcome(boost::system::error_code ec) const {
    return ec && state_->expired ? beast::error::timeout : ec;
  }

 private:
  struct State {
    explicit State(beast::tcp_stream& s) : timer(s.get_executor()), stream(&s) {}
    asio::steady_timer timer;
    beast::tcp_stream* stream;  // null once the connection has gone
    clock::time_point deadline = clock::time_point::max();
    clock::time_point armed_until = clock::time_point::max();
    std::uint64_t generation = 0;  // of the wait in flight; an older one was superseded
    bool armed = false;
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->armed = true;
    state->armed_until = state->deadline;
    const std::uint64_t generation = ++state->generation;
    // Setting the expiry cancels a wait in flight; its handler sees it was superseded.
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state, generation](const boost::system::error_code& ec) {
      if (generation != state->generation) return;
      state->armed = false;
      if (ec || state->stream == nullptr || state->deadline == clock::time_point::max()) return;
      if (clock::now() < state->deadline) {
        arm(state);
        return;
      }
      state->expired = true;
      state->stream->close();
    });
  }

  std::shared_ptr<State> state_;
  std::chrono::milliseconds limit_;
};

//! The body of the request being served, read from the connection on demand.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, const ServerLimits& limits)
      : stream_(stream), buffer_(buffer), parser_(parser), limits_(limits) {
    const auto& msg = parser.get();
    const auto expect = msg[http::field::expect];
    expect_continue_ = msg.version() >= 11 && beast::iequals(expect, "100-continue") && !parser.is_done();
  }

  asio::awaitable<BodyOutcome> read(std::size_t limit) override {
    BodyOutcome out;
    if (parser_.is_done()) co_return out;
    if (const auto length = parser_.content_length(); length && *length > limit) {
      out.fault = BodyFault::too_large;
      co_return out;
    }
    std::string bytes;
    const bool complete = co_await pump(limit, &bytes, out);
    if (complete) out.bytes = std::move(bytes);
    co_return out;
  }

  //! Watches the connection while the route works: what the client sends meanwhile (a
  //! pipelined request) is kept in the connection's buffer for later; the end of the
  //! stream or an error means the client is gone. Past `kWatchLimit` buffered bytes the
  //! watch stops, since the client is then plainly still there.
  asio::awaitable<void> closed() override {
    if (parser_.is_done() && !failed_) {
      auto& socket = stream_.socket();
      while (buffer_.size() < kWatchLimit) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return;
        boost::system::error_code read_ec;
        const std::size_t available = std::max<std::size_t>(socket.available(read_ec), 1);
        const std::size_t n = socket.read_some(buffer_.prepare(std::min(available, kWatchLimit)), read_ec);
        if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) continue;
        if (read_ec) {
          failed_ = true;
          co_return;
        }
        buffer_.commit(n);
      }
    }
    co_await BodySource::closed();
  }

  //! Whether the rest of an unread body can still be read and thrown away, so that the
  //! connection can serve another request. A client waiting for "100 Continue" that
  //! was never sent will not send its body, and a broken framing cannot be skipped.
  bool can_drain() const { return !failed_ && !(expect_continue_ && !continue_sent_); }

  //! Reads what is left of the body and discards it; false when that was impossible
  //! or passed `cap` bytes.
  asio::awaitable<bool> drain(std::size_t cap) {
    if (!can_drain()) co_return false;
    BodyOutcome out;
    const bool complete = co_await pump(cap, nullptr, out);
    co_return complete;
  }

 private:
  //! Reads body bytes until the message ends, appending them to `sink` when given.
  //! False (with `out` saying why) when reading failed or passed `limit`.
  asio::awaitable<bool> pump(std::size_t limit, std::string* sink, BodyOutcome& out) {
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits_.idle);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_tuple);
      stream_.expires_never();
      if (ec) {
        failed_ = true;
        out.fault = BodyFault::unreadable;
        out.error = ec.message();
        co_return false;
      }
    }
    std::size_t total = 0;
    while (!parser_.is_done()) {
      // Kept bytes are read straight into `sink`, grown by what the message still
      // announces (a piece at a time when it does not say); thrown-away bytes go through
      // a scratch piece that is never cleared.
      std::size_t room = kChunkSize;
      char* into = nullptr;
      if (sink != nullptr) {
        if (const auto remaining = parser_.content_length_remaining(); remaining && *remaining > 0) {
          // One byte past `limit` at most, enough to see that the body is too large.
          room = *remaining <= limit - total ? static_cast<std::size_t>(*remaining) : limit - total + 1;
        }
        sink->resize(sink->size() + room);
        into = sink->data() + sink->size() - room;
      } else {
        if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kChunkSize);
        into = scratch_.get();
      }
      auto& body = parser_.get().body();
      body.data = into;
      body.size = room;
      stream_.expires_after(limits_.idle);
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, use_tuple);
      stream_.expires_never();
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = room - parser_.get().body().size;
      if (sink != nullptr) sink->resize(sink->size() - room + got);
      if (ec) {
        failed_ = true;
        out.fault = BodyFault::unreadable;
        out.error = ec.message();
        co_return false;
      }
      total += got;
      if (total > limit) {
        out.fault = BodyFault::too_large;
        co_return false;
      }
    }
    co_return true;
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerLimits& limits_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool failed_ = false;
  static constexpr std::size_t kChunkSize = 64 * 1024;
  static constexpr std::size_t kWatchLimit = 64 * 1024;
  std::unique_ptr<char[]> scratch_;
};

HttpRequest to_request(const http::request<http::buffer_body>& msg, std::uint16_t local_port) {
  HttpRequest request;
  request.local_port = local_port;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  request.version = msg.version();
  for (const auto& field : msg) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

template <class Body>
void copy_fields(const HttpHeaders& from, http::response<Body>& to) {
  for (const auto& f : from.fields()) to.insert(f.name, f.value);
}

//! Writes a response whose body comes from a `BodyStream`, exactly `stream_length`
//! bytes of it; false when that failed (the connection must then close).
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, HttpResponse& response, unsigned version,
                                     bool keep_alive, const ServerLimits& limits) {
  http::response<http::buffer_body> res;
  res.version(version);
  res.result(response.status);
  copy_fields(response.headers, res);
  res.content_length(response.stream_length);
  res.keep_alive(keep_alive);
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> serializer(res);
  stream.expires_after(limits.idle);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
  stream.expires_never();
  if (ec) co_return false;

  std::uint64_t left = response.stream_length;
  // Straight from a file to the socket when the body can, waiting for the socket here.
  while (left > 0) {
    std::optional<std::uint64_t> sent;
    try {
      sent = co_await response.stream->send_direct(stream.socket().native_handle(), left);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      server_log().debug("response body ended early: {}", e.what());
      co_return false;
    } catch (const std::exception& e) {
      server_log().warn("response body failed: {}", e.what());
      co_return false;
    }
    if (!sent) break;
    left -= *sent;
    if (left == 0) co_return true;
    if (*sent > 0) continue;
    asio::steady_timer stalled(stream.get_executor(), limits.idle);
    stalled.async_wait([&stream](const boost::system::error_code& ec) {
      if (!ec) stream.socket().cancel();
    });
    auto [wait_ec] = co_await stream.socket().async_wait(tcp::socket::wait_write, use_tuple);
    stalled.cancel();
    if (wait_ec) co_return false;
  }
  while (left > 0) {
    std::string_view piece;
    try {
      piece = co_await response.stream->next();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      server_log().warn("response body failed: {}", e.what());
      co_return false;
    } catch (const std::exception& e) {
      server_log().warn("response body failed: {}", e.what());
      co_return false;
    }
    if (piece.empty()) co_return false;  // shorter than announced
    if (piece.size() > left) piece = piece.substr(0, static_cast<std::size_t>(left));
    left -= piece.size();
    res.body().data = const_cast<char*>(piece.data());
    res.body().size = piece.size();
    res.body().more = left > 0;
    stream.expires_after(limits.idle);
    std::tie(ec, n) = co_await http::async_write(stream, serializer, use_tuple);
    stream.expires_never();
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  if (!serializer.is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    stream.expires_after(limits.idle);
    std::tie(ec, n) = co_await http::async_write(stream, serializer, use_tuple);
    stream.expires_never();
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, IdleDeadline& idle, HttpResponse& response,
                                     unsigned version, bool head, bool keep_alive, const ServerLimits& limits) {
  if (response.stream && !head) co_return co_await write_streamed(stream, response, version, keep_alive, limits);
  idle.start();
  boost::system::error_code ec;
  if (head) {
    // The GET answer's headers, its length included, without its body.
    http::response<http::empty_body> res;
    res.version(version);
    res.result(response.status);
    copy_fields(response.headers, res);
    res.content_length(response.stream ? response.stream_length : response.body.size());
    res.keep_alive(keep_alive);
    std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
  } else {
    http::response<http::string_body> res;
    res.version(version);
    res.result(response.status);
    copy_fields(response.headers, res);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
  }
  idle.stop();
  co_return !idle.outcome(ec);
}

//! Answers a request that could not be parsed, then closes.
asio::awaitable<void> refuse_malformed(beast::tcp_stream& stream, IdleDeadline& idle,
                                       const boost::system::error_code& parse_error, const ServerLimits& limits) {
  HttpResponse response = parse_error == http::error::header_limit
                              ? HttpResponse::empty(431)
                              : HttpResponse::text(400, "Bad Request");
  co_await write_response(stream, idle, response, 11, false, false, limits);
  co_await close_connection(stream, true, limits);
}

asio::awaitable<void> run_connection(std::shared_ptr<const HttpService> service, ServerLimits limits,
                                     tcp::socket socket) {
  boost::system::error_code port_ec;
  const std::uint16_t local_port = socket.local_endpoint(port_ec).port();
  beast::tcp_stream stream(std::move(socket));
  IdleDeadline idle(stream, limits.idle);
  beast::flat_buffer buffer;  // persists across requests: it holds pipelined bytes
  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    // Bodies are bounded by whoever reads them (see ConnectionBody), not here.
    parser.body_limit(boost::none);

    // Between requests the connection may stay silent for the idle limit; once a head
    // has begun, it must arrive whole within the head limit.
    idle.start();
    if (buffer.size() == 0) {
      auto [wait_ec] = co_await stream.socket().async_wait(tcp::socket::wait_read, use_tuple);
      if (wait_ec) {
        idle.stop();
        co_return;
      }
    }
    idle.start(limits.head);
    auto [read_ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    idle.stop();
    if (const auto ec = idle.outcome(read_ec)) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await refuse_malformed(stream, idle, ec, limits);
      }
      co_return;
    }

    const HttpRequest request = to_request(parser.get(), local_port);
    ConnectionBody body(stream, buffer, parser, limits);
    HttpResponse response = co_await service->handle(request, body);

    if (response.upgrade) {
      if (detail::is_websocket_upgrade(parser)) {
        co_await detail::run_websocket(std::move(stream), parser, response, limits);
        co_return;
      }
      // The route accepted the headers, but this connection cannot change protocol
      // (an HTTP/1.0 request, for one).
      response = HttpResponse::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }

    bool keep_alive = parser.get().keep_alive();
    if (!parser.is_done() && !body.can_drain()) keep_alive = false;
    const bool head = request.method == "HEAD";
    if (!co_await write_response(stream, idle, response, request.version, head, keep_alive, limits)) co_return;

    bool drained = parser.is_done();
    if (!drained && keep_alive) drained = co_await body.drain(limits.drain_limit);
    if (!keep_alive || !drained) {
      co_await close_connection(stream, !drained, limits);
      co_return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Server

struct HttpServer::Impl {
  Impl(platform::Runtime& rt, std::shared_ptr<const HttpService> svc, ServerLimits lim)
      : runtime(rt), service(std::move(svc)), limits(lim), acceptor(rt.executor_at(0)) {}

  platform::Runtime& runtime;
  std::shared_ptr<const HttpService> service;
  ServerLimits limits;
  tcp::acceptor acceptor;
  std::atomic<bool> stopped{false};
  platform::TaskGroup connections;  // last: its tasks use the members above
};

HttpServer::HttpServer(platform::Runtime& runtime, std::shared_ptr<const HttpService> service, ServerLimits limits)
    : impl_(std::make_shared<Impl>(runtime, std::move(service), limits)) {}

HttpServer::~HttpServer() { stop(); }

boost::system::error_code HttpServer::listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

tcp::endpoint HttpServer::local_endpoint() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

asio::awaitable<void> HttpServer::serve() {
  auto impl = impl_;
  while (!impl->stopped.load()) {
    auto executor = impl->runtime.executor();
    auto [ec, socket] = co_await impl->acceptor.async_accept(executor, use_tuple);
    if (impl->stopped.load() || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors, or a client that gave up during the handshake: the
      // listener itself is fine, so wait a little and go on.
      server_log().warn("accept failed: {}", ec.message());
      asio::steady_timer pause(impl->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    impl->connections.spawn(executor, run_connection(impl->service, impl->limits, std::move(socket)));
  }
}

void HttpServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->connections.cancel_all();
}

asio::awaitable<void> HttpServer::wait_connections() { co_await impl_->connections.wait_all(); }

}  // namespace morvaine::api_gateway
