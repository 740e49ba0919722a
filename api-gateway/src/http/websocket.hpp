#pragma once
//! A connection that a route has turned into a WebSocket.
//!
//! A route answers a WebSocket upgrade with `upgrade_to_websocket(run)`: the server
//! completes the handshake on the connection the request came in on (the request has
//! passed the caller check and CORS like any other) and then awaits `run` with the
//! socket, on the connection's own executor. The connection ends when `run` returns.
//!
//! One `send_text` and one `receive` may be in flight at the same time (one writer, one
//! reader), both from coroutines on that executor.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace morvaine::api_gateway {

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  //! Sends one text message. False once the connection is closed or broken.
  boost::asio::awaitable<bool> send_text(std::string_view text);
  //! Sends one text message per text, in order, in one write: the bytes on the wire
  //! are those of one `send_text` after another. Not while a `receive` is in flight
  //! (its answers to the peer's pings or close would fall between the frames).
  //! False once the connection is closed or broken.
  boost::asio::awaitable<bool> send_texts(std::span<const std::string_view> texts);
  //! The next message (text or binary) from the peer; nothing once the peer has closed
  //! or the connection broke.
  boost::asio::awaitable<std::optional<std::string>> receive();
  //! Sends a ping frame with an empty payload. False once the connection is closed or
  //! broken.
  boost::asio::awaitable<bool> ping();
  //! Sends a normal close frame and waits for the peer's answer; errors are ignored.
  boost::asio::awaitable<void> close();

 private:
  std::unique_ptr<Impl> impl_;
};

struct WebSocketUpgrade {
  std::function<boost::asio::awaitable<void>(WebSocket&)> run;
};

//! The refusal of a request that is not a WebSocket upgrade, checked in this order:
//! 405 "Request method must be `GET`"; 400 "Connection header did not include
//! 'upgrade'"; 400 "`Upgrade` header did not include 'websocket'"; 400
//! "`Sec-WebSocket-Version` header did not include '13'"; 400 "`Sec-WebSocket-Key`
//! header missing". Nothing for a request that passes.
std::optional<HttpResponse> websocket_upgrade_refusal(const HttpRequest& request);

//! The answer of a route that takes the connection over as a WebSocket. The request
//! must be an upgrade request (`RequestContext::is_websocket_upgrade`); for any other
//! the server answers 400.
HttpResponse upgrade_to_websocket(std::function<boost::asio::awaitable<void>(WebSocket&)> run);

}  // namespace morvaine::api_gateway
