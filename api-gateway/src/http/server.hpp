#pragma once
//! The HTTP/1.1 server: one acceptor, and one task per connection spread over the
//! runtime's io_contexts. A connection is a coroutine that owns its socket; it reads
//! requests one after the other (keep-alive, pipelining), answers each through the
//! service, and takes the connection over for a WebSocket when a route asks.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "http/service.hpp"

namespace morvaine::platform {
class Runtime;
}

namespace morvaine::api_gateway {

struct ServerLimits {
  //! How long a connection may stay silent while a request is expected or its body is
  //! being read, and how long a write may stall.
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  //! How long a request head may take to arrive whole, from its first byte: a client
  //! that sends it a byte at a time cannot hold the connection for longer.
  std::chrono::milliseconds head = std::chrono::seconds(30);
  //! The request line and header fields together.
  std::size_t header_limit = 64 * 1024;
  //! A body that a route did not read is discarded up to this size so that the
  //! connection can serve its next request; a larger one closes the connection.
  std::size_t drain_limit = 64 * 1024 * 1024;
  //! How long a closing connection keeps discarding what the client still sends, so
  //! that the client gets to read the last answer.
  std::chrono::milliseconds linger = std::chrono::seconds(2);
};

class HttpServer {
 public:
  HttpServer(platform::Runtime& runtime, std::shared_ptr<const HttpService> service, ServerLimits limits = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  //! Stops accepting and aborts the connections still running, without waiting.
  ~HttpServer();

  //! Opens, binds and listens on `endpoint` (address reuse on, as every server does, so
  //! a restart does not wait for old connections; two live listeners still conflict).
  boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& endpoint);
  //! The bound address (the real port when 0 was asked for).
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  //! Accepts connections until `stop`. Runs on the acceptor's executor; accept errors
  //! (out of descriptors, aborted handshakes) are logged and retried after a pause.
  boost::asio::awaitable<void> serve();

  //! Thread-safe. Closes the acceptor and aborts every connection.
  void stop();
  //! Waits until every connection task has ended (after `stop`).
  boost::asio::awaitable<void> wait_connections();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvaine::api_gateway
