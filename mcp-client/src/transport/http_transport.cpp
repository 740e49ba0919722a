/*
 * Sends JSON-RPC messages to an MCP server by HTTP POST and reads each reply either as one JSON
 * body or as a server-sent event stream. `request` posts through `post_message` and `send`, which
 * race the HTTP client against `limit_expiry`. Replies are then read chunk by chunk through
 * `next_data`, whose deadline comes from `clock_` and stands still while a server request waits
 * for the user. In an event stream, `EventStreamSplitter` cuts out events, and every message that
 * is not the awaited answer is routed to `pending_` or `handler_`; any reply is posted back before
 * the stream is read further. The session id taken from responses is kept under `mutex_` and sent
 * with later requests and with `close`'s DELETE.
 */
#include "morvaine/mcp/http_transport.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morvaine/platform/address_policy.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::mcp {

namespace asio = boost::asio;
using platform::HttpError;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpResult;

namespace {

// Matched as a substring of the content-type, so a value with parameters such as a charset still
// counts.
constexpr std::string_view kEventStream = "text/event-stream";
//! Bytes of a finished body read after the answer so that its connection can be reused.
constexpr std::size_t kDrainBytes = 64 * 1024;

//! Only visible ASCII and tabs: a header value the transport takes as text.
bool visible_ascii(std::string_view value) {
  // An empty value passes, since `all_of` holds on an empty range.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

std::string lower_ascii(std::string_view text) { return platform::to_lower_ascii(text); }

//! The answer to request `id`: a message without a method whose id names it.
bool answers(const Incoming& message, std::uint64_t id) {
  // A string id "7" or "+7" also answers request 7, as `response_id` parses decimal strings; a
  // negative or non-numeric id answers nothing.
  return !message.method && message.id && response_id(*message.id) == id;
}

//! Reads what has already arrived of a finished body, so that the connection goes back
//! to the pool instead of being closed. Never waits for more bytes.
asio::awaitable<void> drain_arrived(HttpResponse& response) {
  // With a zero wait, anything but a data chunk (idle, end or error) stops the drain; the total
  // may pass `kDrainBytes` by the last chunk read.
  std::size_t read = 0;
  while (read < kDrainBytes) {
    auto chunk = co_await response.read_chunk(std::chrono::milliseconds(0));
    if (!chunk || chunk->kind != platform::BodyChunk::Kind::data) co_return;
    read += chunk->data.size();
  }
}

McpError transport_error(const HttpError& error) { return McpError::transport(error.chain_text()); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Event streams

std::vector<Incoming> parse_event_stream_body(std::string_view text) {
  // Only `data:` lines count, each taken as one whole JSON message; other fields, blank lines and
  // data that does not parse are skipped.
  std::vector<Incoming> messages;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A CR is removed only when an LF followed it, i.e. for CRLF line ends.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    const std::string_view data = platform::trim(line.substr(5));
    if (data.empty()) continue;
    if (auto message = read_incoming(data)) messages.push_back(std::move(*message));
  }
  return messages;
}

std::optional<std::string> EventStreamSplitter::next_event() {
  // `start_` is the first unconsumed byte of `buffer_`; `scanned_` is how far the buffer is known
  // to hold no separator.
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  // Separators end after `scanned_`; one may begin up to three bytes before it.
  const std::size_t from = std::max(scanned_, start_ + 3) - start_ - 3;
  // The three-byte step back finds a separator split across appends; e.g. start_ 0 and scanned_ 10
  // search from 7, while scanned_ 1 searches from 0 because of the `max`.
  const auto crlf = rest.find("\r\n\r\n", from);
  const auto lf = rest.find("\n\n", from);
  if (crlf == std::string_view::npos && lf == std::string_view::npos) {
    scanned_ = buffer_.size();
    // The consumed front goes once it is the larger part, so appends stay amortised.
    if (start_ > 0 && start_ >= buffer_.size() - start_) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    return std::nullopt;
  }
  // npos is the largest size_t, so a missing separator never wins; for "a\n\nb\r\n\r\n" the LF
  // pair at 1 comes first and the event is the 3 bytes "a\n\n".
  const std::size_t end = (crlf < lf) ? crlf + 4 : lf + 2;
  // The separator stays in the returned text, and invalid UTF-8 is converted lossily rather than
  // refused.
  std::string event = platform::to_utf8_lossy(rest.substr(0, end));
  start_ += end;
  scanned_ = start_;
  // A fully consumed buffer is reset at once, so it does not grow across events.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scanned_ = 0;
  }
  return event;
}

std::string EventStreamSplitter::take_rest() {
  // The bytes after the last separator, for a stream whose final event had no blank line; the
  // splitter is empty afterwards.
  std::string rest = platform::to_utf8_lossy(std::string_view(buffer_).substr(start_));
  buffer_.clear();
  start_ = scanned_ = 0;
  return rest;
}

// ---------------------------------------------------------------------------------------
// HttpTransport

McpResult<std::shared_ptr<HttpTransport>> HttpTransport::create(std::string url,
                                                                std::map<std::string, std::string> headers,
                                                                std::optional<std::string> authorization,
                                                                HttpTransportLimits limits) {
  platform::HttpClientOptions options;
  options.total_timeout = limits.timeout;
  options.max_redirects = limits.max_redirects;
  // The service outbound policy's address check is passed to the client as its hop check.
  options.hop_check = platform::check_hop_addresses(platform::OutboundPolicy::service);
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return transport_error(client.error());
  return std::shared_ptr<HttpTransport>(
      new HttpTransport(std::move(url), std::move(headers), std::move(authorization), std::move(*client), limits));
}

HttpTransport::HttpTransport(std::string url, std::map<std::string, std::string> headers,
                             std::optional<std::string> authorization, platform::HttpClient client,
                             HttpTransportLimits limits)
    : url_(std::move(url)),
      headers_(std::move(headers)),
      authorization_(std::move(authorization)),
      client_(std::move(client)),
      limits_(limits) {}

void HttpTransport::set_protocol_version(std::string version) {
  std::lock_guard lock(mutex_);
  // Once set, the version goes out as `mcp-protocol-version` on every later request, the DELETE of
  // `close` included.
  protocol_version_ = std::move(version);
}

std::optional<std::string> HttpTransport::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

std::optional<std::string> HttpTransport::protocol_version() const {
  std::lock_guard lock(mutex_);
  return protocol_version_;
}

void HttpTransport::add_common_headers(HttpRequest& request) const {
  // What the configuration and the sign-in give is a credential of the server's own
  // origin: a redirect elsewhere carries none of it, nor the session id.
  bool configured_authorization = false;
  // Configured names are lowercased; a configured authorization header in any case takes the place
  // of `authorization_`.
  for (const auto& [name, value] : headers_) {
    request.headers.push_back({lower_ascii(name), value, true});
    if (platform::iequals_ascii(name, "authorization")) configured_authorization = true;
  }
  if (authorization_ && !configured_authorization) request.headers.push_back({"authorization", *authorization_, true});
  // Only the session fields are shared with `request` and the setters, hence the lock from here
  // on.
  std::lock_guard lock(mutex_);
  if (session_id_) request.headers.push_back({"mcp-session-id", *session_id_, true});
  if (protocol_version_) request.headers.push_back({"mcp-protocol-version", *protocol_version_});
}

asio::awaitable<std::optional<HttpResult<HttpResponse>>> HttpTransport::send(std::string method, std::string body,
                                                                           bool json_post, Clock::time_point start) {
  using namespace asio::experimental::awaitable_operators;
  HttpRequest request(std::move(method), url_);
  // Only POSTs carry a JSON content type and accept both JSON and event streams; the DELETE of
  // `close` sends neither.
  if (json_post) {
    request.headers.push_back({"content-type", "application/json"});
    request.headers.push_back({"accept", "application/json, text/event-stream"});
  }
  add_common_headers(request);
  request.body = std::move(body);
  request.error_body_limit = limits_.max_error_body;
  // The transport keeps the limit itself, so that it can stand still while the server
  // waits for the user's answer.
  request.total_timeout = std::chrono::milliseconds(0);

  auto sending = client_.send(std::move(request));
  auto expiring = limit_expiry(start);
  // Whichever finishes first wins and the other is cancelled; index 1 means the limit ran out,
  // reported as nullopt so that callers turn it into `limit_error`.
  auto outcome = co_await (std::move(sending) || std::move(expiring));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<void> HttpTransport::limit_expiry(Clock::time_point start) const {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Re-read each time round, as an answer to the user moves `last_answered_` and so the
    // deadline: start 0, limit 30s and an answer ending at 20s give 50s.
    const auto deadline = clock_.deadline(start, limits_.timeout);
    if (deadline && *deadline <= Clock::now()) co_return;
    // While an answer is under way the deadline is unknown: look again a limit later.
    timer.expires_at(deadline.value_or(Clock::now() + limits_.timeout));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<McpResult<std::optional<std::string>>> HttpTransport::next_data(HttpResponse& response,
                                                                                Clock::time_point start) const {
  for (;;) {
    const auto deadline = clock_.deadline(start, limits_.timeout);
    const auto now = Clock::now();
    if (deadline && *deadline <= now) co_return limit_error();
    // The chunk wait never runs past the deadline and is rounded up, so a 0.4ms remainder waits
    // 1ms instead of spinning at 0; without a deadline it waits one whole limit and looks again.
    const auto wait = deadline ? std::chrono::ceil<std::chrono::milliseconds>(*deadline - now) : limits_.timeout;
    auto reading = response.read_chunk(wait);
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return transport_error(chunk.error());
    switch (chunk->kind) {
      // Data goes back as is; nullopt marks the end of the body.
      case platform::BodyChunk::Kind::data: co_return std::move(chunk->data);
      case platform::BodyChunk::Kind::end: co_return std::nullopt;
      case platform::BodyChunk::Kind::idle: break;  // look at the limit again
    }
  }
}

asio::awaitable<McpResult<std::string>> HttpTransport::read_body(HttpResponse& response, Clock::time_point start,
                                                                 std::optional<std::size_t> max_bytes) const {
  std::string body;
  for (;;) {
    auto reading = next_data(response, start);
    auto data = co_await std::move(reading);
    if (!data) co_return data.error();
    if (!*data) break;
    body += **data;
    // Checked after appending, so the body may hold one chunk past `max_bytes` when it fails; no
    // `max_bytes` means no cap.
    if (max_bytes && body.size() > *max_bytes) {
      co_return McpError::transport(fmt::format("the reply grew past {} bytes", *max_bytes));
    }
  }
  co_return platform::to_utf8_lossy(body);
}

McpError HttpTransport::limit_error() const {
  const auto ms = limits_.timeout.count();
  // E.g. a limit of 30000ms prints as "30s", one of 1500ms as "1500ms".
  const std::string limit = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  return McpError::transport(
      fmt::format("error sending request for url ({}): no complete response within {}", platform::url_for_log(url_), limit));
}

asio::awaitable<McpResult<HttpResponse>> HttpTransport::post_message(std::string body, Clock::time_point start) {
  auto sending = send("POST", std::move(body), true, start);
  auto sent = co_await std::move(sending);
  // Nullopt from `send` means the time limit ran out before any response.
  if (!sent) co_return limit_error();
  auto& response = *sent;
  if (!response) co_return transport_error(response.error());
  const std::uint16_t status = response->status();
  if (status == 401) {
    const auto challenge = response->header("www-authenticate");
    // The challenge is passed on only if it is visible ASCII; otherwise a fixed message stands in.
    co_return McpError::auth_required(challenge && visible_ascii(*challenge) ? std::string(*challenge)
                                                                               : "server requires authentication");
  }
  // Any 2xx response goes back with its body unread, for the caller to read as JSON or as an event
  // stream.
  if (status >= 200 && status <= 299) co_return std::move(*response);
  // The error body is cut at `max_error_body` by the HTTP client.
  auto reading = read_body(*response, start, std::nullopt);
  auto text = co_await std::move(reading);
  // A failed read of the error body still reports the status, with empty text.
  co_return McpError::transport(fmt::format("http {}: {}", status, text ? *text : std::string()));
}

asio::awaitable<McpResult<Incoming>> HttpTransport::request(RpcRequest message) {
  // One start time for posting and reading, so the whole exchange falls under one limit.
  const auto start = Clock::now();
  auto posting = post_message(write_rpc_request(message), start);
  auto posted = co_await std::move(posting);
  if (!posted) co_return posted.error();
  HttpResponse& response = *posted;

  // A session id is taken from any successful response, only if it is visible ASCII, replacing an
  // earlier one.
  if (const auto id = response.header("mcp-session-id"); id && visible_ascii(*id)) {
    std::lock_guard lock(mutex_);
    session_id_ = std::string(*id);
  }

  const auto content_type = response.header("content-type");
  // A content-type holding text/event-stream is read as a stream; anything else, or none, as one
  // JSON body capped at `max_message_bytes`.
  if (content_type && visible_ascii(*content_type) && content_type->find(kEventStream) != std::string_view::npos) {
    auto reading = read_event_stream(response, message.id, start);
    co_return co_await std::move(reading);
  }

  auto reading = read_body(response, start, limits_.max_message_bytes);
  auto body = co_await std::move(reading);
  if (!body) co_return body.error();
  auto incoming = read_incoming(*body);
  if (!incoming) co_return McpError::protocol("bad JSON response: " + incoming.error().to_string());
  co_return std::move(*incoming);
}

asio::awaitable<McpResult<Incoming>> HttpTransport::read_event_stream(HttpResponse& response, std::uint64_t id,
                                                                      Clock::time_point start) {
  EventStreamSplitter events;
  // Counts routed messages so that after each `kMessagesPerTurn` the coroutine yields to others on
  // its executor.
  std::size_t messages_this_turn = 0;
  for (;;) {
    auto reading = next_data(response, start);
    auto data = co_await std::move(reading);
    if (!data) co_return data.error();
    if (!*data) break;
    events.append(**data);
    while (auto event = events.next_event()) {
      for (Incoming& message : parse_event_stream_body(*event)) {
        if (answers(message, id)) {
          // The stream is abandoned here; only what has already arrived is drained, so the
          // connection may be reused.
          co_await drain_arrived(response);
          co_return std::move(message);
        }
        if (++messages_this_turn == kMessagesPerTurn) {
          messages_this_turn = 0;
          co_await let_others_run();
        }
        // A server request is answered before the stream is read further.
        std::optional<RequestClock::Answering> answering;
        // Only a server request whose method waits for the user stops the clock, and only while it
        // is being answered.
        if (message.method && message.id && waits_for_user(*message.method)) answering.emplace(clock_.answering());
        auto routing = route_incoming(std::move(message), pending_, handler_);
        auto reply = co_await std::move(routing);
        // The clock runs again before the reply is posted, so the post counts against the limit.
        answering.reset();
        if (!reply) continue;
        // The reply is posted under a limit of its own starting now; a failed post is ignored and
        // a successful one is only drained.
        auto replying = post_message(std::move(*reply), Clock::now());
        auto replied = co_await std::move(replying);
        if (replied) co_await drain_arrived(*replied);
      }
    }
    // Bytes still without a separator past the cap fail the stream, checked after every chunk.
    if (events.pending_bytes() > limits_.max_message_bytes) {
      co_return McpError::transport(
          fmt::format("event stream: an event grew past {} bytes without ending", limits_.max_message_bytes));
    }
  }
  // A final event the server did not end with a blank line may still hold the answer.
  for (Incoming& message : parse_event_stream_body(events.take_rest())) {
    if (answers(message, id)) co_return std::move(message);
  }
  co_return McpError::protocol("event stream ended before a response arrived");
}

asio::awaitable<McpResult<void>> HttpTransport::notify(RpcNotification message) {
  auto posting = post_message(write_rpc_notification(message), Clock::now());
  auto posted = co_await std::move(posting);
  if (!posted) co_return posted.error();
  // The response to a notification is not read, only drained.
  co_await drain_arrived(*posted);
  co_return McpResult<void>{};
}

asio::awaitable<void> HttpTransport::set_handler(std::shared_ptr<ServerMessageHandler> handler) {
  handler_.set(std::move(handler));
  co_return;
}

asio::awaitable<void> HttpTransport::close() {
  {
    std::lock_guard lock(mutex_);
    // Without a session there is nothing to end on the server, so no DELETE is sent.
    if (!session_id_) co_return;
  }
  auto sending = send("DELETE", {}, false, Clock::now());
  auto response = co_await std::move(sending);
  // The outcome of the DELETE is ignored beyond draining its body.
  if (response && *response) co_await drain_arrived(**response);
}

}  // namespace morvaine::mcp
