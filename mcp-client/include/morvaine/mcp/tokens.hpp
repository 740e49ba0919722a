#pragma once
//! The records of an OAuth sign-in: the client that obtained it, the token endpoint's
//! reply, and the `TokenSet` kept per MCP server (its JSON text is what the credential
//! store holds), plus the older per-user file that held every server's set.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/platform/json_reader.hpp"

namespace morvaine::mcp {

//! An OAuth client.
struct ClientCredentials {
  std::string client_id;
  std::optional<std::string> client_secret;
  //! How the client authenticates at the token endpoint, in the words of RFC 7591
  //! ("client_secret_basic", "client_secret_post", ...), when its registration or the
  //! authorization server's metadata said so. A client with a secret sends it in HTTP
  //! Basic for "client_secret_basic", in the token request's form otherwise.
  std::optional<std::string> token_endpoint_auth_method = std::nullopt;

  friend bool operator==(const ClientCredentials&, const ClientCredentials&) = default;
};

//! The reply of a token endpoint. Read by member name only; `access_token` is required
//! (absent or null makes the reply unreadable).
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  //!< seconds
  std::optional<std::string> token_type;

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

//! One stored sign-in.
struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;  //!< whole seconds since the Unix epoch (UTC)
  std::string token_type;
  ClientCredentials client;
  std::string token_endpoint;
  std::vector<std::string> scopes;

  //! Whether the access token is due for renewal: it expires within 60 seconds or has
  //! expired. A set without an expiry never is.
  static bool expires_soon(const TokenSet& tokens);

  //! The set a token endpoint's reply gives: the reply's refresh token, else
  //! `previous_refresh_token`; an expiry of now + `expires_in` when the reply has one;
  //! the reply's token type, else "Bearer"; the rest as passed.
  static TokenSet from_response(const TokenResponse& reply, std::optional<std::string> previous_refresh_token,
                                ClientCredentials client, std::string token_endpoint,
                                std::vector<std::string> scopes);

  friend bool operator==(const TokenSet&, const TokenSet&) = default;
};

//! The older per-user sign-in file: server name to its set. Only read.
struct TokenFile {
  std::map<std::string, TokenSet> tokens;

  friend bool operator==(const TokenFile&, const TokenFile&) = default;
};

//! Whole seconds since the Unix epoch by `platform::utc_now` (0 before the epoch).
std::uint64_t unix_seconds_now();

void read_from_json(platform::JsonValueReader& r, ClientCredentials& out);
void read_from_json(platform::JsonValueReader& r, TokenResponse& out);
void read_from_json(platform::JsonValueReader& r, TokenSet& out);
void read_from_json(platform::JsonValueReader& r, TokenFile& out);

//! Compact JSON in declared field order; absent optional fields leave no trace.
std::string to_json_text(const TokenSet& tokens);

//! Reads one value of `text`; only white space may follow it.
platform::JsonResult<TokenSet> read_token_set(std::string_view text);
platform::JsonResult<TokenFile> read_token_file(std::string_view text);

}  // namespace morvaine::mcp
