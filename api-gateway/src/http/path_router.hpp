#pragma once
//! Path matching for the route table: paths made of static segments and `:name`
//! parameters, each with its handlers per method.
//!
//! Matching: a path is split at "/" and matched segment by segment against the
//! registered patterns, static segments before parameters (with backtracking, so the
//! most specific pattern wins whatever the registration order). A parameter matches one
//! whole, non-empty segment; its text is handed to the handler percent-decoded.
//!
//! Built once, then shared read-only by every connection: no locks, no mutable state.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace morvaine::api_gateway {

//! Why a body could not be buffered.
enum class BodyFault {
  none,
  too_large,   //!< longer than the limit the reader asked for
  unreadable,  //!< the connection failed or the framing is broken
};

struct BodyOutcome {
  BodyFault fault = BodyFault::none;
  std::string bytes;   //!< the whole body when `fault` is none
  std::string error;   //!< the transport's error text for `unreadable`
};

//! Where a request's body comes from: the connection, or a fixed text in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  //! Reads the whole body, refusing it once it passes `limit` bytes. Called at most
  //! once per request; a body nobody reads is discarded by the server.
  virtual boost::asio::awaitable<BodyOutcome> read(std::size_t limit) = 0;
  //! Completes once the client has gone away (closed or reset its connection). Only
  //! watched after the whole body was read; before that, and for a source without a
  //! connection, it never completes. On cancellation: throws `operation_aborted`.
  virtual boost::asio::awaitable<void> closed();
};

//! A body given whole, for tests and for requests that carry none.
class FixedBody final : public BodySource {
 public:
  explicit FixedBody(std::string bytes = {}) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<BodyOutcome> read(std::size_t limit) override;

 private:
  std::string bytes_;
};

//! What a handler is given: the request, the path parameters of its route and, on
//! demand, the body.
class RequestContext {
 public:
  RequestContext(const HttpRequest& request, BodySource& body) : request_(request), body_(body) {}

  const HttpRequest& request() const { return request_; }
  //! The path of the target, still percent-encoded, without the query.
  std::string_view path() const { return path_; }
  //! The query of the target without the "?", still percent-encoded; empty when none.
  std::string_view query() const { return query_; }

  //! A path parameter of the route, percent-decoded (the bytes as decoded, which may
  //! not be valid UTF-8); nothing when the route has no parameter of that name.
  std::optional<std::string_view> param(std::string_view name) const;

  boost::asio::awaitable<BodyOutcome> read_body(std::size_t limit) { return body_.read(limit); }
  //! Completes when the client goes away before the answer is written, for work that is
  //! pointless once nobody waits for it: race it with the work (`work || closed`). See
  //! `BodySource::closed`.
  boost::asio::awaitable<void> client_closed() { return body_.closed(); }

  //! Whether the request asks to become a WebSocket (a GET with "upgrade: websocket").
  bool is_websocket_upgrade() const;

 private:
  friend class Router;
  const HttpRequest& request_;
  BodySource& body_;
  std::string path_;
  std::string query_;
  std::vector<std::pair<std::string, std::string>> params_;
};

using Handler = std::function<boost::asio::awaitable<HttpResponse>(RequestContext&)>;

class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  //! Adds `handler` for `method` on `pattern` ("/v1/orchestrator/sessions/:id"). A
  //! pattern registered before gains the method; its methods are listed in the order
  //! they were added. A GET handler also answers HEAD.
  Router& route(std::string_view pattern, std::string_view method, Handler handler);
  Router& get(std::string_view pattern, Handler handler) { return route(pattern, "GET", std::move(handler)); }
  Router& post(std::string_view pattern, Handler handler) { return route(pattern, "POST", std::move(handler)); }
  Router& put(std::string_view pattern, Handler handler) { return route(pattern, "PUT", std::move(handler)); }

  //! Finds the route and runs its handler. A path that matches no route is 404 with an
  //! empty body; a path whose route lacks the method is 405 with an empty body and an
  //! "allow" header listing the route's methods ("GET,HEAD,PUT"). HEAD runs the GET
  //! handler; the server drops the body.
  boost::asio::awaitable<HttpResponse> handle(const HttpRequest& request, BodySource& body) const;

 private:
  struct Node;
  struct Route;
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
};

//! The path part of a request target (origin form "/a?b", or absolute form
//! "http://host/a?b"), still percent-encoded, and its query; nothing for a target
//! that names no path ("*", or malformed).
std::optional<std::pair<std::string, std::string>> split_target(std::string_view target);

}  // namespace morvaine::api_gateway
