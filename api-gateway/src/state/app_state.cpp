/*
 * Builds and keeps the daemon's shared state: workspace roots, per-root MCP hubs, the sessions and
 * their terminal managers. Roots are collected once, default first, and the constructor wires the
 * state's sign-in store and handler slots into the hub options before any hub exists. Registering
 * a root appends it under the roots mutex and reloads its hub in the background, and resolve_root
 * checks requested roots against the registered ones. Each session's tool registry is built here,
 * with its terminal manager tracked weakly so stop_terminals can end it at shutdown.
 */
#include "state/app_state.hpp"

#include <stdexcept>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "morvaine/lsp/manager.hpp"
#include "morvaine/lsp/tools.hpp"
#include "morvaine/mcp/tools.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/tool_host/terminal_manager.hpp"

namespace morvaine::api_gateway {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string_view root_error_text(RootError error) {
  switch (error) {
    case RootError::unknown_root: return "unknown root";
    case RootError::not_allowed: return "root not allowed (register it first)";
  }
  // Reached only for a value outside the enum's two names.
  return "unknown root";
}

// boost::system::result finds this by argument-dependent lookup when value() is called on a failed
// result, and it throws a runtime_error carrying the text of root_error_text.
void throw_exception_from_error(RootError error, const boost::source_location&) {
  throw std::runtime_error(std::string(root_error_text(error)));
}

namespace {

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  // A missing or unreadable path yields nullopt instead of throwing.
  if (ec) return std::nullopt;
  return canonical;
}

bool contains_root(const std::vector<fs::path>& roots, const fs::path& root) {
  for (const auto& r : roots) {
    if (platform::same_path_components(r, root)) return true;
  }
  return false;
}

//! The hub options with the state's sign-in store and handler slots in them.
mcp::HubOptions with_state_parts(mcp::HubOptions options, std::shared_ptr<mcp::SignInStore> sign_ins,
                                 std::shared_ptr<const mcp::HandlerSlots> handlers) {
  // Every hub built from these options shares the state's one sign-in store and one set of handler
  // slots.
  options.connect.sign_ins = std::move(sign_ins);
  options.connect.handlers = std::move(handlers);
  return options;
}

}  // namespace

WorkspaceRoots collect_workspace_roots(const fs::path& default_root, std::optional<std::string_view> extra_roots) {
  WorkspaceRoots out;
  // The default root is kept as given when canonicalisation fails, and it is always first in
  // roots, so an extra equal to it is skipped as a duplicate.
  out.root = canonical_or_none(default_root).value_or(default_root);
  out.roots.push_back(out.root);
  if (!extra_roots) return out;
  std::string_view rest = *extra_roots;
  for (;;) {
    // Splits on ':': for "a::b" the pieces are "a", an empty one (skipped) and "b", and the last
    // piece ends the loop when no colon follows it.
    const auto colon = rest.find(':');
    const auto piece = rest.substr(0, colon);
    if (!piece.empty()) {
      if (auto canonical = canonical_or_none(fs::path(piece)); canonical && !contains_root(out.roots, *canonical)) {
        out.roots.push_back(std::move(*canonical));
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

AppState::AppState(Parts parts)
    : root(std::move(parts.roots.root)),
      bus(std::move(parts.bus)),
      model(std::move(parts.model)),
      lsp(parts.lsp ? std::move(parts.lsp) : std::make_shared<morvaine::lsp::LspManager>()),
      blocking_(parts.blocking),
      sign_ins_(std::make_shared<mcp::SignInStore>(
          parts.credentials ? std::move(parts.credentials) : mcp::secret_service_store(), blocking_)),
      mcp_handlers_(std::make_shared<mcp::HandlerSlots>()),
      hub_options_(with_state_parts(std::move(parts.hub_options), sign_ins_, mcp_handlers_)),
      mcp_route_wait_(parts.mcp_route_wait),
      roots_(std::move(parts.roots.roots)),
      hubs_([this] { return McpHub::create(blocking_, hub_options_); }, background_),
      sessions_(orchestrator::Sessions::Parts{model, bus, pending, *this, std::move(parts.sessions),
                                              std::move(parts.agent_executor), blocking_}) {}

std::vector<fs::path> AppState::roots() const {
  // Returns a copy so callers read it without holding the mutex.
  std::lock_guard lock(roots_mutex_);
  return roots_;
}

asio::awaitable<bool> AppState::register_root(fs::path new_root) {
  {
    std::lock_guard lock(roots_mutex_);
    // The check and the append happen under one lock, so two concurrent registrations of the same
    // root append it once.
    if (contains_root(roots_, new_root)) co_return false;
    roots_.push_back(new_root);
  }
  (void)hub_for_root(new_root);
  auto executor = co_await asio::this_coro::executor;
  // Spawned on the caller's executor into the background group and not awaited, and the reload
  // reports nothing.
  background_.spawn(executor, reload_root_hub(*this, std::move(new_root)));
  co_return true;
}

std::shared_ptr<McpHub> AppState::hub_for_root(const fs::path& hub_root) { return hubs_.hub_for_root(hub_root); }

asio::awaitable<std::shared_ptr<McpHub>> AppState::ensure_hub(fs::path hub_root) {
  auto ensuring = hubs_.ensure_hub(std::move(hub_root));
  co_return co_await std::move(ensuring);
}

asio::awaitable<std::shared_ptr<McpHub>> AppState::reload_hub(fs::path hub_root) {
  auto reloading = hubs_.reload(std::move(hub_root));
  co_return co_await std::move(reloading);
}

boost::system::result<fs::path, orchestrator::SessionError> AppState::resolve_root(
    std::optional<std::string_view> requested) const {
  auto resolved = api_gateway::resolve_root(*this, requested);
  if (resolved) return std::move(*resolved);
  switch (resolved.error()) {
    case RootError::unknown_root: return orchestrator::SessionError::unknown_root;
    case RootError::not_allowed: return orchestrator::SessionError::root_not_allowed;
  }
  return orchestrator::SessionError::unknown_root;
}

std::shared_ptr<orchestrator::ToolSource> AppState::tool_source(
    platform::Workspace workspace, std::shared_ptr<const tool_host::SessionPolicy> policy) {
  // Copied before workspace is moved into the registry, since the language-server and MCP tools
  // still need it.
  const fs::path session_root = workspace.root;
  auto tools = tool_host::ToolRegistry::create(std::move(workspace), policy, blocking());
  {
    std::lock_guard lock(terminals_mutex_);
    // Expired entries are pruned each time a registry is built, so the list does not grow with
    // finished sessions.
    std::erase_if(terminals_, [](const auto& manager) { return manager.expired(); });
    terminals_.push_back(tools.terminals);
  }
  // The language-server tools share the daemon's one table of servers.
  tools.register_tool(std::make_shared<morvaine::lsp::GetErrorsTool>(session_root, lsp, blocking()));
  tools.register_tool(std::make_shared<morvaine::lsp::FindReferencesTool>(session_root, lsp, blocking()));
  // The MCP tools the root's hub holds now, each behind the session's approval gate; a
  // hub that is not loaded yet adds none.
  for (auto& tool : hub_for_root(session_root)->tools()) {
    tools.register_tool(std::make_shared<mcp::GatedMcpTool>(std::move(tool), policy));
  }
  return std::make_shared<orchestrator::CopyToolSource>(std::move(tools));
}

asio::awaitable<void> AppState::stop_terminals() {
  std::vector<std::shared_ptr<tool_host::TerminalManager>> managers;
  {
    std::lock_guard lock(terminals_mutex_);
    // The mutex is held only to collect live managers, and the waits below run without it, as the
    // state's locks are never held across a wait.
    for (const auto& weak : terminals_) {
      if (auto manager = weak.lock()) managers.push_back(std::move(manager));
    }
  }
  // Every manager cancels its readers when asked, so all commands end together; the
  // managers stay held until their readers are done.
  std::vector<asio::awaitable<void>> stopped;
  stopped.reserve(managers.size());
  for (const auto& manager : managers) stopped.push_back(manager->stop());
  // Each stop is awaited in turn, and managers keeps every manager alive until the last one is
  // done.
  for (auto& each : stopped) co_await std::move(each);
}

boost::system::result<fs::path, RootError> resolve_root(const AppState& state,
                                                        std::optional<std::string_view> requested) {
  // An absent or empty request gets the default root without the registered-root check.
  if (!requested || requested->empty()) return state.root;
  auto canonical = canonical_or_none(fs::path(*requested));
  if (!canonical) return RootError::unknown_root;
  for (const auto& registered : state.roots()) {
    // Accepted when a registered root is a component-wise prefix of the canonical path, and the
    // first match ends the scan.
    if (platform::starts_with_components(*canonical, registered)) return std::move(*canonical);
  }
  return RootError::not_allowed;
}

asio::awaitable<void> reload_root_hub(AppState& state, fs::path hub_root) {
  auto reloading = state.reload_hub(std::move(hub_root));
  (void)co_await std::move(reloading);
}

asio::awaitable<void> start_mcp_servers(AppState& state) {
  auto reloading = state.reload_hub(state.root);
  auto hub = co_await std::move(reloading);
  std::size_t ready = 0;
  // Counts the servers in ready state after the reload, and the others are not reported here.
  for (const auto& status : hub->statuses()) {
    if (status.state == mcp::McpServerState::ready) ++ready;
  }
  platform::log::get("morvaine_orchestratord::state").info("mcp: {} server(s) ready", ready);
}

}  // namespace morvaine::api_gateway
