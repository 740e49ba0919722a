#pragma once
//! Starting the browser sign-in of a remote MCP server: discovery of its authorization
//! server, an OAuth client (fixed, brokered, or registered on the spot), a loopback
//! listener for the browser's redirect, PKCE (always S256) and the authorization URL.
//! Nothing here opens a browser or waits for the redirect.
//!
//! Discovery checks what it is told: protected-resource metadata must describe the
//! server's URL (RFC 9728 section 3.3), an authorization server's metadata must name
//! the issuer it was looked up for (RFC 8414 section 3.3), and a server that lists its
//! PKCE methods must list S256.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "morvaine/mcp/error.hpp"
#include "morvaine/mcp/oauth.hpp"
#include "morvaine/mcp/tokens.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::mcp {

//! An OAuth client that the brokered-provider service holds for an authorization server.
struct BrokeredProvider {
  std::string issuer;
  std::string client_id;
  std::string redirect_uri;
  std::string token_endpoint;
  std::vector<std::string> scopes;
  std::optional<std::string> client_secret;
  std::optional<std::string> resource;

  friend bool operator==(const BrokeredProvider&, const BrokeredProvider&) = default;
};

//! The reply of a dynamic client registration.
struct RegistrationResponse {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> token_endpoint_auth_method;
};

void read_from_json(platform::JsonValueReader& r, BrokeredProvider& out);
void read_from_json(platform::JsonValueReader& r, RegistrationResponse& out);

//! A sign-in that waits for the browser. Owned by the completion, which accepts the
//! redirect on `listener`, checks `state` and exchanges the code with `code_verifier`,
//! `redirect_uri`, `client` and `resource` at `metadata.token_endpoint`.
struct PendingAuthorization {
  //! Bound on 127.0.0.1; dropping the record closes it.
  boost::asio::ip::tcp::acceptor listener;
  std::string authorize_url;
  std::string code_verifier;  //!< 86 characters
  std::string state;
  ClientCredentials client;
  //! Its `token_endpoint` is the one to use (a brokered provider's where one was chosen).
  AuthServerMetadata metadata;
  //! Empty: no scope was requested.
  std::vector<std::string> scopes;
  std::string redirect_uri;
  std::string resource;
};

//! The authorization-code grant of `pending` for `code`: grant type, code, redirect
//! URI, client id and verifier, then the client secret and the resource when there
//! are. Sent with `exchange_token` for `pending.client`, which moves the secret into
//! HTTP Basic for a client that authenticates so.
TokenForm authorization_code_form(const PendingAuthorization& pending, std::string code);

struct AuthorizationOptions {
  OAuthOptions http;
  //! The loopback port tried first; when it is taken the system picks one.
  std::uint16_t loopback_port = 33418;
};

//! Starts a sign-in of the server at `server_url` (used unchanged). `static_client` is
//! used when its `client_id` is not empty; `scopes` may be empty; `www_authenticate` is
//! the challenge of the caller's probe, if any. The listener lives on the caller's
//! executor.
//!
//! The client's `token_endpoint_auth_method` is its registration's word, or, for a
//! fixed or registered client without one, "client_secret_basic" when the metadata
//! offers that and not "client_secret_post".
//!
//! Errors: transport "authorization-server metadata: {}" (none found, one that names
//! another issuer, or one whose authorization or token endpoint is refused by
//! `oauth_url_refusal`) and "protected-resource metadata: {}" (a document for another
//! resource); protocol for an authorization server without S256; io "cannot bind
//! loopback listener: {}"; manual-client-required when no client can be had.
//! Cancellation: throws `operation_aborted`; the request under way is stopped and the
//! loopback listener closed. A client registered before that stays registered.
boost::asio::awaitable<McpResult<PendingAuthorization>> begin_authorization(
    std::optional<ClientCredentials> static_client, std::string server_url, std::vector<std::string> scopes,
    std::optional<std::string> www_authenticate, AuthorizationOptions options = {});

//! `MORVAINE_API_URL` when set and valid UTF-8, else the built-in service base; every
//! trailing "/" removed. Empty turns the brokered lookup off.
std::string oauth_api_base();

struct PkcePair {
  std::string verifier;   //!< 86 characters
  std::string challenge;  //!< 43 characters: Base64url(SHA-256(verifier))
};
PkcePair new_pkce_pair();

//! "{port}~{random UUID}": the state of a brokered client without a secret.
std::string brokered_state(std::uint16_t port);

//! Every byte other than ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string percent_encode(std::string_view text);

//! Whether protected-resource metadata naming `resource` may describe the server at
//! `server_url`: same origin, and the server's path lies at or below the resource's.
bool resource_matches_server(std::string_view resource, std::string_view server_url);

}  // namespace morvaine::mcp
