#pragma once
//! The layers every request passes through before and after its route, outermost
//! first:
//!
//! 1. Caller check. The daemon runs shell commands for whoever can reach it and has no
//!    login, so a web page in the user's browser must not be able to talk to it. When
//!    it listens on loopback, a request whose Host is not a loopback name or address is
//!    refused (a page that rebinds its own DNS name to 127.0.0.1 still sends its own
//!    name); and any request carrying an Origin is refused unless that origin is the
//!    daemon's own (http, a loopback name or address, the port the request came in on)
//!    or is listed exactly in MORVAINE_ALLOWED_ORIGINS. A page served from another port
//!    of this machine (a dev server, a local web app, a site the preview pane went on
//!    to) is no caller: any local page could otherwise run commands. The IDE's own
//!    client sends no Origin and passes. WebSocket upgrades are ordinary GET requests
//!    here and pass the same check.
//! 2. CORS: every OPTIONS request is a preflight answered at once; every other answer
//!    gets the allow-origin, expose-headers and vary headers.
//! 3. Request logging: a debug line when a request starts and when it finishes, and an
//!    error line "response failed" for every answer of status 500 or above.
//! 4. The router.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/path_router.hpp"

namespace morvaine::api_gateway {

struct CallerPolicy {
  //! Refuse requests whose Host is not on loopback (set when listening on loopback).
  bool require_loopback_host = true;
  //! Origins accepted besides the daemon's own, compared exactly.
  std::vector<std::string> allowed_origins;
};

//! The comma-separated list of MORVAINE_ALLOWED_ORIGINS; blanks around entries and
//! empty entries are dropped.
std::vector<std::string> parse_allowed_origins(std::string_view text);

//! Whether a host name or address literal names this machine's loopback: "localhost"
//! and names under ".localhost" (any case), 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
//! An IPv6 literal may be given in brackets.
bool is_loopback_host(std::string_view host);
//! The Host header form: a host, optionally followed by ":" and a port.
bool is_loopback_host_header(std::string_view value);
//! Whether an Origin header ("scheme://host[:port]") is the daemon's own when it
//! listens on `port`: the scheme http, a loopback host and that port (80 when the
//! origin names none).
bool is_own_origin(std::string_view origin, std::uint16_t port);

//! A request target as the request log writes it: the path, and the query's keys
//! without their values ("/v1/browser/proxy?url").
std::string target_for_log(std::string_view target);

//! The 403 answer for a caller the policy refuses; nothing when the caller may pass.
std::optional<HttpResponse> check_caller(const HttpRequest& request, const CallerPolicy& policy);

//! The router wrapped in its layers. Built once; shared read-only by all connections.
class HttpService {
 public:
  HttpService(Router router, CallerPolicy policy);

  //! Answers one request. Exceptions of a handler become a 500 answer with the
  //! exception's text; cancellation is passed on.
  boost::asio::awaitable<HttpResponse> handle(const HttpRequest& request, BodySource& body) const;

  const CallerPolicy& policy() const { return policy_; }

 private:
  Router router_;
  CallerPolicy policy_;
};

}  // namespace morvaine::api_gateway
