/*
 * Maps OAuth client credentials, token-endpoint replies, stored token sets and the legacy token
 * file to and from JSON, and computes expiry times. A reply read as TokenResponse becomes a
 * TokenSet through from_response, which turns the relative expires_in into an absolute expiry in
 * Unix seconds. to_json_text writes that set with the same member names the kTokenSet reader
 * expects, so read_token_set reads it back. expires_soon compares the stored expiry with the
 * clock.
 */
#include "morvaine/mcp/tokens.hpp"

#include <chrono>
#include <cstdint>

#include "morvaine/platform/json.hpp"
#include "morvaine/platform/time.hpp"

namespace morvaine::mcp {

using platform::JsonFieldRule;
using platform::JsonValueReader;
using platform::json_member;
using platform::json_record;

namespace {

// Only client_id is required; a missing secret or auth method stays empty.
constexpr auto kClientCredentials = json_record<ClientCredentials>(
    "ClientCredentials", {
                             json_member<&ClientCredentials::client_id>("client_id"),
                             json_member<&ClientCredentials::client_secret>("client_secret", JsonFieldRule::Optional),
                             json_member<&ClientCredentials::token_endpoint_auth_method>(
                                 "token_endpoint_auth_method", JsonFieldRule::Optional),
                         });

constexpr auto kTokenResponse = json_record<TokenResponse>(
    "TokenResponse",
    {
        json_member<&TokenResponse::access_token>("access_token"),
        json_member<&TokenResponse::refresh_token>("refresh_token", JsonFieldRule::Optional),
        json_member<&TokenResponse::expires_in>("expires_in", JsonFieldRule::Optional),
        json_member<&TokenResponse::token_type>("token_type", JsonFieldRule::Optional),
    },
    /*positional=*/false);

// Defaulted members let a set that lacks its type, client, endpoint or scopes still be read, with
// default values filled in.
constexpr auto kTokenSet = json_record<TokenSet>(
    "TokenSet", {
                    json_member<&TokenSet::access_token>("access_token"),
                    json_member<&TokenSet::refresh_token>("refresh_token", JsonFieldRule::Optional),
                    json_member<&TokenSet::expires_at>("expires_at", JsonFieldRule::Optional),
                    json_member<&TokenSet::token_type>("token_type", JsonFieldRule::Defaulted),
                    json_member<&TokenSet::client>("client", JsonFieldRule::Defaulted),
                    json_member<&TokenSet::token_endpoint>("token_endpoint", JsonFieldRule::Defaulted),
                    json_member<&TokenSet::scopes>("scopes", JsonFieldRule::Defaulted),
                });

constexpr auto kTokenFile =
    json_record<TokenFile>("TokenFile", {json_member<&TokenFile::tokens>("tokens", JsonFieldRule::Defaulted)});

}  // namespace

// A clock before the epoch gives 0, so the cast to unsigned never wraps to a huge value.
std::uint64_t unix_seconds_now() {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(platform::utc_now()).time_since_epoch().count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool TokenSet::expires_soon(const TokenSet& tokens) {
  if (!tokens.expires_at) return false;
  // 60-second margin. Example: with expires_at 1000, a now of 940 gives 1000 >= 1000, so the set
  // counts as expiring; a now of 939 does not. A set with no expiry never expires soon.
  return unix_seconds_now() + 60 >= *tokens.expires_at;
}

TokenSet TokenSet::from_response(const TokenResponse& reply, std::optional<std::string> previous_refresh_token,
                                 ClientCredentials client, std::string token_endpoint,
                                 std::vector<std::string> scopes) {
  TokenSet out;
  out.access_token = reply.access_token;
  // Keeps the previous refresh token when the server sends no new one; without this, one refresh
  // would lose the ability to refresh again.
  out.refresh_token = reply.refresh_token ? reply.refresh_token : std::move(previous_refresh_token);
  if (reply.expires_in) {
    // A lifetime too large to add is no expiry in practice; it must not wrap around
    // into the past.
    const std::uint64_t now = unix_seconds_now();
    // Example: at now 1000, expires_in 3600 gives 4600. An expires_in larger than UINT64_MAX minus
    // now is capped at UINT64_MAX.
    out.expires_at = *reply.expires_in > UINT64_MAX - now ? UINT64_MAX : now + *reply.expires_in;
  }
  // A reply without token_type is stored as Bearer.
  out.token_type = reply.token_type.value_or("Bearer");
  out.client = std::move(client);
  out.token_endpoint = std::move(token_endpoint);
  out.scopes = std::move(scopes);
  return out;
}

void read_from_json(JsonValueReader& r, ClientCredentials& out) { kClientCredentials.read(r, out); }
void read_from_json(JsonValueReader& r, TokenResponse& out) { kTokenResponse.read(r, out); }
void read_from_json(JsonValueReader& r, TokenSet& out) { kTokenSet.read(r, out); }
void read_from_json(JsonValueReader& r, TokenFile& out) { kTokenFile.read(r, out); }

// client is written as a nested object, whose writer must be closed before the outer writer adds
// token_endpoint. scopes is a raw array built by hand, with each string JSON-escaped by
// write_json_string.
std::string to_json_text(const TokenSet& tokens) {
  std::string out;
  platform::JsonObjectWriter w(out);
  w.field("access_token", tokens.access_token)
      .optional("refresh_token", tokens.refresh_token)
      .optional("expires_at", tokens.expires_at)
      .field("token_type", tokens.token_type);
  {
    platform::JsonObjectWriter client(w.raw_field("client"));
    client.field("client_id", tokens.client.client_id)
        .optional("client_secret", tokens.client.client_secret)
        .optional("token_endpoint_auth_method", tokens.client.token_endpoint_auth_method);
    client.close();
  }
  w.field("token_endpoint", tokens.token_endpoint);
  std::string& scopes = w.raw_field("scopes");
  scopes.push_back('[');
  for (std::size_t i = 0; i < tokens.scopes.size(); ++i) {
    if (i > 0) scopes.push_back(',');
    platform::write_json_string(scopes, tokens.scopes[i]);
  }
  scopes.push_back(']');
  w.close();
  return out;
}

platform::JsonResult<TokenSet> read_token_set(std::string_view text) {
  return platform::read_json_text_as<TokenSet>(text);
}

// Reads the legacy file as a map of server to token set; a missing tokens member gives an empty
// map.
platform::JsonResult<TokenFile> read_token_file(std::string_view text) {
  return platform::read_json_text_as<TokenFile>(text);
}

}  // namespace morvaine::mcp
