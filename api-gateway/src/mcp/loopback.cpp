// The end of a browser sign-in: the browser's redirect to the loopback listener, the
// code exchange, the stored tokens and the reload of the root's hub.
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "mcp/sign_in.hpp"
#include "morvaine/mcp/sign_in_store.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/oneshot.hpp"
#include "morvaine/platform/semaphore.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using mcp::McpError;
using mcp::McpResult;

const std::string_view kConnectedPage = "<h2>Connected</h2><p>You can close this tab and return to Morvaine.</p>";
const std::string_view kFailedPage = "<h2>Authorization failed</h2><p>Return to Morvaine and try again.</p>";

namespace {

spdlog::logger& mcp_log() { return platform::log::get("morvaine_orchestratord::mcp"); }

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

//! Writes the whole answer and closes the connection; a browser that has gone away
//! changes nothing.
asio::awaitable<void> answer_browser(tcp::socket& connection, std::string_view page) {
  const std::string answer = browser_answer(page);
  co_await asio::async_write(connection, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  connection.shutdown(tcp::socket::shutdown_both, ignored);
  connection.close(ignored);
}

//! What one connection sent before its request line ended.
struct RequestLine {
  enum class Kind { line, nothing, unusable };
  Kind kind = Kind::unusable;
  std::string text;
};

//! The bytes up to and including the first line feed (or to the end of the stream),
//! within the line limit and the time limit, as UTF-8.
asio::awaitable<RequestLine> read_request_line(tcp::socket& connection, const LoopbackLimits& limits) {
  using namespace asio::experimental::awaitable_operators;
  std::string bytes;
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.request_line);
  auto reading = asio::async_read_until(connection, asio::dynamic_buffer(bytes, limits.max_request_line), '\n',
                                        asio::as_tuple(asio::use_awaitable));
  auto expiring = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(reading) || std::move(expiring));
  if (outcome.index() == 1) co_return RequestLine{};
  const auto [ec, length] = std::get<0>(outcome);
  if (!ec) {
    bytes.resize(length);
  } else if (ec != asio::error::eof) {
    // Too long for the buffer (`not_found`), reset, ...
    co_return RequestLine{};
  } else if (bytes.empty()) {
    co_return RequestLine{RequestLine::Kind::nothing, {}};
  }
  if (!platform::is_valid_utf8(bytes)) co_return RequestLine{};
  co_return RequestLine{RequestLine::Kind::line, std::move(bytes)};
}

//! The second word of the line, words split at runs of Unicode white space; empty when
//! there are fewer than two.
std::string_view request_target(std::string_view line) {
  std::size_t pos = 0;
  int word = 0;
  while (pos < line.size()) {
    // Skip white space, then take one word.
    while (pos < line.size()) {
      std::size_t next = pos;
      if (!platform::is_whitespace(platform::decode_utf8(line, next))) break;
      pos = next;
    }
    const std::size_t start = pos;
    while (pos < line.size()) {
      std::size_t next = pos;
      if (platform::is_whitespace(platform::decode_utf8(line, next))) break;
      pos = next;
    }
    if (pos > start && ++word == 2) return line.substr(start, pos - start);
  }
  return {};
}

std::optional<std::string> take(std::map<std::string, std::string>& params, const std::string& name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::move(it->second);
}

//! What the connections of one wait share. Every task holds it, so a task that outlives
//! the wait (it is aborted, not awaited) still finds it.
struct CallbackWait {
  CallbackWait(std::string state, LoopbackLimits limits, platform::OneShotSender<BrowserCallback> found)
      : state(std::move(state)), limits(limits), found(std::move(found)), serving(limits.max_connections) {}

  std::string state;
  LoopbackLimits limits;
  //! Spent by the first connection that carries the state.
  std::optional<platform::OneShotSender<BrowserCallback>> found;
  //! One permit per connection being served.
  platform::AsyncSemaphore serving;
};

//! One connection to the port, within its own time limit.
asio::awaitable<void> serve_connection(std::shared_ptr<CallbackWait> wait, tcp::socket connection,
                                       [[maybe_unused]] platform::SemaphorePermit permit) {
  const RequestLine line = co_await read_request_line(connection, wait->limits);
  if (line.kind == RequestLine::Kind::nothing) co_return;
  if (line.kind == RequestLine::Kind::unusable) {
    co_await answer_browser(connection, kFailedPage);
    co_return;
  }
  const std::string_view target = request_target(line.text);
  if (target.starts_with("/favicon")) co_return;
  auto params = mcp::parse_callback_request(target);
  if (take(params, "state") != wait->state || !wait->found) {
    co_await answer_browser(connection, failed_page("this answer does not belong to the sign-in in progress"));
    co_return;
  }
  auto sender = std::move(*wait->found);
  wait->found.reset();
  sender.send(BrowserCallback{std::move(connection), take(params, "code"), take(params, "error")});
}

//! Accepts connections and serves each in a task of `connections`, at most
//! `max_connections` at a time; ends only when accepting fails.
asio::awaitable<McpError> accept_connections(tcp::acceptor& listener, std::shared_ptr<CallbackWait> wait,
                                             platform::TaskGroup& connections) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto acquiring = wait->serving.acquire();
    platform::SemaphorePermit permit = co_await std::move(acquiring);
    auto [ec, connection] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return McpError::io(ec.message());
    connections.spawn(executor, serve_connection(wait, std::move(connection), std::move(permit)));
  }
}

//! Serves the listener's connections concurrently, each under its own time limit, so
//! idle or slow ones cannot hold back the browser's redirect; ends with the first that
//! carries the state. The connections still being served are aborted then.
asio::awaitable<McpResult<BrowserCallback>> serve_until_state(tcp::acceptor& listener, std::string state,
                                                              LoopbackLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto [sender, receiver] = platform::make_oneshot<BrowserCallback>();
  auto wait = std::make_shared<CallbackWait>(std::move(state), limits, std::move(sender));
  platform::TaskGroup connections;
  auto accepting = accept_connections(listener, wait, connections);
  auto receiving = receiver.wait();
  auto outcome = co_await (std::move(accepting) || std::move(receiving));
  connections.cancel_all();
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  auto& callback = std::get<1>(outcome);
  // The sender is spent only by sending, so a value is there.
  if (!callback) co_return McpError::io("the browser's answer was lost");
  co_return std::move(*callback);
}

}  // namespace

std::string failed_page(std::optional<std::string_view> reason) {
  if (!reason) return std::string(kFailedPage);
  return fmt::format("<h2>Authorization failed</h2><p>{}</p><p>Return to Morvaine and try again.</p>",
                     html_escaped(*reason));
}

std::string browser_answer(std::string_view page) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

asio::awaitable<McpResult<BrowserCallback>> wait_for_browser(tcp::acceptor& listener, std::string state,
                                                             LoopbackLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.wait);
  auto serving = serve_until_state(listener, std::move(state), limits);
  auto expiring = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(serving) || std::move(expiring));
  if (outcome.index() == 1) co_return McpError::timeout("authorization was not completed in time");
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<void> complete_sign_in(mcp::PendingAuthorization pending, std::string server,
                                       std::string server_url, SignInServices services) {
  auto waiting = wait_for_browser(pending.listener, pending.state, services.loopback);
  auto waited = co_await std::move(waiting);
  // One browser answer per sign-in: later connections to the port are refused.
  boost::system::error_code ignored;
  pending.listener.close(ignored);
  if (!waited) {
    mcp_log().warn("mcp: `{}` sign-in did not complete: {}", server, waited.error().to_string());
    co_return;
  }
  BrowserCallback& callback = *waited;

  std::optional<McpError> failure;
  if (callback.error) {
    failure = McpError::transport("authorization denied: " + *callback.error);
  } else if (!callback.code) {
    failure = McpError::protocol("authorization response had no code");
  }
  std::optional<mcp::TokenResponse> reply;
  if (!failure) {
    // The browser's connection stays open meanwhile; the OAuth limit bounds the wait.
    auto exchanging = mcp::exchange_token(pending.metadata.token_endpoint,
                                          mcp::authorization_code_form(pending, std::move(*callback.code)),
                                          pending.client, services.oauth);
    auto exchanged = co_await std::move(exchanging);
    if (exchanged) {
      reply = std::move(*exchanged);
    } else {
      failure = std::move(exchanged.error());
    }
  }
  if (failure) {
    mcp_log().warn("mcp: `{}` sign-in did not complete: {}", server, failure->to_string());
    co_await answer_browser(callback.connection, failed_page(failure->to_string()));
    co_return;
  }

  mcp::TokenSet tokens = mcp::TokenSet::from_response(*reply, std::nullopt, pending.client,
                                                      pending.metadata.token_endpoint, pending.scopes);
  auto saving = services.sign_ins->save_sign_in(server, server_url, std::move(tokens));
  auto saved = co_await std::move(saving);
  if (!saved) {
    mcp_log().error("mcp: could not store `{}` credentials: {}", server, saved.error().to_string());
    co_await answer_browser(callback.connection, failed_page(saved.error().to_string()));
    co_return;
  }
  co_await answer_browser(callback.connection, kConnectedPage);
  mcp_log().info("mcp: `{}` signed in", server);
  auto reloading = services.reload_hub();
  co_await std::move(reloading);
}

}  // namespace morvaine::api_gateway
