#pragma once
//! `HttpTransport`: a remote MCP server over streamable HTTP. Every message the client
//! sends is one POST of its JSON text to the server's url; the answer to a request comes
//! back in the response to that very POST, as one JSON body or as an event stream in
//! which the server may first send requests and notifications of its own. Those are
//! routed while the stream arrives, and a server request's reply goes back in a POST of
//! its own before the stream is read further.
//!
//! The transport has no task and no stream of its own: it hears from the server only
//! while one of its requests reads its response. It keeps the session id the server
//! last gave ("mcp-session-id") and, once connect has stored it, the protocol version
//! ("mcp-protocol-version"), and sends both with every later message.
//!
//! Redirects are followed by the HTTP client (at most `max_redirects`, the method kept
//! for 307 and 308). The configured headers, the stored sign-in's "authorization" and
//! the session id are sent only to the origin of the configured url: a hop to another
//! scheme, host or port gets none of them. No hop goes to a cloud
//! metadata or link-local address (the `service` policy of
//! morvaine/platform/address_policy.hpp).
//!
//! Every operation may be called from any task, concurrently; a request holds no lock
//! while it waits. The transport logs nothing.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/client.hpp"
#include "morvaine/mcp/routing.hpp"
#include "morvaine/platform/http_client.hpp"

namespace morvaine::mcp {

struct HttpTransportLimits {
  //! Bounds each exchange from connecting until its response body has been read to the
  //! end, event streams and redirects included. It stands still while the client
  //! answers a server request that waits for the user (see `RequestClock`).
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  //! Longest message, in bytes: a reply in plain JSON, or one event of an event stream
  //! while its end has not arrived.
  std::size_t max_message_bytes = std::size_t{64} << 20;
  //! Redirects followed for one message.
  int max_redirects = 10;
  //! Bytes of an error status's body kept for the "http {status}: {body}" text.
  std::size_t max_error_body = 64 * 1024;
};

//! Cancellation of any operation: throws `operation_aborted`; the HTTP exchange under
//! way is stopped (its connection closed), and the transport and its session stay usable.
class HttpTransport final : public McpTransport {
 public:
  //! The transport of the server at `url` (used unchanged). `authorization` is the
  //! whole "authorization" value of the stored sign-in; a configured header of that
  //! name (in any case) takes its place. Fails with the transport variant when the HTTP
  //! client cannot be built.
  static McpResult<std::shared_ptr<HttpTransport>> create(std::string url, std::map<std::string, std::string> headers,
                                                          std::optional<std::string> authorization,
                                                          HttpTransportLimits limits = {});

  //! POSTs the request and reads its answer: the JSON body, or the stream's message
  //! whose id is the request's. Errors: transport (the HTTP client's text, "http
  //! {status}: {body}", a reply or an event too large, the time limit), auth required (status 401: the
  //! "www-authenticate" value or "server requires authentication"), protocol ("bad JSON
  //! response: {}", "event stream ended before a response arrived").
  boost::asio::awaitable<McpResult<Incoming>> request(RpcRequest message) override;
  //! POSTs the notification; any 2xx status is success and the body is not read.
  boost::asio::awaitable<McpResult<void>> notify(RpcNotification message) override;
  boost::asio::awaitable<void> set_handler(std::shared_ptr<ServerMessageHandler> handler) override;
  //! Sends one DELETE carrying the session id when one is held; its outcome is ignored.
  //! The transport stays usable and keeps its session id.
  boost::asio::awaitable<void> close() override;

  //! Connect's one write, right after "initialize": every later message carries
  //! "mcp-protocol-version" with `version`.
  void set_protocol_version(std::string version);

  std::optional<std::string> session_id() const;
  std::optional<std::string> protocol_version() const;

 private:
  HttpTransport(std::string url, std::map<std::string, std::string> headers, std::optional<std::string> authorization,
                platform::HttpClient client, HttpTransportLimits limits);

  using Clock = RequestClock::Clock;

  //! One POST of `body`, within the limit of an exchange that began at `start`: the
  //! response with status 200 to 299, its body unread.
  boost::asio::awaitable<McpResult<platform::HttpResponse>> post_message(std::string body, Clock::time_point start);
  //! Sends the request and follows redirects; none when the limit ran out first.
  //! `json_post`: a POST with the fixed content-type and accept.
  boost::asio::awaitable<std::optional<platform::HttpResult<platform::HttpResponse>>> send(std::string method,
                                                                                           std::string body,
                                                                                           bool json_post,
                                                                                           Clock::time_point start);
  //! Returns when the limit of an exchange that began at `start` has run out.
  boost::asio::awaitable<void> limit_expiry(Clock::time_point start) const;
  //! The next piece of a body, none at its end; the transport error of the HTTP client
  //! or of the limit (`limit_error`).
  boost::asio::awaitable<McpResult<std::optional<std::string>>> next_data(platform::HttpResponse& response,
                                                                         Clock::time_point start) const;
  //! The whole body as text (invalid UTF-8 replaced), at most `max_bytes` of it.
  boost::asio::awaitable<McpResult<std::string>> read_body(platform::HttpResponse& response, Clock::time_point start,
                                                           std::optional<std::size_t> max_bytes) const;
  //! The transport error of an exchange whose limit ran out.
  McpError limit_error() const;
  //! The configured headers, "authorization", the session id and the protocol version,
  //! in that order; all but the protocol version only for the configured url's origin.
  void add_common_headers(platform::HttpRequest& request) const;
  //! Reads an event stream until the message that answers request `id`.
  boost::asio::awaitable<McpResult<Incoming>> read_event_stream(platform::HttpResponse& response, std::uint64_t id,
                                                                Clock::time_point start);

  std::string url_;
  std::map<std::string, std::string> headers_;
  std::optional<std::string> authorization_;
  platform::HttpClient client_;
  HttpTransportLimits limits_;
  HandlerSlot handler_;
  RequestClock clock_;
  //! Never registered in: each request reads its answer from its own response, so
  //! routing drops every stray response.
  PendingResponses pending_;

  mutable std::mutex mutex_;  //!< guards the two fields below, never held across a wait
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
};

//! The messages of an event stream's text, in order: each line that begins with exactly
//! "data:" carries one whole message after the colon (trimmed of white space); lines
//! that are empty after trimming, or that do not read as a message, are skipped, and so
//! are all other lines. Several "data:" lines of one event are never joined.
std::vector<Incoming> parse_event_stream_body(std::string_view text);

//! Splits the bytes of an event stream into events. An event ends at the first "\r\n\r\n"
//! or "\n\n", whichever starts earlier; its bytes are decoded as UTF-8 only once whole
//! (invalid sequences replaced), so a character split between two network reads stays
//! whole.
class EventStreamSplitter {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  //! The next complete event's text, separator included; none until one has arrived.
  std::optional<std::string> next_event();
  //! Bytes held of the event still arriving.
  std::size_t pending_bytes() const { return buffer_.size() - start_; }
  //! What is left after the last separator, decoded.
  std::string take_rest();

 private:
  std::string buffer_;
  std::size_t start_ = 0;    //!< where the event still arriving begins
  std::size_t scanned_ = 0;  //!< no separator ends before this offset
};

}  // namespace morvaine::mcp
