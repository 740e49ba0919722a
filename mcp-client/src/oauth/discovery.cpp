/*
 * Finds and reads the OAuth metadata a client needs before signing in, and builds the requests and
 * messages around it. A server's WWW-Authenticate challenge may name a protected-resource metadata
 * URL, which fetch_resource_metadata downloads and reads through the JSON layouts below.
 * well_known_candidates lists the discovery URLs to try for a base URL, in order.
 * registration_request turns authorization-server metadata into a dynamic client registration
 * body, and oauth_error_text turns a failed reply into a short message.
 */
#include <fmt/format.h>

#include "morvaine/mcp/oauth.hpp"
#include "morvaine/platform/text.hpp"
#include "oauth/http.hpp"

namespace morvaine::mcp {

using detail::contains;
using detail::trim_trailing_slashes;
using platform::JsonFieldRule;
using platform::JsonValueReader;
using platform::json_member;
using platform::json_record;

namespace {

// Members are matched by name, not position; the resource name is Optional while the lists are
// Defaulted.
constexpr auto kProtectedResourceMetadata = json_record<ProtectedResourceMetadata>(
    "ProtectedResourceMetadata",
    {
        json_member<&ProtectedResourceMetadata::resource>("resource", JsonFieldRule::Optional),
        json_member<&ProtectedResourceMetadata::authorization_servers>("authorization_servers",
                                                                       JsonFieldRule::Defaulted),
        json_member<&ProtectedResourceMetadata::scopes_supported>("scopes_supported", JsonFieldRule::Defaulted),
    },
    /*positional=*/false);

// Only issuer and the authorization and token endpoints are given without a field rule.
constexpr auto kAuthServerMetadata = json_record<AuthServerMetadata>(
    "AuthServerMetadata",
    {
        json_member<&AuthServerMetadata::issuer>("issuer"),
        json_member<&AuthServerMetadata::authorization_endpoint>("authorization_endpoint"),
        json_member<&AuthServerMetadata::token_endpoint>("token_endpoint"),
        json_member<&AuthServerMetadata::registration_endpoint>("registration_endpoint", JsonFieldRule::Optional),
        json_member<&AuthServerMetadata::scopes_supported>("scopes_supported", JsonFieldRule::Defaulted),
        json_member<&AuthServerMetadata::code_challenge_methods_supported>("code_challenge_methods_supported",
                                                                           JsonFieldRule::Defaulted),
        json_member<&AuthServerMetadata::token_endpoint_auth_methods_supported>(
            "token_endpoint_auth_methods_supported", JsonFieldRule::Defaulted),
        json_member<&AuthServerMetadata::grant_types_supported>("grant_types_supported", JsonFieldRule::Defaulted),
    },
    /*positional=*/false);

constexpr std::string_view kClientUri = "https://morvaine.dev";

}  // namespace

// Each overload reads one record through its layout above.
void read_from_json(JsonValueReader& r, ProtectedResourceMetadata& out) { kProtectedResourceMetadata.read(r, out); }
void read_from_json(JsonValueReader& r, AuthServerMetadata& out) { kAuthServerMetadata.read(r, out); }

std::optional<std::string> resource_metadata_from_challenge(std::string_view www_authenticate) {
  static constexpr std::string_view kName = "resource_metadata";
  const auto at = www_authenticate.find(kName);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = platform::trim_start(www_authenticate.substr(at + kName.size()));
  if (!rest.starts_with('=')) return std::nullopt;
  rest = platform::trim_start(rest.substr(1));
  std::string_view value;
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    value = rest.substr(0, rest.find('"'));
  } else {
    value = rest.substr(0, rest.find_first_of(" ,"));
  }
  value = platform::trim(value);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// A failure to send, or any status outside 200..299, is a transport error; a body that cannot be
// read or parsed is a protocol error. Every message starts with "protected-resource metadata".
boost::asio::awaitable<McpResult<ProtectedResourceMetadata>> fetch_resource_metadata(std::string url,
                                                                                     OAuthOptions options) {
  platform::HttpRequest request(std::move(url));
  auto sent = co_await detail::send_oauth_request(std::move(request), options.timeout, "protected-resource metadata");
  if (!sent) co_return sent.error();
  if (!detail::is_success(sent->status())) {
    co_return McpError::transport("protected-resource metadata: http " + http_status_text(sent->status()));
  }
  auto body = co_await detail::read_oauth_body(*sent);
  if (!body) co_return McpError::protocol("protected-resource metadata: " + body.error().chain_text());
  auto metadata = platform::read_json_text_as<ProtectedResourceMetadata>(*body);
  if (!metadata) co_return McpError::protocol("protected-resource metadata: " + metadata.error().to_string());
  co_return std::move(*metadata);
}

std::vector<WellKnownCandidate> well_known_candidates(std::string_view base, std::string_view suffix) {
  const std::string_view trimmed = trim_trailing_slashes(base);
  const auto scheme_end = trimmed.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // The search starts past "://" so the scheme's slashes are not taken as the path.
  const auto path_start = trimmed.find('/', scheme_end + 3);
  const std::string_view origin = trimmed.substr(0, path_start);
  const std::string_view path = path_start == std::string_view::npos ? std::string_view{} : trimmed.substr(path_start);
  std::vector<WellKnownCandidate> out;
  out.push_back({fmt::format("{}/.well-known/{}{}", origin, suffix, path), std::string(trimmed)});
  if (!path.empty()) {
    out.push_back({fmt::format("{}/.well-known/{}", trimmed, suffix), std::string(trimmed)});
    out.push_back({fmt::format("{}/.well-known/{}", origin, suffix), std::string(origin)});
  }
  return out;
}

// The same URLs in the same order, without the base each stands for.
std::vector<std::string> well_known_urls(std::string_view base, std::string_view suffix) {
  std::vector<std::string> out;
  for (auto& candidate : well_known_candidates(base, suffix)) out.push_back(std::move(candidate.url));
  return out;
}

// Requests whichever of the two grant types the server lists; an empty list, or a list holding
// neither, requests both.
platform::Json registration_request(const AuthServerMetadata& metadata, std::string_view redirect_uri,
                                    const std::vector<std::string>& scopes) {
  static constexpr std::string_view kGrantTypes[] = {"authorization_code", "refresh_token"};
  platform::Json grant_types = platform::Json::array();
  for (const auto grant : kGrantTypes) {
    if (metadata.grant_types_supported.empty() || contains(metadata.grant_types_supported, grant)) {
      grant_types.push_back(grant);
    }
  }
  if (grant_types.empty()) grant_types = platform::Json::array({kGrantTypes[0], kGrantTypes[1]});

  platform::Json body = platform::Json::object();
  body["application_type"] = "native";
  body["client_name"] = "Morvaine";
  body["client_uri"] = kClientUri;
  body["grant_types"] = std::move(grant_types);
  body["redirect_uris"] = platform::Json::array({redirect_uri});
  body["response_types"] = platform::Json::array({"code"});
  // The scope member is left out when no scopes are asked for.
  if (!scopes.empty()) body["scope"] = detail::join_scopes(scopes);
  // Asks for no client authentication only if the server lists no methods or lists "none";
  // otherwise the member is left out.
  if (metadata.token_endpoint_auth_methods_supported.empty() ||
      contains(metadata.token_endpoint_auth_methods_supported, "none")) {
    body["token_endpoint_auth_method"] = "none";
  }
  return body;
}

// Prefers the error members of a JSON body; otherwise the trimmed body cut to 300 by take_chars,
// or "no response body" when it is blank.
std::string oauth_error_text(std::string_view body) {
  if (auto parsed = platform::parse_json(body)) {
    if (auto error = detail::oauth_error_member(*parsed)) return *error;
  }
  const auto trimmed = platform::trim(body);
  if (trimmed.empty()) return "no response body";
  return std::string(platform::take_chars(trimmed, 300));
}

}  // namespace morvaine::mcp
