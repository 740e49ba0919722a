/*
 * Implements the caller check, CORS and request logging that wrap the router, with the parsing
 * helpers they rely on. HttpService::handle calls check_caller first, which uses host_of_authority
 * and is_loopback_host to judge every Host and Origin header against the CallerPolicy. OPTIONS
 * requests get a preflight answer without reaching the router. Every other request is routed,
 * timed and logged, with target_for_log keeping query values out of the log, and is then stamped
 * with CORS headers.
 */
#include "http/service.hpp"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "morvaine/platform/log.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
using platform::iequals_ascii;

namespace {

// Sent on preflights and appended to every routed answer, so that caches keep answers apart by
// origin and by the preflight's request headers.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Only spaces and tabs are removed; other whitespace, such as CR, stays part of the entry.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty string counts as all digits, so "host:" yields "host" and "[::1]:" yields "[::1]", each
// with no port.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

//! Splits "host[:port]" / "[v6][:port]" into the host; nothing when malformed.
std::optional<std::string_view> host_of_authority(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  // A bracketed host keeps its brackets: "[::1]:8080" gives "[::1]", which is the form
  // is_loopback_host expects for IPv6.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return std::nullopt;
    return authority.substr(0, close + 1);
  }
  // The last colon splits off the port, so "localhost:3000" gives "localhost", while an
  // unbracketed IPv6 literal such as "::1" yields ":" and is not taken as loopback.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return authority;
  if (!all_digits(authority.substr(colon + 1))) return std::nullopt;
  return authority.substr(0, colon);
}

}  // namespace

// For example, "a, ,b," gives ["a", "b"]. The blank middle entry is dropped, and the trailing
// comma leaves empty text, which ends the loop.
std::vector<std::string> parse_allowed_origins(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = trim_blanks(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string literal(host.substr(1, host.size() - 2));
    std::array<unsigned char, 16> v6{};
    // inet_pton needs a NUL-terminated string, hence the copy; text that is not a valid IPv6
    // literal is not loopback.
    if (inet_pton(AF_INET6, literal.c_str(), v6.data()) != 1) return false;
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (v6 == kLoopback) return true;
    // IPv4-mapped 127.0.0.0/8.
    for (int i = 0; i < 10; ++i) {
      if (v6[i] != 0) return false;
    }
    return v6[10] == 0xff && v6[11] == 0xff && v6[12] == 127;
  }
  if (iequals_ascii(host, "localhost")) return true;
  constexpr std::string_view kSuffix = ".localhost";
  // The length must exceed the suffix's, so ".localhost" alone is refused here while
  // "app.localhost" passes.
  if (host.size() > kSuffix.size() && iequals_ascii(host.substr(host.size() - kSuffix.size()), kSuffix)) {
    return true;
  }
  const std::string literal(host);
  std::array<unsigned char, 4> v4{};
  if (inet_pton(AF_INET, literal.c_str(), v4.data()) == 1) return v4[0] == 127;
  return false;
}

bool is_loopback_host_header(std::string_view value) {
  const auto host = host_of_authority(value);
  return host && is_loopback_host(*host);
}

// A port of 0 matches no origin, so every Origin must then be listed.
bool is_own_origin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (port == 0 || !origin.starts_with(kScheme)) return false;
  const auto authority = origin.substr(kScheme.size());
  if (authority.find_first_of("/@?#") != std::string_view::npos) return false;
  const auto host = host_of_authority(authority);
  if (!host || !is_loopback_host(*host)) return false;
  const auto rest = authority.substr(host->size());
  return rest.empty() ? port == 80 : rest == ":" + std::to_string(port);
}

std::optional<HttpResponse> check_caller(const HttpRequest& request, const CallerPolicy& policy) {
  if (policy.require_loopback_host) {
    // Every Host header is checked, so a second, non-loopback Host refuses the request even when
    // the first passes.
    for (const auto host : request.headers.find_all("host")) {
      if (!is_loopback_host_header(host)) return HttpResponse::text(403, "forbidden: host not allowed");
    }
  }
  // A request without Origin passes; each Origin present must be the daemon's own or listed.
  for (const auto origin : request.headers.find_all("origin")) {
    if (is_own_origin(origin, request.local_port)) continue;
    bool listed = false;
    for (const auto& allowed : policy.allowed_origins) {
      // Byte-for-byte comparison: no case folding and no trailing-slash normalisation.
      if (allowed == origin) listed = true;
    }
    if (!listed) return HttpResponse::text(403, "forbidden: origin not allowed");
  }
  return std::nullopt;
}

std::string target_for_log(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  auto query = target.substr(question + 1);
  bool first = true;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs from "&&" or a trailing '&' are skipped, so no doubled separators appear.
    if (pair.empty()) continue;
    if (!first) out.push_back('&');
    first = false;
    out.append(pair.substr(0, pair.find('=')));
  }
  return out;
}

HttpService::HttpService(Router router, CallerPolicy policy)
    : router_(std::move(router)), policy_(std::move(policy)) {}

asio::awaitable<HttpResponse> HttpService::handle(const HttpRequest& request, BodySource& body) const {
  // A refused caller gets its 403 before any logging and without the CORS headers added below.
  if (auto refusal = check_caller(request, policy_)) co_return std::move(*refusal);

  // Every OPTIONS request is answered here, whatever its target, and never reaches the router.
  if (request.method == "OPTIONS") {
    auto preflight = HttpResponse::empty(200);
    preflight.headers.add("access-control-allow-origin", "*");
    preflight.headers.add("access-control-allow-methods", "*");
    preflight.headers.add("access-control-allow-headers", "*");
    preflight.headers.add("vary", std::string(kVary));
    co_return preflight;
  }

  // Loggers live as long as the process; looking one up takes the registry's lock.
  static spdlog::logger& log = platform::log::get("morvaine_orchestratord::http");
  // Any version other than 10 is logged as HTTP/1.1.
  const std::string_view version = request.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  const auto started = std::chrono::steady_clock::now();
  // Query values stay out of the log: the proxied URL, with its own query, is one.
  const bool tracing = log.should_log(spdlog::level::debug);
  // The sanitised target is built only when debug lines will be written; the error path below
  // builds it on demand.
  std::string uri = tracing ? target_for_log(request.target) : std::string();
  log.debug("request{{method={} uri={} version={}}}: started processing request", request.method, uri, version);

  HttpResponse response;
  try {
    response = co_await router_.handle(request, body);
  } catch (const boost::system::system_error& e) {
    // Cancellation is rethrown so that it reaches the connection task instead of being reported as
    // a handler failure.
    if (e.code() == asio::error::operation_aborted) throw;
    response = HttpResponse::text(500, e.what());
  } catch (const std::exception& e) {
    response = HttpResponse::text(500, e.what());
  }

  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log.debug("request{{method={} uri={} version={}}}: finished processing request latency={} ms status={}",
            request.method, uri, version, latency, response.status);
  if (response.status >= 500) {
    if (!tracing) uri = target_for_log(request.target);
    log.error("request{{method={} uri={} version={}}}: response failed classification=Status code: {} latency={} ms",
              request.method, uri, version, response.status, latency);
  }

  // set replaces any allow-origin or expose-headers a route put, while vary is appended next to a
  // route's own.
  response.headers.set("access-control-allow-origin", "*");
  response.headers.set("access-control-expose-headers", "*");
  response.headers.add("vary", std::string(kVary));
  co_return response;
}

}  // namespace morvaine::api_gateway
