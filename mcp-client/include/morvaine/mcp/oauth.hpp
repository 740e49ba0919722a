#pragma once
//! The OAuth requests of a remote MCP server's sign-in: the token endpoint (code
//! exchange and refresh), protected-resource and authorization-server discovery,
//! dynamic client registration, and the reader of the browser's loopback redirect.
//!
//! Every OAuth request goes through a fresh HTTP client and is bounded by
//! `OAuthOptions::timeout` (30 seconds) from connecting until its body has been read;
//! it carries exactly the headers it names (no default "accept"), and a reply longer
//! than `kMaxOAuthReply` is an error. Only a token request of a client that
//! authenticates with HTTP Basic carries an authorization header, and a token request
//! never follows a redirect: its form holds the code, the verifier, a refresh token or
//! a client secret.
//!
//! OAuth travels over https only: an endpoint or document URL with plain http is used
//! only when its host is this machine (`oauth_url_refusal`), so neither a code, a
//! verifier nor a secret crosses a network in the clear, and no document read in the
//! clear can point the sign-in elsewhere.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/error.hpp"
#include "morvaine/mcp/tokens.hpp"
#include "morvaine/platform/http_client.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::mcp {

struct OAuthOptions {
  //! The limit of each OAuth request, from connecting until its reply has been read.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

//! A new HTTP client for OAuth requests, bounded by `timeout`, that goes to no cloud
//! metadata or link-local address (the `service` policy of
//! morvaine/platform/address_policy.hpp). Fails only when the HTTP engine cannot start.
platform::HttpResult<platform::HttpClient> oauth_http_client(std::chrono::milliseconds timeout);

//! The longest OAuth reply that is read: metadata documents, the brokered-provider list,
//! registration and token replies.
inline constexpr std::size_t kMaxOAuthReply = 1024 * 1024;

//! Why `url` may not carry OAuth traffic, or none: it must be https, or http to a
//! loopback host (`localhost`, 127.0.0.0/8, [::1]). Any other scheme (`javascript:`,
//! `file:`, ...) and text that is not a URL are refused.
//! The URL must mean the same to the user's browser and to the HTTP client.
//! Cancellation: throws `operation_aborted` (see `platform::request_target`).
boost::asio::awaitable<std::optional<std::string>> oauth_url_refusal(std::string url);

// ---------------------------------------------------------------------------------------
// Token endpoint

//! An application/x-www-form-urlencoded body, pairs in order.
using TokenForm = std::vector<std::pair<std::string, std::string>>;

//! The form serializer of the WHATWG URL Standard: letters, digits and "*-._" stay, a
//! space becomes "+", every other byte "%XX".
std::string form_urlencode(const TokenForm& form);

//! One POST of `form` to `token_endpoint` (used exactly as given). On failure the
//! transport variant ("token endpoint: {}", "token endpoint: http {status}: {first 300
//! characters of the body}") or the protocol variant ("token response: {}").
//! Cancellation: throws `operation_aborted`; the request is stopped, though the token
//! endpoint may already have acted on it (so for the overload below).
boost::asio::awaitable<McpResult<TokenResponse>> exchange_token(std::string token_endpoint, TokenForm form,
                                                                OAuthOptions options = {});
//! The same for the token request of `client`: a client with a secret whose method is
//! "client_secret_basic" sends its id and secret in an HTTP Basic authorization header
//! (RFC 6749 section 2.3.1), and the form's "client_secret" pair is left out; any other
//! client sends the form as given.
boost::asio::awaitable<McpResult<TokenResponse>> exchange_token(std::string token_endpoint, TokenForm form,
                                                                ClientCredentials client,
                                                                OAuthOptions options = {});

//! Whether `client` authenticates at the token endpoint with HTTP Basic.
bool uses_basic_auth(const ClientCredentials& client);

//! "Basic " and the Base64 of the form-encoded client id, ":" and the form-encoded
//! secret.
std::string basic_authorization(std::string_view client_id, std::string_view client_secret);

//! The OAuth error a successful-looking reply carries: "{error}: {error_description}",
//! the error alone, or "the request was refused without a reason" for `"ok": false`.
std::optional<std::string> token_reply_error(std::string_view body);

// ---------------------------------------------------------------------------------------
// Discovery and registration

//! A protected resource's metadata (RFC 9728).
struct ProtectedResourceMetadata {
  std::optional<std::string> resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;

  friend bool operator==(const ProtectedResourceMetadata&, const ProtectedResourceMetadata&) = default;
};

//! An authorization server's metadata (RFC 8414, or an OpenID Connect discovery document).
struct AuthServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  std::vector<std::string> grant_types_supported;

  friend bool operator==(const AuthServerMetadata&, const AuthServerMetadata&) = default;
};

void read_from_json(platform::JsonValueReader& r, ProtectedResourceMetadata& out);
void read_from_json(platform::JsonValueReader& r, AuthServerMetadata& out);

//! The `resource_metadata` URL a `WWW-Authenticate` challenge names, as written.
std::optional<std::string> resource_metadata_from_challenge(std::string_view www_authenticate);

//! GET of a protected-resource metadata document. Transport variant
//! "protected-resource metadata: {}" / "... http {status}", protocol variant
//! "protected-resource metadata: {}" for a body that does not read.
//! Cancellation: throws `operation_aborted`; the request is stopped.
boost::asio::awaitable<McpResult<ProtectedResourceMetadata>> fetch_resource_metadata(std::string url,
                                                                                     OAuthOptions options = {});

//! A well-known document's candidate URL and the identifier it describes: the URL with
//! "/.well-known/{suffix}" inserted into (RFC 8414 section 3.1, RFC 9728 section 3.1)
//! or appended to.
struct WellKnownCandidate {
  std::string url;
  //! The issuer (or resource) the document at `url` must name.
  std::string identifier;
};

//! For a base with a path: the suffix inserted after the origin, appended to the base,
//! and under the origin alone; for a base without a path only the first. Empty for a
//! text without "://". The base is treated as text.
std::vector<WellKnownCandidate> well_known_candidates(std::string_view base, std::string_view suffix);
std::vector<std::string> well_known_urls(std::string_view base, std::string_view suffix);

//! The body of a dynamic client registration (RFC 7591), members in byte order.
platform::Json registration_request(const AuthServerMetadata& metadata, std::string_view redirect_uri,
                                    const std::vector<std::string>& scopes);

//! The detail of a failed OAuth reply: "{error}: {error_description}", the error alone,
//! else the trimmed body (at most 300 characters), else "no response body".
std::string oauth_error_text(std::string_view body);

//! "{status} {reason phrase}", or "{status} <unknown status code>".
std::string http_status_text(std::uint16_t status);

// ---------------------------------------------------------------------------------------
// Loopback redirect

//! The query parameters of a request target ("/callback?code=…&state=…"): names as
//! written, values with "+" as space and valid "%XX" escapes decoded (invalid UTF-8
//! replaced); a later name replaces an earlier one. Empty without a "?".
std::map<std::string, std::string> parse_callback_request(std::string_view target);

}  // namespace morvaine::mcp
