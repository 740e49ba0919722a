#pragma once
//! The /v1/mcp routes that show and manage a workspace root's MCP servers: the server
//! list (GET /v1/mcp/servers), reload, enable, disable and sign-out, each answered with
//! the fresh list, and reading one prompt or resource of a server.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/path_router.hpp"
#include "morvaine/mcp/hub.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::api_gateway {

class AppState;

//! What a server list shows: one status per server (by name, bytes ascending) and the
//! number of tools of all servers together, whatever their state.
struct ServerListing {
  std::vector<mcp::McpServerStatus> statuses;
  std::uint64_t tool_count = 0;
};

//! The listing of `root`'s hub (loaded first when it is not) after its changed servers
//! were brought up to date: a connection whose tool call met an expired sign-in becomes
//! `needs_auth` (the server is not asked), one whose server said its catalogue changed
//! is listed again and, when that works, `ready` with the new catalogue. Each change is
//! taken by exactly one caller. Never fails.
boost::asio::awaitable<ServerListing> refresh_changed_servers(AppState& state, std::filesystem::path root);

//! 200 {"servers":[…],"tool_count":n}: each server's "error", "server_version",
//! "tool_titles", "tool_remote", "resources", "resource_templates" and "prompts" only
//! when present or non-empty, a prompt's "arguments" only when it has some.
HttpResponse servers_reply(const ServerListing& listing);

//! The body of enable, disable and sign-out.
struct ServerReq {
  std::string name;
  std::optional<std::string> root;
};
void read_from_json(platform::JsonValueReader& r, ServerReq& out);

//! The body of POST /v1/mcp/prompt.
struct GetPromptReq {
  std::string server;
  std::string name;
  platform::Json arguments;  //!< null when absent; sent as {} then
  std::optional<std::string> root;
};
void read_from_json(platform::JsonValueReader& r, GetPromptReq& out);

//! The body of POST /v1/mcp/resource.
struct ReadResourceReq {
  std::string server;
  std::string uri;
  std::optional<std::string> root;
};
void read_from_json(platform::JsonValueReader& r, ReadResourceReq& out);

//! GET /v1/mcp/servers?root=: a root that does not resolve lists the default root.
Handler list_mcp_servers(std::shared_ptr<AppState> state);
//! POST /v1/mcp/reload?root=: reloads the root's hub (the default root when the given
//! one does not resolve) and lists it.
Handler reload_mcp_servers(std::shared_ptr<AppState> state);
//! POST /v1/mcp/enable and /v1/mcp/disable: changes the user's disabled list, then
//! reloads and lists the body's root (400 with its text when it does not resolve).
Handler enable_mcp_server(std::shared_ptr<AppState> state);
Handler disable_mcp_server(std::shared_ptr<AppState> state);
//! POST /v1/mcp/signout: deletes the server's stored sign-in, then reloads and lists.
Handler sign_out_mcp_server(std::shared_ptr<AppState> state);
//! POST /v1/mcp/prompt: {"text", "description"?} of "prompts/get".
Handler get_mcp_prompt(std::shared_ptr<AppState> state);
//! POST /v1/mcp/resource: {"text", "contents":[{"hasBlob","mimeType","uri"}]} of
//! "resources/read".
Handler read_mcp_resource(std::shared_ptr<AppState> state);

}  // namespace morvaine::api_gateway
