// One connection attempt of the hub, and the catalogue of a connected server.

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "morvaine/mcp/hub.hpp"
#include "morvaine/mcp/tools.hpp"
#include "morvaine/platform/log.hpp"

namespace morvaine::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

spdlog::logger& connect_log() { return platform::log::get("morvaine_mcp_client::hub"); }

//! A listing's result, or an empty list and the warning "mcp: `{server}` {method} failed: {}".
template <typename T>
std::vector<T> or_empty(McpResult<std::vector<T>> listed, const McpClient& client, std::string_view method) {
  // A failed listing never fails the server; it only leaves that part of the catalogue empty.
  if (listed) return std::move(*listed);
  connect_log().warn("mcp: `{}` {} failed: {}", client.server_name, method, listed.error().to_string());
  return {};
}

}  // namespace

// Only lists that the server's announced capabilities offer are requested, one after another;
// resources and resource templates both depend on the resources capability.
asio::awaitable<McpCatalog> McpHub::fetch_catalog(std::shared_ptr<McpClient> client) {
  const ServerCapabilities& capabilities = client->initialize_result.capabilities;
  McpCatalog catalog;
  if (capabilities.resources) {
    auto resources = client->list_resources();
    catalog.resources = or_empty(co_await std::move(resources), *client, "resources/list");
    auto templates = client->list_resource_templates();
    catalog.resource_templates = or_empty(co_await std::move(templates), *client, "resources/templates/list");
  }
  if (capabilities.prompts) {
    auto prompts = client->list_prompts();
    catalog.prompts = or_empty(co_await std::move(prompts), *client, "prompts/list");
  }
  co_return catalog;
}

asio::awaitable<void> McpHub::connect_server(std::shared_ptr<McpHub> hub, std::string name, McpServerConfig config,
                                             fs::path root) {
  // Unlike attempt, the result is always stored, whatever reload is in progress.
  auto connecting = attempt_entry(hub, name, std::move(config), std::move(root));
  McpServerEntry entry = co_await std::move(connecting);
  hub->set_entry(std::move(name), std::move(entry));
}

asio::awaitable<void> McpHub::attempt(std::shared_ptr<McpHub> hub, std::uint64_t generation, std::string name,
                                      McpServerConfig config, fs::path root) {
  // The result is stored only while this attempt's generation is still current; after a newer
  // reload it is dropped.
  auto connecting = attempt_entry(hub, name, std::move(config), std::move(root));
  McpServerEntry entry = co_await std::move(connecting);
  (void)hub->set_attempt_entry(generation, std::move(name), std::move(entry));
}

asio::awaitable<McpServerEntry> McpHub::attempt_entry(std::shared_ptr<McpHub> hub, std::string name,
                                                      McpServerConfig config, fs::path root) {
  // The same limit bounds the attempt and appears in the timeout message.
  const auto limit = hub->options_.connect_limit;
  auto connecting = connect_within(name, std::move(config), std::move(root), hub->options_.connect, limit);
  auto outcome = co_await std::move(connecting);

  McpServerEntry entry;
  // An empty outcome means the limit ran out. Example: a 30 s limit gives "timed out after 30s";
  // whole seconds are truncated, so 1500 ms gives "1s".
  if (!outcome) {
    std::string text =
        fmt::format("timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    connect_log().warn("mcp: `{}` {}", name, text);
    entry.state = McpServerState::failed;
    entry.error = std::move(text);
    co_return entry;
  }
  if (!*outcome) {
    const McpError& error = outcome->error();
    std::string text = error.to_string();
    connect_log().warn("mcp: `{}` did not connect: {}", name, text);
    // Only an AuthRequired error leads to needs_auth; every other connection error leads to
    // failed.
    entry.state = error.kind() == McpError::Kind::AuthRequired ? McpServerState::needs_auth : McpServerState::failed;
    entry.error = std::move(text);
    co_return entry;
  }

  std::shared_ptr<McpClient> client = std::move(**outcome);
  const ServerInfo& info = client->initialize_result.server_info;
  // Example: a server reporting the name "srv" and version "1.2" is shown as "srv 1.2".
  entry.server_version = fmt::format("{} {}", info.name, info.version);
  entry.client = client;

  auto fetching = fetch_catalog(client);
  McpCatalog catalog = co_await std::move(fetching);
  entry.resources = std::move(catalog.resources);
  entry.resource_templates = std::move(catalog.resource_templates);
  entry.prompts = std::move(catalog.prompts);

  // A server without the tools capability is ready with no tools, and no tools/list request is
  // sent.
  if (!client->initialize_result.capabilities.tools) {
    entry.state = McpServerState::ready;
    co_return entry;
  }
  auto listing = McpClient::list_tools(client);
  auto tools = co_await std::move(listing);
  // A failed listing marks the server failed, yet the entry keeps its client, version and
  // catalogue, so live_clients and client still return it.
  if (!tools) {
    std::string text = tools.error().to_string();
    connect_log().warn("mcp: `{}` tool discovery failed: {}", name, text);
    entry.state = McpServerState::failed;
    entry.error = std::move(text);
  } else {
    connect_log().info("mcp: `{}` ready with {} tool(s)", name, tools->size());
    entry.state = McpServerState::ready;
    entry.tools = std::move(*tools);
  }
  co_return entry;
}

}  // namespace morvaine::mcp
