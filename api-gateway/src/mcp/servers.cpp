// The server list of a workspace root, brought up to date before every listing, and
// the routes that change a root's MCP set-up and answer with the fresh list.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
using Clock = std::chrono::steady_clock;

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
  auto resolved = resolve_root(state, values->get("root"));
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

//! Lists a changed server again; on success its entry becomes `ready` with the new
//! catalogue, replacing whatever the entry held meanwhile.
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

//! The servers to list again, one after the other.
asio::awaitable<void> relist_all(std::shared_ptr<McpHub> hub,
                                 std::vector<std::pair<std::string, std::shared_ptr<mcp::McpClient>>> changed) {
  for (auto& [name, client] : changed) {
    auto relisting = relist(hub, std::move(name), std::move(client));
    co_await std::move(relisting);
  }
}

//! Runs `work` in the state's background group and waits for it until `deadline` at
//! most: a route answers in time whatever a server does, and the work goes on.
asio::awaitable<void> wait_until(AppState& state, asio::awaitable<void> work, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto task = state.background().spawn(executor, std::move(work));
  asio::steady_timer timer(executor, deadline);
  auto finishing = task.join();
  auto expiring = timer.async_wait(asio::use_awaitable);
  (void)co_await (std::move(finishing) || std::move(expiring));
}

//! `refresh_changed_servers`, waiting for the re-listing until `deadline` at most.
asio::awaitable<ServerListing> refresh_until(AppState& state, fs::path root, Clock::time_point deadline) {
  auto ensuring = state.ensure_hub(std::move(root));
  std::shared_ptr<McpHub> hub = co_await std::move(ensuring);

  std::vector<std::pair<std::string, std::shared_ptr<mcp::McpClient>>> changed;
  for (auto& [name, client] : hub->live_clients()) {
    // Both flags are taken and cleared together, so each change is handled once.
    const bool catalog_changed = client->catalog_changed->exchange(false);
    const bool expired = client->auth_expired->exchange(false);
    if (expired) {
      mark_needs_auth(*hub, name, client);  // the server is not asked
    } else if (catalog_changed) {
      changed.emplace_back(std::move(name), std::move(client));
    }
  }
  if (!changed.empty()) {
    auto relisting = wait_until(state, relist_all(hub, std::move(changed)), deadline);
    co_await std::move(relisting);
  }

  ServerListing listing;
  listing.statuses = hub->statuses();
  for (const auto& status : listing.statuses) listing.tool_count += status.tool_count;
  co_return listing;
}

//! Reloads the root's hub and lists it, waiting for its servers to connect (and for
//! changed ones to be listed again) for the route's wait at most.
asio::awaitable<HttpResponse> reload_and_list(AppState& state, fs::path root) {
  const auto deadline = Clock::now() + state.mcp_route_wait();
  auto reloading = wait_until(state, reload_root_hub(state, root), deadline);
  co_await std::move(reloading);
  auto refreshing = refresh_until(state, std::move(root), deadline);
  co_return servers_reply(co_await std::move(refreshing));
}

Handler set_server_enabled(std::shared_ptr<AppState> state, bool enabled) {
  return [state, enabled](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<ServerReq>(ctx);
    if (!body) co_return std::move(body.refusal());
    if (auto nul = refuse_nul({{"root", body->root.value_or("")}})) co_return std::move(*nul);
    // The preferences file is small; writing it is quick but still blocking work.
    // Captured by reference: see platform/task.hpp on closures passed into a coroutine.
    auto write = [home = state->mcp_config().user_home(), name = body->name,
                  enabled]() -> std::optional<platform::FileError> {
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
  auto refreshing = refresh_until(state, std::move(root), Clock::now() + state.mcp_route_wait());
  co_return co_await std::move(refreshing);
}

HttpResponse servers_reply(const ServerListing& listing) {
  std::string body;
  platform::JsonObjectWriter writer(body);
  std::string& servers = writer.raw_field("servers");
  servers.push_back('[');
  for (std::size_t i = 0; i < listing.statuses.size(); ++i) {
    if (i) servers.push_back(',');
    mcp::write_server_status(servers, listing.statuses[i], /*omit_empty=*/true);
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
