#include "state/app_state.hpp"

#include <stdexcept>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "lsp/manager.hpp"
#include "lsp_tools/lsp_tools.hpp"
#include "morvaine/platform/workspace_path.hpp"

namespace morvaine::api_gateway {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string_view root_error_text(RootError error) {
  switch (error) {
    case RootError::unknown_root: return "unknown root";
    case RootError::not_allowed: return "root not allowed (register it first)";
  }
  return "unknown root";
}

void throw_exception_from_error(RootError error, const boost::source_location&) {
  throw std::runtime_error(std::string(root_error_text(error)));
}

namespace {

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool contains_root(const std::vector<fs::path>& roots, const fs::path& root) {
  for (const auto& r : roots) {
    if (platform::same_path_components(r, root)) return true;
  }
  return false;
}

}  // namespace

WorkspaceRoots collect_workspace_roots(const fs::path& default_root, std::optional<std::string_view> extra_roots) {
  WorkspaceRoots out;
  out.root = canonical_or_none(default_root).value_or(default_root);
  out.roots.push_back(out.root);
  if (!extra_roots) return out;
  std::string_view rest = *extra_roots;
  for (;;) {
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
      lsp(parts.lsp ? std::move(parts.lsp) : std::make_shared<LspManager>()),
      own_blocking_(parts.blocking ? nullptr : std::make_unique<platform::BlockingPool>(2)),
      blocking_(parts.blocking ? parts.blocking : own_blocking_.get()),
      roots_(std::move(parts.roots.roots)),
      sessions_(orchestrator::Sessions::Parts{model, bus, pending, *this, std::move(parts.sessions),
                                              std::move(parts.agent_executor), blocking_}) {}

std::vector<fs::path> AppState::roots() const {
  std::lock_guard lock(roots_mutex_);
  return roots_;
}

asio::awaitable<bool> AppState::register_root(fs::path new_root) {
  {
    std::lock_guard lock(roots_mutex_);
    if (contains_root(roots_, new_root)) co_return false;
    roots_.push_back(new_root);
  }
  auto hub = hub_for_root(new_root);
  auto executor = co_await asio::this_coro::executor;
  background_.spawn(executor, reload_root_hub(std::move(hub), std::move(new_root)));
  co_return true;
}

std::shared_ptr<McpHub> AppState::hub_for_root(const fs::path& hub_root) { return hubs_.hub_for_root(hub_root); }

asio::awaitable<std::shared_ptr<McpHub>> AppState::ensure_hub(fs::path hub_root) {
  co_return co_await hubs_.ensure_hub(std::move(hub_root));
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
  (void)hub_for_root(workspace.root);
  const fs::path session_root = workspace.root;
  auto tools = tool_host::LocalToolHost::create(std::move(workspace), std::move(policy), blocking());
  // The language-server tools share the daemon's one table of servers.
  tools.register_tool(std::make_shared<GetErrorsTool>(session_root, lsp));
  tools.register_tool(std::make_shared<FindReferencesTool>(session_root, lsp));
  return std::make_shared<orchestrator::CopyToolSource>(std::move(tools));
}

boost::system::result<fs::path, RootError> resolve_root(const AppState& state,
                                                        std::optional<std::string_view> requested) {
  if (!requested || requested->empty()) return state.root;
  auto canonical = canonical_or_none(fs::path(*requested));
  if (!canonical) return RootError::unknown_root;
  for (const auto& registered : state.roots()) {
    if (platform::starts_with_components(*canonical, registered)) return std::move(*canonical);
  }
  return RootError::not_allowed;
}

asio::awaitable<void> reload_root_hub(std::shared_ptr<McpHub> hub, fs::path hub_root) {
  co_await McpHub::reload(std::move(hub), std::move(hub_root));
}

}  // namespace morvaine::api_gateway
