// The WebSocket half of a connection: the handshake on the connection a route upgraded,
// and the socket handed to the route.
#include "http/websocket.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include "http/connection.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using detail::use_tuple;

struct WebSocket::Impl {
  explicit Impl(beast::tcp_stream&& stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<bool> WebSocket::send_text(std::string_view text) {
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
  co_return !ec;
}

namespace {

//! Frame opcodes (RFC 6455 section 5.2).
constexpr unsigned kContinuationFrame = 0x0;
constexpr unsigned kTextFrame = 0x1;

//! The header of an unmasked frame (the server's) carrying `size` bytes.
void append_frame_header(std::string& out, bool fin, unsigned opcode, std::uint64_t size) {
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  if (size <= 125) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
}

}  // namespace

asio::awaitable<bool> WebSocket::send_texts(std::span<const std::string_view> texts) {
  auto& ws = impl_->ws;
  if (!ws.is_open()) co_return false;
  // Beast writes one message per call; here the messages go out in one write, framed
  // byte for byte as Beast frames a text message on this stream: server frames carry
  // no mask, no compression is negotiated, and with automatic fragmentation a message
  // longer than the write buffer goes out in pieces of that size.
  const std::size_t piece = ws.auto_fragment() ? ws.write_buffer_bytes() : SIZE_MAX;
  // Headers and short payloads are copied together; longer payloads are written from
  // where they are.
  constexpr std::size_t kCopyLimit = 4096;
  struct Part {
    const char* data;  // null: `size` bytes of `copied` from `offset`
    std::size_t offset;
    std::size_t size;
  };
  std::string copied;
  std::vector<Part> parts;
  auto copy = [&](std::size_t before) {
    const std::size_t added = copied.size() - before;
    if (!parts.empty() && !parts.back().data) {
      parts.back().size += added;
    } else {
      parts.push_back({nullptr, before, added});
    }
  };
  for (const std::string_view text : texts) {
    std::size_t done = 0;
    unsigned opcode = kTextFrame;
    do {
      const std::size_t n = std::min(piece, text.size() - done);
      const std::size_t before = copied.size();
      append_frame_header(copied, done + n == text.size(), opcode, n);
      if (n <= kCopyLimit) {
        copied.append(text.substr(done, n));
        copy(before);
      } else {
        copy(before);
        parts.push_back({text.data() + done, 0, n});
      }
      done += n;
      opcode = kContinuationFrame;
    } while (done < text.size());
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(parts.size());
  for (const Part& part : parts) {
    buffers.emplace_back(part.data ? part.data : copied.data() + part.offset, part.size);
  }
  auto [ec, n] = co_await asio::async_write(ws.next_layer(), buffers, use_tuple);
  co_return !ec;
}

asio::awaitable<std::optional<std::string>> WebSocket::receive() {
  beast::flat_buffer message;
  auto [ec, n] = co_await impl_->ws.async_read(message, use_tuple);
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(message.data());
}

asio::awaitable<bool> WebSocket::ping() {
  auto [ec] = co_await impl_->ws.async_ping({}, use_tuple);
  co_return !ec;
}

asio::awaitable<void> WebSocket::close() {
  if (!impl_->ws.is_open()) co_return;
  auto [ec] = co_await impl_->ws.async_close(websocket::close_code::normal, use_tuple);
  (void)ec;
}

std::optional<HttpResponse> websocket_upgrade_refusal(const HttpRequest& request) {
  if (request.method != "GET") return HttpResponse::text(405, "Request method must be `GET`");
  const auto connection = request.headers.find("connection");
  if (!connection || platform::to_lower_ascii(*connection).find("upgrade") == std::string::npos) {
    return HttpResponse::text(400, "Connection header did not include 'upgrade'");
  }
  const auto upgrade = request.headers.find("upgrade");
  if (!upgrade || !beast::iequals(*upgrade, "websocket")) {
    return HttpResponse::text(400, "`Upgrade` header did not include 'websocket'");
  }
  const auto version = request.headers.find("sec-websocket-version");
  if (!version || *version != "13") {
    return HttpResponse::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!request.headers.contains("sec-websocket-key")) {
    return HttpResponse::text(400, "`Sec-WebSocket-Key` header missing");
  }
  return std::nullopt;
}

HttpResponse upgrade_to_websocket(std::function<asio::awaitable<void>(WebSocket&)> run) {
  HttpResponse response;
  response.status = 101;
  response.upgrade = std::make_shared<WebSocketUpgrade>(WebSocketUpgrade{std::move(run)});
  return response;
}

namespace detail {

bool is_websocket_upgrade(const RequestParser& parser) { return websocket::is_upgrade(parser.get()); }

asio::awaitable<void> run_websocket(beast::tcp_stream stream, const RequestParser& parser, HttpResponse& response,
                                    const ServerLimits& limits) {
  auto impl = std::make_unique<WebSocket::Impl>(std::move(stream));
  auto& ws = impl->ws;
  // Event streams may stay quiet for a long time: no idle limit, only the handshakes
  // are bounded.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([headers = response.headers](websocket::response_type& res) {
    for (const auto& f : headers.fields()) res.set(f.name, f.value);
  }));
  auto [ec] = co_await ws.async_accept(parser.get(), use_tuple);
  if (ec) co_return;
  auto upgrade = std::move(response.upgrade);
  WebSocket socket(std::move(impl));
  co_await upgrade->run(socket);
  // Routes may end without a close frame and without reading what the client sent;
  // closing a socket with unread input resets the connection, and the client could
  // lose frames it has not read yet. Close it the way an HTTP answer is closed.
  if (ws.next_layer().socket().is_open()) co_await close_connection(ws.next_layer(), true, limits);
}

}  // namespace detail

}  // namespace morvaine::api_gateway
