#pragma once
//! Connecting one configured MCP server: `McpClient::connect` checks the
//! configuration, starts a stdio server as a child process or prepares the HTTP
//! transport of a remote one (with its stored sign-in, renewed when about to expire),
//! installs the server's `ClientHandler`, sends "initialize" with the client's
//! capabilities and then "notifications/initialized".
//!
//! Connect has no time limit of its own; `connect_within` adds the caller's limit.
//! Abandoning a connection releases what it holds: a started child is killed once its
//! transport goes, and an HTTP session is left without a DELETE.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/client.hpp"
#include "morvaine/mcp/config.hpp"
#include "morvaine/mcp/http_transport.hpp"
#include "morvaine/mcp/oauth.hpp"
#include "morvaine/mcp/stdio_transport.hpp"

namespace morvaine::mcp {

class SignInStore;
class HandlerSlots;

//! The protocol version the client offers.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
//! The client's name and version in "clientInfo".
inline constexpr std::string_view kClientName = "morvaine";
inline constexpr std::string_view kClientVersion = "0.1.0";

struct ConnectOptions {
  //! Where a remote server's stored sign-in is loaded (and renewed when it expires
  //! within a minute); none: every server is connected without one.
  std::shared_ptr<SignInStore> sign_ins;
  //! The limits of a renewal's request to the token endpoint.
  OAuthOptions oauth;
  StdioLimits stdio;
  HttpTransportLimits http;
  //! Where the elicitation and sampling handlers are looked up, when "initialize" is
  //! built and for each server request; null: there are none, and the client offers
  //! neither.
  std::shared_ptr<const HandlerSlots> handlers;
};

//! The "initialize" params: the offered protocol version, "clientInfo", and
//! "capabilities" holding "roots" {"listChanged": true} always and "elicitation" {} and
//! "sampling" {} while the respective slot is filled.
Json initialize_params(bool elicitation, bool sampling);

//! How long the hub lets a connection take.
inline constexpr std::chrono::seconds kConnectLimit{90};

//! `McpClient::connect` within `limit`: none when the limit passed first (the
//! connection is abandoned and released), else connect's own result.
//! Cancellation: throws `operation_aborted` once the attempt has been abandoned and
//! released, as on expiry.
boost::asio::awaitable<std::optional<McpResult<std::shared_ptr<McpClient>>>> connect_within(
    std::string name, McpServerConfig config, std::optional<std::filesystem::path> root, ConnectOptions options,
    std::chrono::milliseconds limit = kConnectLimit);

}  // namespace morvaine::mcp
