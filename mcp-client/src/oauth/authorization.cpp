/*
 * Prepares an OAuth sign-in for an MCP server up to the point where the user's browser is sent to
 * the authorization endpoint. begin_authorization discovers the protected-resource metadata, then
 * the authorization server's metadata, and checks the resource and the issuer against the URLs
 * they were fetched for. It binds a loopback listener for the redirect and picks a client: the
 * configured one, a brokered provider from a remote service, or one registered dynamically;
 * failing all three, it returns a manual-client error. It then builds a PKCE pair, a state and the
 * authorization URL, and returns them with the listener in a PendingAuthorization, from which
 * authorization_code_form later builds the token request.
 */
#include "morvaine/mcp/authorization.hpp"

#include <cstdlib>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "morvaine/platform/base64.hpp"
#include "morvaine/platform/crypto.hpp"
#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/url.hpp"
#include "oauth/http.hpp"

namespace morvaine::mcp {

using detail::contains;
using detail::trim_trailing_slashes;
using platform::JsonFieldRule;
using platform::JsonValueReader;
using platform::json_member;
using platform::json_record;
using tcp = boost::asio::ip::tcp;

namespace {

//! The base of the brokered-provider service when `MORVAINE_API_URL` is not set.
constexpr std::string_view kDefaultApiBase = "https://api.morvaine.dev";

// Reads a provider from the broker's JSON by member name rather than position. scopes takes a
// default when absent, and client_secret and resource may be missing.
constexpr auto kBrokeredProvider = json_record<BrokeredProvider>(
    "BrokeredProvider",
    {
        json_member<&BrokeredProvider::issuer>("issuer"),
        json_member<&BrokeredProvider::client_id>("client_id"),
        json_member<&BrokeredProvider::redirect_uri>("redirect_uri"),
        json_member<&BrokeredProvider::token_endpoint>("token_endpoint"),
        json_member<&BrokeredProvider::scopes>("scopes", JsonFieldRule::Defaulted),
        json_member<&BrokeredProvider::client_secret>("client_secret", JsonFieldRule::Optional),
        json_member<&BrokeredProvider::resource>("resource", JsonFieldRule::Optional),
    },
    /*positional=*/false);

// Reads a dynamic-registration reply, in which only client_id is required.
constexpr auto kRegistrationResponse = json_record<RegistrationResponse>(
    "RegistrationResponse",
    {
        json_member<&RegistrationResponse::client_id>("client_id"),
        json_member<&RegistrationResponse::client_secret>("client_secret", JsonFieldRule::Optional),
        json_member<&RegistrationResponse::token_endpoint_auth_method>("token_endpoint_auth_method",
                                                                       JsonFieldRule::Optional),
    },
    /*positional=*/false);

//! Two URLs are the same when they are equal byte for byte after every trailing "/".
bool same_url(std::string_view a, std::string_view b) { return trim_trailing_slashes(a) == trim_trailing_slashes(b); }

// Base64url without padding: every trailing '=' is removed, and '+' and '/' become '-' and '_'.
std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out = platform::base64_encode(std::string_view(reinterpret_cast<const char*>(data), size));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string uuid_simple() {
  std::string text = platform::to_string(platform::new_uuid_v4());
  // Leaves the UUID's 32 hex digits without dashes.
  std::erase(text, '-');
  return text;
}

//! The metadata found at the protected resource, if any. Failures are not reported: the
//! sign-in goes on without it.
boost::asio::awaitable<std::optional<ProtectedResourceMetadata>> discover_resource_metadata(
    const std::string& server_url, const std::optional<std::string>& www_authenticate, const OAuthOptions& options) {
  std::optional<std::string> named;
  // A metadata URL named in the WWW-Authenticate challenge is the only candidate when present;
  // otherwise the well-known URLs derived from the server URL are tried in order.
  if (www_authenticate) named = resource_metadata_from_challenge(*www_authenticate);
  std::vector<std::string> candidates =
      named ? std::vector<std::string>{*named} : well_known_urls(server_url, "oauth-protected-resource");
  for (auto& url : candidates) {
    auto fetched = co_await fetch_resource_metadata(std::move(url), options);
    // The first fetch that succeeds wins; a failure just moves on to the next candidate.
    if (fetched) co_return std::move(*fetched);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<McpResult<AuthServerMetadata>> discover_auth_server(const std::string& base,
                                                                           const OAuthOptions& options) {
  auto candidates = well_known_candidates(base, "oauth-authorization-server");
  // Authorization-server candidates are tried before OpenID-configuration ones.
  for (auto& candidate : well_known_candidates(base, "openid-configuration")) candidates.push_back(std::move(candidate));

  // Holds the reason the latest candidate failed, which is reported only if every candidate fails.
  std::string last_error = "no candidate urls";
  for (const auto& candidate : candidates) {
    // Each candidate URL goes through oauth_url_refusal before any request is sent; a refused one
    // is skipped.
    auto checking = oauth_url_refusal(candidate.url);
    if (auto refused = co_await std::move(checking)) {
      last_error = std::move(*refused);
      continue;
    }
    platform::HttpRequest request(candidate.url);
    auto sent = co_await detail::send_oauth_request(std::move(request), options.timeout, candidate.url);
    if (!sent) {
      last_error = sent.error().text();
      continue;
    }
    if (!detail::is_success(sent->status())) {
      last_error = fmt::format("{}: http {}", candidate.url, http_status_text(sent->status()));
      continue;
    }
    auto body = co_await detail::read_oauth_body(*sent);
    if (!body) {
      last_error = fmt::format("{}: {}", candidate.url, body.error().chain_text());
      continue;
    }
    auto metadata = platform::read_json_text_as<AuthServerMetadata>(*body);
    if (!metadata) {
      last_error = fmt::format("{}: {}", candidate.url, metadata.error().to_string());
      continue;
    }
    // A document that names another issuer may come from anyone able to serve a file at
    // that path; its endpoints are not to be trusted with the user's sign-in.
    if (!same_url(metadata->issuer, candidate.identifier)) {
      // Unlike a failed fetch, an issuer mismatch ends the search at once instead of moving to the
      // next candidate.
      co_return McpError::transport(fmt::format("authorization-server metadata: {}: issuer {} does not match {}",
                                                candidate.url, metadata->issuer, candidate.identifier));
    }
    // The user's browser is sent to the one, the code and the verifier to the other.
    const std::pair<std::string_view, std::string_view> endpoints[] = {
        {"authorization_endpoint", metadata->authorization_endpoint}, {"token_endpoint", metadata->token_endpoint}};
    // A refused endpoint also ends the search, even though the document's issuer matched.
    for (const auto& endpoint : endpoints) {
      auto checking_endpoint = oauth_url_refusal(std::string(endpoint.second));
      if (auto refused = co_await std::move(checking_endpoint)) {
        co_return McpError::transport(
            fmt::format("authorization-server metadata: {}: {} {}", candidate.url, endpoint.first, *refused));
      }
    }
    co_return std::move(*metadata);
  }
  co_return McpError::transport("authorization-server metadata: " + last_error);
}

//! What the server's metadata alone says of how a client with a secret authenticates at
//! its token endpoint: HTTP Basic when it offers that and not the form; nothing
//! otherwise, and the secret goes in the form.
std::optional<std::string> auth_method_from_metadata(const AuthServerMetadata& metadata) {
  const auto& methods = metadata.token_endpoint_auth_methods_supported;
  // For example, [client_secret_basic] gives basic, while [client_secret_basic,
  // client_secret_post] or an empty list gives none.
  if (contains(methods, "client_secret_basic") && !contains(methods, "client_secret_post")) {
    return "client_secret_basic";
  }
  return std::nullopt;
}

boost::system::error_code bind_loopback(tcp::acceptor& listener, std::uint16_t port) {
  boost::system::error_code ec;
  // Closes any earlier socket so that the same acceptor can be bound again on another port.
  if (listener.is_open()) listener.close(ec);
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  listener.open(endpoint.protocol(), ec);
  // The fixed port must be usable again right after a sign-in, while the connection
  // that carried the browser's redirect sits in TIME-WAIT: a client registered by hand
  // for it would otherwise fail with a redirect mismatch. A port that another listener
  // holds stays refused.
  if (!ec) listener.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(boost::asio::socket_base::max_listen_connections, ec);
  // Each step runs only while ec is clear, so the first error is the one returned, and the socket
  // is closed on any failure.
  if (ec) {
    boost::system::error_code ignored;
    listener.close(ignored);
  }
  return ec;
}

//! The provider the brokered-provider service holds for this authorization server and
//! resource; none on any failure.
boost::asio::awaitable<std::optional<BrokeredProvider>> find_brokered_provider(
    const AuthServerMetadata& metadata, const std::optional<ProtectedResourceMetadata>& resource_metadata,
    const OAuthOptions& options) {
  const std::string base = oauth_api_base();
  // An empty base turns brokering off without a request.
  if (base.empty()) co_return std::nullopt;
  platform::HttpRequest request(base + "/v1/mcp/oauth/providers");
  auto sent = co_await detail::send_oauth_request(std::move(request), options.timeout, "brokered providers");
  // Any failure to send, a non-success status or an unreadable body means no brokered provider,
  // not an error.
  if (!sent || !detail::is_success(sent->status())) co_return std::nullopt;
  auto body = co_await detail::read_oauth_body(*sent);
  if (!body) co_return std::nullopt;
  auto providers = platform::read_json_text_as<std::vector<BrokeredProvider>>(*body);
  if (!providers) co_return std::nullopt;

  const std::optional<std::string> resource = resource_metadata ? resource_metadata->resource : std::nullopt;
  // A provider that names this exact resource is preferred. Otherwise the first provider for the
  // issuer that names no resource is used; a provider for the issuer with a different resource is
  // never chosen.
  if (resource) {
    for (auto& provider : *providers) {
      if (same_url(provider.issuer, metadata.issuer) && provider.resource && same_url(*provider.resource, *resource)) {
        co_return std::move(provider);
      }
    }
  }
  for (auto& provider : *providers) {
    if (same_url(provider.issuer, metadata.issuer) && !provider.resource) co_return std::move(provider);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<McpResult<ClientCredentials>> register_client(const AuthServerMetadata& metadata,
                                                                     const std::string& redirect_uri,
                                                                     const std::vector<std::string>& scopes,
                                                                     const OAuthOptions& options) {
  // Called only when the metadata has a registration endpoint, which is dereferenced here.
  platform::HttpRequest request("POST", *metadata.registration_endpoint);
  request.headers.push_back({"content-type", "application/json"});
  request.body = platform::to_compact(registration_request(metadata, redirect_uri, scopes));
  auto sent = co_await detail::send_oauth_request(std::move(request), options.timeout, "client registration");
  if (!sent) co_return sent.error();
  // The body is read even for an error status, so that its OAuth error text can go into the
  // message.
  auto read = co_await detail::read_body_lossy(*sent, "client registration");
  if (!read) co_return read.error();
  const std::string& body = *read;
  if (!detail::is_success(sent->status())) {
    co_return McpError::transport(
        fmt::format("client registration: http {}: {}", http_status_text(sent->status()), oauth_error_text(body)));
  }
  auto reply = platform::read_json_text_as<RegistrationResponse>(body);
  if (!reply) co_return McpError::protocol("client registration: " + reply.error().to_string());
  co_return ClientCredentials{std::move(reply->client_id), std::move(reply->client_secret),
                              std::move(reply->token_endpoint_auth_method)};
}

}  // namespace

// Hooks the two records above into the JSON reader used by read_json_text_as.
void read_from_json(JsonValueReader& r, BrokeredProvider& out) { kBrokeredProvider.read(r, out); }
void read_from_json(JsonValueReader& r, RegistrationResponse& out) { kRegistrationResponse.read(r, out); }

TokenForm authorization_code_form(const PendingAuthorization& pending, std::string code) {
  TokenForm form = {{"grant_type", "authorization_code"},
                    {"code", std::move(code)},
                    {"redirect_uri", pending.redirect_uri},
                    {"client_id", pending.client.client_id},
                    {"code_verifier", pending.code_verifier}};
  // The secret is added whenever the client holds one, and resource only when it is not empty.
  if (pending.client.client_secret) form.emplace_back("client_secret", *pending.client.client_secret);
  if (!pending.resource.empty()) form.emplace_back("resource", pending.resource);
  return form;
}

std::string oauth_api_base() {
  const char* value = std::getenv("MORVAINE_API_URL");
  // An unset variable, or a value that is not valid UTF-8, falls back to the default base;
  // trailing slashes are removed either way.
  const std::string_view base =
      value != nullptr && platform::is_valid_utf8(value) ? std::string_view(value) : kDefaultApiBase;
  return std::string(trim_trailing_slashes(base));
}

PkcePair new_pkce_pair() {
  // Two UUIDs give 64 hex characters, and 64 bytes encode to 86 base64url characters once the
  // padding is gone.
  const std::string seed = uuid_simple() + uuid_simple();
  PkcePair pair;
  pair.verifier = base64url(reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  const auto digest = platform::sha256(pair.verifier);
  // The challenge is the base64url SHA-256 of the verifier's text, 43 characters long, which is
  // the S256 method.
  pair.challenge = base64url(digest.data(), digest.size());
  return pair;
}

std::string brokered_state(std::uint16_t port) {
  // Port 53124 gives "53124~" followed by a fresh UUID, so the state carries the local port.
  return fmt::format("{}~{}", port, platform::to_string(platform::new_uuid_v4()));
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only the unreserved marks -._~ are named as kept, and a space is escaped rather than turned
  // into '+'.
  detail::append_escaped(out, text, "-._~", /*space_as_plus=*/false);
  return out;
}

bool resource_matches_server(std::string_view resource, std::string_view server_url) {
  const auto r = platform::parse_http_url(resource);
  const auto s = platform::parse_http_url(server_url);
  // URLs that do not parse fall back to a comparison that ignores trailing slashes.
  if (!r || !s) return same_url(resource, server_url);
  // The parser gives scheme and host in lower case and drops a default port.
  if (r->scheme != s->scheme || r->host != s->host || r->port != s->port) return false;
  auto with_slash = [](const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& segment : segments) out += "/" + segment;
    if (out.empty() || out.back() != '/') out.push_back('/');
    return out;
  };
  // The resource path must be a whole-segment prefix of the server path. A resource at /mcp gives
  // "/mcp/", which matches server /mcp/v1 ("/mcp/v1/") but not /mcpx ("/mcpx/"); a root resource
  // gives "/", which matches every path.
  return with_slash(s->path).starts_with(with_slash(r->path));
}

boost::asio::awaitable<McpResult<PendingAuthorization>> begin_authorization(
    std::optional<ClientCredentials> static_client, std::string server_url, std::vector<std::string> scopes,
    std::optional<std::string> www_authenticate, AuthorizationOptions options) {
  const auto resource_metadata = co_await discover_resource_metadata(server_url, www_authenticate, options.http);
  // A resource that does not cover the server URL ends the sign-in; metadata without a resource
  // field is accepted.
  if (resource_metadata && resource_metadata->resource &&
      !resource_matches_server(*resource_metadata->resource, server_url)) {
    co_return McpError::transport(fmt::format("protected-resource metadata: resource {} does not match {}",
                                              platform::url_for_log(*resource_metadata->resource),
                                              platform::url_for_log(server_url)));
  }

  // Only the first listed authorization server is used; without one, the MCP server's own URL is
  // the base.
  const std::string base = resource_metadata && !resource_metadata->authorization_servers.empty()
                               ? resource_metadata->authorization_servers.front()
                               : server_url;
  auto found = co_await discover_auth_server(base, options.http);
  if (!found) co_return found.error();
  AuthServerMetadata metadata = std::move(*found);
  // An empty list of challenge methods is accepted; a non-empty list must include S256.
  if (!metadata.code_challenge_methods_supported.empty() &&
      !contains(metadata.code_challenge_methods_supported, "S256")) {
    co_return McpError::protocol(
        fmt::format("authorization server {} does not offer PKCE with S256", metadata.issuer));
  }

  const bool scopes_configured = !scopes.empty();
  // Configured scopes win. Otherwise the resource's supported scopes are used, then the
  // authorization server's.
  if (!scopes_configured) {
    if (resource_metadata && !resource_metadata->scopes_supported.empty()) {
      scopes = resource_metadata->scopes_supported;
    } else {
      scopes = metadata.scopes_supported;
    }
  }

  auto executor = co_await boost::asio::this_coro::executor;
  tcp::acceptor listener(executor);
  // The configured port is tried first; if it cannot be bound, port 0 lets the system pick a free
  // one.
  if (bind_loopback(listener, options.loopback_port)) {
    if (const auto ec = bind_loopback(listener, 0)) {
      co_return McpError::io("cannot bind loopback listener: " + ec.message());
    }
  }
  boost::system::error_code ec;
  const std::uint16_t port = listener.local_endpoint(ec).port();
  // If the bound port cannot be read, port 0 is written into the redirect URI.
  const std::string loopback_redirect_uri = fmt::format("http://127.0.0.1:{}/callback", ec ? 0 : port);
  std::string redirect_uri = loopback_redirect_uri;
  std::string state = platform::to_string(platform::new_uuid_v4());

  std::optional<ClientCredentials> client;
  bool brokered = false;
  // A static client with an empty client_id counts as none.
  if (static_client && !static_client->client_id.empty()) client = std::move(*static_client);
  if (!client) {
    auto provider = co_await find_brokered_provider(metadata, resource_metadata, options.http);
    if (provider) {
      brokered = true;
      client = ClientCredentials{provider->client_id, provider->client_secret};
      // A brokered client uses the provider's token endpoint in place of the discovered one.
      metadata.token_endpoint = provider->token_endpoint;
      if (!scopes_configured && !provider->scopes.empty()) scopes = provider->scopes;
      // Only a brokered client without a secret uses the provider's redirect URI and a state that
      // carries the local port; one with a secret keeps the loopback redirect.
      if (!provider->client_secret) {
        redirect_uri = provider->redirect_uri;
        state = brokered_state(ec ? 0 : port);
      }
    }
  }
  if (!client) {
    std::string detail = "This provider does not offer automatic app registration.";
    if (metadata.registration_endpoint) {
      // No broker was found at this point, so the redirect registered here is still the loopback
      // one.
      auto registered = co_await register_client(metadata, redirect_uri, scopes, options.http);
      if (registered) {
        client = std::move(*registered);
      } else {
        detail = registered.error().to_string();
      }
    }
    if (!client) {
      // The listener is closed before the manual-client error, which carries the loopback redirect
      // URI to register by hand.
      listener.close(ec);
      co_return McpError::manual_client_required({metadata.issuer, loopback_redirect_uri, scopes, std::move(detail)});
    }
  }

  // A brokered client's token endpoint is the provider's, which the metadata does not
  // describe; it sends its secret in the form.
  if (!brokered && !client->token_endpoint_auth_method) {
    // Filled only when the client names no method itself, so a method from a registration reply is
    // kept.
    client->token_endpoint_auth_method = auth_method_from_metadata(metadata);
  }

  const auto pkce = new_pkce_pair();
  // The resource parameter is the metadata's resource when it has one, else the server URL.
  const std::string resource =
      resource_metadata && resource_metadata->resource ? *resource_metadata->resource : server_url;
  const std::string& endpoint = metadata.authorization_endpoint;
  // An endpoint that has a query already keeps it; ours is appended to it.
  const std::string_view separator =
      endpoint.find('?') == std::string::npos ? "?" : (endpoint.ends_with('?') || endpoint.ends_with('&') ? "" : "&");
  // Every value is percent-encoded, and code_challenge_method is always S256.
  std::string url = fmt::format(
      "{}{}response_type=code&client_id={}&redirect_uri={}&state={}&code_challenge={}&code_challenge_method=S256",
      endpoint, separator, percent_encode(client->client_id), percent_encode(redirect_uri), percent_encode(state),
      percent_encode(pkce.challenge));
  // The scopes go into one parameter, joined by detail::join_scopes, and only when there are any.
  if (!scopes.empty()) url += "&scope=" + percent_encode(detail::join_scopes(scopes));
  url += "&resource=" + percent_encode(resource);

  // The listener moves into the result, so it stays open for the browser's redirect after this
  // returns.
  co_return PendingAuthorization{std::move(listener),   std::move(url),          pkce.verifier,
                                 std::move(state),      std::move(*client),      std::move(metadata),
                                 std::move(scopes),     std::move(redirect_uri), resource};
}

}  // namespace morvaine::mcp
