#pragma once
//! What the OAuth requests share: sending through a fresh, bounded client and reading
//! a reply body as text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/error.hpp"
#include "morvaine/platform/http_client.hpp"
#include "morvaine/platform/json.hpp"

namespace morvaine::mcp::detail {

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

//! Sends `request` through a new OAuth client with `timeout` on the request itself.
//! A failure to send is the transport variant "{what}: {the client's error}".
boost::asio::awaitable<McpResult<platform::HttpResponse>> send_oauth_request(platform::HttpRequest request,
                                                                             std::chrono::milliseconds timeout,
                                                                             std::string_view what);

//! The rest of the body as UTF-8 (invalid sequences replaced); empty when it cannot be
//! read, except that running out of time is the transport variant "{what}: {the
//! client's error}" like a reply that never came.
boost::asio::awaitable<McpResult<std::string>> read_body_lossy(platform::HttpResponse& response,
                                                               std::string_view what);

//! The scopes joined by single spaces.
std::string join_scopes(const std::vector<std::string>& scopes);

//! "{error}: {error_description}" or "{error}" of an object whose "error" is a string.
std::optional<std::string> oauth_error_member(const platform::Json& value);

}  // namespace morvaine::mcp::detail
