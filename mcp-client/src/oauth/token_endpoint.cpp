/*
 * Sends OAuth requests to token endpoints and checks the URLs they use. Every request passes
 * through send_oauth_request, which refuses anything that is not https, except http on a loopback
 * host. It makes this check before sending and again on the URL the response finally came from.
 * Bodies are read under a size cap and converted to UTF-8. exchange_token builds a form-encoded
 * POST, putting the client secret either in the form or in a Basic header. post_token_request then
 * turns the status, any OAuth error members and the JSON reply into an McpResult.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include <fmt/format.h>

#include "morvaine/mcp/oauth.hpp"
#include "morvaine/platform/address_policy.hpp"
#include "morvaine/platform/base64.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/url.hpp"
#include "oauth/http.hpp"

namespace morvaine::mcp {

namespace {

struct Reason {
  std::uint16_t status;
  std::string_view text;
};

// Status codes with their reason phrases, used only to make error messages readable;
// http_status_text scans the table linearly.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

//! A string member of an object, if it is one.
const std::string* string_member(const platform::Json& object, const char* name) {
  // The returned pointer points into object and is valid only while that Json lives. A missing
  // member, or one that is not a string (a number, say), gives nullptr.
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// Example: 404 gives "404 Not Found", and 499 gives "499 <unknown status code>".
std::string http_status_text(std::uint16_t status) {
  for (const auto& reason : kReasons) {
    if (reason.status == status) return fmt::format("{} {}", status, reason.text);
  }
  return fmt::format("{} <unknown status code>", status);
}

namespace detail {

// ASCII letters, digits and the characters in marks pass through. Every other byte is escaped as
// unsigned, so UTF-8 byte 0xC3 becomes "%C3". A space becomes '+' when space_as_plus is set, and
// "%20" otherwise.
void append_escaped(std::string& out, std::string_view text, std::string_view marks, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        marks.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// Empty list gives an empty string. Each scope after the first adds a space even if it is empty,
// so {"a","","b"} gives "a  b".
std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string joined;
  for (const auto& scope : scopes) {
    if (!joined.empty()) joined.push_back(' ');
    joined += scope;
  }
  return joined;
}

// Example: {"error":"invalid_grant","error_description":"expired"} gives "invalid_grant: expired".
// A non-string description is ignored, and a non-object value or a non-string error gives nothing.
std::optional<std::string> oauth_error_member(const platform::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* error = string_member(value, "error");
  if (error == nullptr) return std::nullopt;
  if (const std::string* description = string_member(value, "error_description")) {
    return fmt::format("{}: {}", *error, *description);
  }
  return *error;
}

boost::asio::awaitable<McpResult<platform::HttpResponse>> send_oauth_request(platform::HttpRequest request,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::string_view what) {
  // The URL is checked before any connection is made, so a refused URL is never contacted.
  auto checking = oauth_url_refusal(request.url);
  if (auto refused = co_await std::move(checking)) {
    co_return McpError::transport(fmt::format("{}: {}", what, *refused));
  }
  auto client = oauth_http_client(timeout);
  if (!client) co_return McpError::transport(fmt::format("{}: {}", what, client.error().chain_text()));
  // The limit also rides on the request, so it holds whatever the client's settings.
  request.total_timeout = timeout;
  request.default_accept = false;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return McpError::transport(fmt::format("{}: {}", what, response.error().chain_text()));
  // A redirect may have led somewhere plain http; what came from there is not used.
  auto rechecking = oauth_url_refusal(std::string(response->url()));
  if (auto refused = co_await std::move(rechecking)) {
    co_return McpError::transport(fmt::format("{}: redirected: {}", what, *refused));
  }
  co_return std::move(*response);
}

// Collects chunks until the end chunk. The size test is written as chunk size > limit minus body
// size: body never exceeds the limit, so the subtraction cannot wrap, and the sum of the two sizes
// is never formed.
boost::asio::awaitable<platform::HttpResult<std::string>> read_oauth_body(platform::HttpResponse& response) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) co_return chunk.error();
    if (chunk->kind == platform::BodyChunk::Kind::end) co_return body;
    if (chunk->data.size() > kMaxOAuthReply - body.size()) {
      // Dropping the rest at once: an endless reply must not cost more than the cap.
      response.cancel();
      co_return platform::HttpError(std::string(kReplyTooLarge), {}, /*timed_out=*/false);
    }
    body += chunk->data;
  }
}

boost::asio::awaitable<McpResult<std::string>> read_body_lossy(platform::HttpResponse& response,
                                                               std::string_view what) {
  auto body = co_await read_oauth_body(response);
  if (body) co_return platform::to_utf8_lossy(*body);
  // Only timeouts and oversize replies become errors. Any other read failure yields an empty body,
  // and the caller then judges the reply by its status and by parsing that empty text.
  if (body.error().timed_out || body.error().message == kReplyTooLarge) {
    co_return McpError::transport(fmt::format("{}: {}", what, body.error().chain_text()));
  }
  co_return std::string();
}

}  // namespace detail

namespace {

//! The scheme `url` starts with, in lower case; nothing when it starts with none.
std::optional<std::string> scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (const char c : url.substr(0, colon)) {
    // ORing with 0x20 folds ASCII upper case to lower case. Non-letters such as '@' (which becomes
    // '`') stay outside a–z.
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(other && !scheme.empty())) return std::nullopt;
    scheme.push_back(letter ? static_cast<char>(c | 0x20) : c);
  }
  return scheme;
}

// Accepts "localhost" in any case, any IPv4 address whose first octet is 127, and the IPv6
// loopback ::1; host names that merely resolve to loopback are not counted.
bool is_loopback_host(std::string_view host) {
  if (platform::iequals_ascii(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> oauth_url_refusal(std::string url) {
  const std::string log_url = platform::url_for_log(url);
  const std::string not_https =
      fmt::format("{} is not https (plain http is allowed only on a loopback host)", log_url);
  const auto scheme = scheme_of(url);
  if (scheme && *scheme != "http" && *scheme != "https") co_return not_https;
  // The URL goes to the user's browser (an authorization endpoint) or to the HTTP client
  // (the others), whose parsers read some URLs apart; it must mean the same to both.
  const auto browsed = platform::parse_http_url(url);
  auto reading = platform::request_target(url);
  const auto sent = co_await std::move(reading);
  if (!browsed || !sent) co_return fmt::format("{} is not a valid URL", log_url);
  if (sent->scheme == "https") co_return std::nullopt;
  // Both parses must name the same loopback host, so a URL that one parser reads as loopback and
  // the other as a remote host is refused.
  if (is_loopback_host(sent->host) && platform::iequals_ascii(browsed->host_name(), sent->host)) {
    co_return std::nullopt;
  }
  co_return not_https;
}

// Uses Basic only when there is a secret and the method is exactly client_secret_basic. Any other
// method, or none, leaves the secret in the form.
bool uses_basic_auth(const ClientCredentials& client) {
  return client.client_secret && client.token_endpoint_auth_method == "client_secret_basic";
}

// Id and secret are form-encoded before being joined, so a ':' in the id becomes "%3A" and cannot
// shift where the secret begins.
std::string basic_authorization(std::string_view client_id, std::string_view client_secret) {
  std::string credentials;
  detail::append_escaped(credentials, client_id, "*-._", /*space_as_plus=*/true);
  credentials.push_back(':');
  detail::append_escaped(credentials, client_secret, "*-._", /*space_as_plus=*/true);
  return "Basic " + platform::base64_encode(credentials);
}

// Each token client gets the total timeout and a hop check built from the service outbound policy.
platform::HttpResult<platform::HttpClient> oauth_http_client(std::chrono::milliseconds timeout) {
  platform::HttpClientOptions options;
  options.total_timeout = timeout;
  options.hop_check = platform::check_hop_addresses(platform::OutboundPolicy::service);
  return platform::HttpClient::create(options);
}

// Pairs keep their order, and duplicate keys stay. Example:
// {{"grant_type","refresh_token"},{"scope","a b"}} gives "grant_type=refresh_token&scope=a+b".
std::string form_urlencode(const TokenForm& form) {
  std::string out;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (i > 0) out.push_back('&');
    detail::append_escaped(out, form[i].first, "*-._", /*space_as_plus=*/true);
    out.push_back('=');
    detail::append_escaped(out, form[i].second, "*-._", /*space_as_plus=*/true);
  }
  return out;
}

// Catches refusals sent with a success status: an object with an OAuth error member, or one with
// "ok": false. Non-JSON bodies give nothing and are left to the caller's parse.
std::optional<std::string> token_reply_error(std::string_view body) {
  auto parsed = platform::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (auto error = detail::oauth_error_member(*parsed)) return error;
  const auto ok = parsed->find("ok");
  if (ok != parsed->end() && ok->is_boolean() && !ok->get<bool>()) return "the request was refused without a reason";
  return std::nullopt;
}

namespace {

boost::asio::awaitable<McpResult<TokenResponse>> post_token_request(std::string token_endpoint, TokenForm form,
                                                                    std::optional<std::string> authorization,
                                                                    OAuthOptions options) {
  platform::HttpRequest request("POST", std::move(token_endpoint));
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  if (authorization) request.headers.push_back({"authorization", std::move(*authorization)});
  request.body = form_urlencode(form);
  // The form carries the code, the verifier, a refresh token or a client secret: it is
  // never re-sent to wherever a redirect points.
  request.follow_redirects = false;
  auto sent = co_await detail::send_oauth_request(std::move(request), options.timeout, "token endpoint");
  if (!sent) co_return sent.error();
  auto read = co_await detail::read_body_lossy(*sent, "token endpoint");
  if (!read) co_return read.error();
  const std::string& body = *read;
  // A non-2xx status is reported with a 300-character excerpt of the body.
  if (!detail::is_success(sent->status())) {
    co_return McpError::transport(fmt::format("token endpoint: http {}: {}", http_status_text(sent->status()),
                                              platform::take_chars(body, 300)));
  }
  if (auto refused = token_reply_error(body)) co_return McpError::transport("token endpoint: " + *refused);
  auto reply = platform::read_json_text_as<TokenResponse>(body);
  // A body that is not a valid TokenResponse is a protocol error, unlike the transport errors
  // above.
  if (!reply) co_return McpError::protocol("token response: " + reply.error().to_string());
  co_return std::move(*reply);
}

}  // namespace

// Without client credentials, no Authorization header is sent and the form goes exactly as given.
boost::asio::awaitable<McpResult<TokenResponse>> exchange_token(std::string token_endpoint, TokenForm form,
                                                                OAuthOptions options) {
  auto posting = post_token_request(std::move(token_endpoint), std::move(form), std::nullopt, options);
  co_return co_await std::move(posting);
}

boost::asio::awaitable<McpResult<TokenResponse>> exchange_token(std::string token_endpoint, TokenForm form,
                                                                ClientCredentials client,
                                                                OAuthOptions options) {
  std::optional<std::string> authorization;
  if (uses_basic_auth(client)) {
    // One way of authenticating per request: the secret leaves the form.
    std::erase_if(form, [](const auto& pair) { return pair.first == "client_secret"; });
    authorization = basic_authorization(client.client_id, *client.client_secret);
  }
  auto posting = post_token_request(std::move(token_endpoint), std::move(form), std::move(authorization), options);
  co_return co_await std::move(posting);
}

}  // namespace morvaine::mcp
