// The server list of a workspace root, brought up to date before every listing, and
// the routes that change a root's MCP set-up and answer with the fresh list.
#include <string>
#include <utility>

#include "http/extract.hpp"
#include "mcp/mcp_routes.hpp"
#include "morvaine/mcp/client.hpp"
#include "morvaine/mcp/server_prefs.hpp"
#include "morvaine/mcp/sign_in_store.hpp"
#include "morvaine/mcp/tools.hpp"
#include "morvaine/platform/log.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::OrderedJson;

namespace {

spdlog::logger& hub_log() { return platform::log::get("morvaine_mcp_client::hub"); }

constexpr auto kServerReq = platform::json_record<ServerReq>(
    "ServerReq", {platform::json_member<&ServerReq::name>("name"),
                  platform::json_member<&ServerReq::root>("root", platform::JsonFieldRule::Optional)});

constexpr QueryField kRootQueryFields[] = {{"root"}};

//! The root of the query string (`RootQuery`), or the refusal of a query that does not
//! read. A root that does not resolve is the default one: the listing and reload routes
//! have no root error.
Extracted<fs::path> root_of_query(const AppState& state, const RequestContext& ctx) {
  auto values = read_query(ctx, kRootQueryFields);
  if (!values) return std::move(values.refusal());
  auto resolved = resolve_root(state, (*values)[0]);
  return resolved ? std::move(*resolved) : state.root;
}

//! "{name} {version}" from the server's answer to "initialize".
std::string server_version_of(const mcp::McpClient& client) {
  const auto& info = client.initialize_result.server_info;
  return info.name + " " + info.version;
}

//! A server whose sign-in expired during a tool call: it keeps its connection, so that
//! a later change notice lists it again, but shows nothing until then.
void mark_needs_auth(McpHub& hub, const std::string& name, const std::shared_ptr<mcp::McpClient>& client) {
  hub_log().info("mcp: `{}` needs signing in again", name);
  mcp::McpServerEntry entry;
  entry.state = mcp::McpServerState::needs_auth;
  entry.error = "your session with this server expired";
  entry.server_version = server_version_of(*client);
  entry.client = client;
  hub.set_entry(name, std::move(entry));
}

asio::awaitable<void> relist(std::shared_ptr<McpHub> hub, std::string name, std::shared_ptr<mcp::McpClient> client) {
  auto fetching = McpHub::fetch_catalog(client);
  mcp::McpCatalog catalog = co_await std::move(fetching);
  auto listing = mcp::McpClient::list_tools(client);
  auto tools = co_await std::move(listing);
  if (!tools) {
    hub_log().warn("mcp: `{}` re-list failed: {}", name, tools.error().to_string());
    co_return;
  }
  hub_log().info("mcp: `{}` re-listed {} tool(s)", name, tools->size());
  mcp::McpServerEntry entry;
  entry.state = mcp::McpServerState::ready;
  entry.tools = std::move(*tools);
  entry.resources = std::move(catalog.resources);
  entry.resource_templates = std::move(catalog.resource_templates);
  entry.prompts = std::move(catalog.prompts);
  entry.server_version = server_version_of(*client);
  entry.client = std::move(client);
  hub->set_entry(std::move(name), std::move(entry));
}

//! Drops the members that the list leaves out when empty.
void drop_empty(OrderedJson& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto found = object.find(key); found != object.end() && found->empty()) object.erase(found);
  }
}

void write_status(std::string& out, const mcp::McpServerStatus& status) {
  OrderedJson object = mcp::server_status_json(status);
  drop_empty(object, {"tool_titles", "tool_remote", "resources", "resource_templates", "prompts"});
  if (auto prompts = object.find("prompts"); prompts != object.end()) {
    for (auto& prompt : *prompts) drop_empty(prompt, {"arguments"});
  }
  platform::write_json(out, object);
}

asio::awaitable<HttpResponse> reload_and_list(AppState& state, fs::path root) {
  auto reloading = state.reload_hub(root);
  (void)co_await std::move(reloading);
  auto refreshing = refresh_changed_servers(state, std::move(root));
  co_return servers_reply(co_await std::move(refreshing));
}

Handler set_server_enabled(std::shared_ptr<AppState> state, bool enabled) {
  return [state, enabled](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<ServerReq>(ctx);
    if (!body) co_return std::move(body.refusal());
    if (auto nul = refuse_nul({{"root", body->root.value_or("")}})) co_return std::move(*nul);
    // The preferences file is small; writing it is quick but still blocking work.
    // Captured by reference: see platform/task.hpp on closures passed into a coroutine.
    auto write = [home = state->mcp_config().user_home(), name = body->name, enabled]() -> std::optional<std::string> {
      if (!home) return std::nullopt;  // no home folder: every server counts as enabled
      return mcp::set_server_disabled(mcp::server_prefs_path(*home), name, !enabled);
    };
    auto writing = platform::run_blocking(state->blocking(), [&write] { return write(); });
    if (auto failed = co_await std::move(writing)) co_return HttpResponse::text(500, failed->display());
    auto root = request_root(*state, body->root.value_or(""));
    if (!root) co_return std::move(root.refusal());
    auto answering = reload_and_list(*state, std::move(*root));
    co_return co_await std::move(answering);
  };
}

}  // namespace

void read_from_json(platform::JsonValueReader& r, ServerReq& out) { kServerReq.read(r, out); }

asio::awaitable<ServerListing> refresh_changed_servers(AppState& state, fs::path root) {
  auto ensuring = state.ensure_hub(std::move(root));
  std::shared_ptr<McpHub> hub = co_await std::move(ensuring);

  struct Work {
    std::string name;
    std::shared_ptr<mcp::McpClient> client;
    bool credentials_expired = false;
  };
  std::vector<Work> work;
  for (auto& [name, client] : hub->live_clients()) {
    // Both flags are taken and cleared together, so each change is handled once.
    const bool changed = client->catalog_changed->exchange(false);
    const bool expired = client->auth_expired->exchange(false);
    if (changed || expired) work.push_back({std::move(name), std::move(client), expired});
  }
  for (auto& item : work) {
    if (item.credentials_expired) {
      mark_needs_auth(*hub, item.name, item.client);
    } else {
      auto relisting = relist(hub, std::move(item.name), std::move(item.client));
      co_await std::move(relisting);
    }
  }

  ServerListing listing;
  listing.statuses = hub->statuses();
  for (const auto& status : listing.statuses) listing.tool_count += status.tool_count;
  co_return listing;
}

HttpResponse servers_reply(const ServerListing& listing) {
  std::string body;
  platform::JsonObjectWriter writer(body);
  std::string& servers = writer.raw_field("servers");
  servers.push_back('[');
  for (std::size_t i = 0; i < listing.statuses.size(); ++i) {
    if (i) servers.push_back(',');
    write_status(servers, listing.statuses[i]);
  }
  servers.push_back(']');
  writer.field("tool_count", listing.tool_count).close();
  return HttpResponse::json(200, std::move(body));
}

Handler list_mcp_servers(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto root = root_of_query(*state, ctx);
    if (!root) co_return std::move(root.refusal());
    auto refreshing = refresh_changed_servers(*state, std::move(*root));
    co_return servers_reply(co_await std::move(refreshing));
  };
}

Handler reload_mcp_servers(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto root = root_of_query(*state, ctx);
    if (!root) co_return std::move(root.refusal());
    auto answering = reload_and_list(*state, std::move(*root));
    co_return co_await std::move(answering);
  };
}

Handler enable_mcp_server(std::shared_ptr<AppState> state) { return set_server_enabled(std::move(state), true); }

Handler disable_mcp_server(std::shared_ptr<AppState> state) { return set_server_enabled(std::move(state), false); }

Handler sign_out_mcp_server(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<ServerReq>(ctx);
    if (!body) co_return std::move(body.refusal());
    if (auto nul = refuse_nul({{"root", body->root.value_or("")}})) co_return std::move(*nul);
    auto deleting = state->sign_ins()->delete_sign_in(body->name);
    if (auto deleted = co_await std::move(deleting); !deleted) {
      co_return HttpResponse::text(500, deleted.error().to_string());
    }
    auto root = request_root(*state, body->root.value_or(""));
    if (!root) co_return std::move(root.refusal());
    auto answering = reload_and_list(*state, std::move(*root));
    co_return co_await std::move(answering);
  };
}

}  // namespace morvaine::api_gateway
