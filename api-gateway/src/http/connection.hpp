#pragma once
//! What the HTTP and the WebSocket halves of a connection share. Only the server's two
//! translation units include this: it brings Beast with it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/message.hpp"
#include "http/server.hpp"

namespace morvaine::api_gateway::detail {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

//! A request read header first; its body is read on demand into a caller's buffer.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

//! Ends the connection. With `linger`, what the client still sends is read and thrown
//! away for a short while first: closing a socket with unread input resets the
//! connection, and the client could lose the answer it has not read yet.
boost::asio::awaitable<void> close_connection(boost::beast::tcp_stream& stream, bool linger,
                                              const ServerLimits& limits);

//! Whether the request in `parser` asks for a WebSocket upgrade that this connection can
//! make.
bool is_websocket_upgrade(const RequestParser& parser);

//! Completes the handshake of the upgrade that `response` carries (its headers go into
//! the handshake's answer), runs the route's WebSocket session, then closes.
boost::asio::awaitable<void> run_websocket(boost::beast::tcp_stream stream, const RequestParser& parser,
                                           HttpResponse& response, const ServerLimits& limits);

}  // namespace morvaine::api_gateway::detail
