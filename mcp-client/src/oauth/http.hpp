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

inline std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

inline bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& entry : list) {
    if (entry == value) return true;
  }
  return false;
}

//! Sends `request` through a new OAuth client with `timeout` on the request itself.
//! A failure to send is the transport variant "{what}: {the client's error}".
boost::asio::awaitable<McpResult<platform::HttpResponse>> send_oauth_request(platform::HttpRequest request,
                                                                             std::chrono::milliseconds timeout,
                                                                             std::string_view what);

//! The error text of a reply longer than `kMaxOAuthReply`.
inline constexpr std::string_view kReplyTooLarge = "the reply is larger than 1 MiB";

//! The whole body, or the read error; a body longer than `kMaxOAuthReply` stops the
//! transfer and is the error `kReplyTooLarge`.
boost::asio::awaitable<platform::HttpResult<std::string>> read_oauth_body(platform::HttpResponse& response);

//! The rest of the body as UTF-8 (invalid sequences replaced); empty when it cannot be
//! read, except that running out of time, or a reply longer than `kMaxOAuthReply`, is
//! the transport variant "{what}: {the error}" like a reply that never came.
boost::asio::awaitable<McpResult<std::string>> read_body_lossy(platform::HttpResponse& response,
                                                               std::string_view what);

//! Appends `text` with ASCII letters, digits and `marks` kept, a space as "+" when
//! `space_as_plus`, and every other byte as "%XX" (upper-case hexadecimal).
void append_escaped(std::string& out, std::string_view text, std::string_view marks, bool space_as_plus);

//! The scopes joined by single spaces.
std::string join_scopes(const std::vector<std::string>& scopes);

//! "{error}: {error_description}" or "{error}" of an object whose "error" is a string.
std::optional<std::string> oauth_error_member(const platform::Json& value);

}  // namespace morvaine::mcp::detail
