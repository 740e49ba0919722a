#pragma once
//! The daemon's one shared record. Start-up builds it once and keeps it behind one
//! shared handle; every route handler and background task holds a copy of the handle.
//!
//! Locks: `roots` and the hub map use mutexes that are never held across a wait (and
//! never two at once). The sessions keep their own locks (`orchestrator::Sessions`).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "morvaine/event_bus/bus.hpp"
#include "morvaine/event_bus/pending.hpp"
#include "morvaine/mcp/config_loader.hpp"
#include "morvaine/mcp/credential_store.hpp"
#include "morvaine/mcp/server_requests.hpp"
#include "morvaine/mcp/sign_in_store.hpp"
#include "morvaine/model_client/model_client.hpp"
#include "morvaine/orchestrator/sessions.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"
#include "state/hub_map.hpp"
#include "state/mcp_hub.hpp"

namespace morvaine::lsp {
class LspManager;
}

namespace morvaine::tool_host {
class TerminalManager;
}

namespace morvaine::api_gateway {

//! Why a root that a request names is not accepted.
enum class RootError {
  unknown_root,  //!< it cannot be canonicalised (it does not exist, or is unreadable)
  not_allowed,   //!< it lies under no registered root
};

//! "unknown root" / "root not allowed (register it first)".
std::string_view root_error_text(RootError error);

[[noreturn]] void throw_exception_from_error(RootError error, const boost::source_location& location);

//! The default workspace root and the registered roots, default root first.
struct WorkspaceRoots {
  std::filesystem::path root;
  std::vector<std::filesystem::path> roots;
};

//! The roots of a daemon whose default root is `default_root` (canonicalised when that
//! succeeds, otherwise kept exactly as given) and whose further roots are listed in
//! `extra_roots` (":"-separated; empty pieces and pieces that cannot be canonicalised
//! are skipped silently, duplicates compared component by component are left out).
WorkspaceRoots collect_workspace_roots(const std::filesystem::path& default_root,
                                       std::optional<std::string_view> extra_roots);

//! Also the sessions' view of the daemon (`orchestrator::SessionWorkspace`): their roots
//! are resolved against the registered ones, and their tools come from here.
class AppState final : private orchestrator::SessionWorkspace {
 public:
  struct Parts {
    WorkspaceRoots roots;
    event_bus::EventBus bus;
    std::shared_ptr<model_client::ModelClient> model;
    //! The sessions restored from their files.
    orchestrator::SessionStore::Entries sessions;
    //! Where session runs start their agents (start-up spreads them over the runtime's
    //! contexts); empty: on the executor of the run itself.
    std::function<boost::asio::any_io_executor()> agent_executor;
    //! The runtime's pool for blocking work. Outlives the state.
    platform::BlockingPool& blocking;
    //! The language-server table; absent: an empty one with the default limits.
    std::shared_ptr<morvaine::lsp::LspManager> lsp = nullptr;
    //! Where the MCP servers' sign-ins are kept; absent: the Secret Service.
    std::shared_ptr<mcp::CredentialStore> credentials = nullptr;
    //! How every root's hub connects its servers; its sign-in store is the state's.
    mcp::HubOptions hub_options = {};
    //! How long a /v1/mcp route waits for servers to connect or be listed again before
    //! it answers with the hub as it stands (the work goes on in the background).
    std::chrono::milliseconds mcp_route_wait = kMcpRouteWait;
  };

  static constexpr std::chrono::milliseconds kMcpRouteWait{3000};

  explicit AppState(Parts parts);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  //! The default workspace root; also the first registered root.
  const std::filesystem::path root;
  const event_bus::EventBus bus;
  const event_bus::PendingRequests pending;
  const std::shared_ptr<model_client::ModelClient> model;
  //! The daemon's one table of language servers, shared with every session's
  //! language-server tools.
  const std::shared_ptr<morvaine::lsp::LspManager> lsp;

  //! Where the sessions' tools run their blocking file work. Outlives every session.
  platform::BlockingPool& blocking() const { return blocking_; }

  //! Where every root's MCP configuration and the disabled list are read: the hubs'
  //! reloads and the routes alike.
  mcp::McpConfigOptions mcp_config() const { return {hub_options_.home}; }

  //! The MCP servers' stored sign-ins, shared by every hub's connections.
  const std::shared_ptr<mcp::SignInStore>& sign_ins() const { return sign_ins_; }

  //! Where every hub's connections look up the elicitation and sampling handlers; empty
  //! until start-up fills it, which it does before any server connects.
  mcp::HandlerSlots& mcp_handlers() const { return *mcp_handlers_; }

  //! A copy of the registered roots, in the order they were added.
  std::vector<std::filesystem::path> roots() const;

  //! Registers `root` (the canonical path of an existing directory). A root equal to a
  //! registered one, component by component, changes nothing; a new one is appended
  //! and its hub is reloaded in the background on the caller's executor, without
  //! waiting. True when the root was appended.
  boost::asio::awaitable<bool> register_root(std::filesystem::path root);

  //! The MCP hub of `root`, created empty when there is none; never loads anything.
  std::shared_ptr<McpHub> hub_for_root(const std::filesystem::path& root);
  //! The MCP hub of `root` with its entries written, never waiting for a server to
  //! connect: at once when a load of it has written them, else once the load that runs
  //! (or one started in the background when nobody loads it) has.
  boost::asio::awaitable<std::shared_ptr<McpHub>> ensure_hub(std::filesystem::path root);
  //! Reloads the MCP hub of `root` (created when there is none): configuration and
  //! preferences read again, every server reconnected; returns the hub once done, or
  //! once a newer reload superseded this one.
  boost::asio::awaitable<std::shared_ptr<McpHub>> reload_hub(std::filesystem::path root);

  //! See `Parts::mcp_route_wait`.
  std::chrono::milliseconds mcp_route_wait() const { return mcp_route_wait_; }

  //! Every session the daemon knows, live or restored, and their runs.
  orchestrator::Sessions& sessions() { return sessions_; }
  const orchestrator::Sessions& sessions() const { return sessions_; }

  //! Ends the background commands of every session's terminals that still run, with
  //! what they started, and waits until their readers have ended
  //! (`tool_host::TerminalManager::stop`). For the daemon's shutdown.
  //! Cancellation: throws `operation_aborted`; the commands end anyway.
  boost::asio::awaitable<void> stop_terminals();

  //! Tasks the state started and nobody waits for (hub reloads).
  platform::TaskGroup& background() { return background_; }

 private:
  boost::system::result<std::filesystem::path, orchestrator::SessionError> resolve_root(
      std::optional<std::string_view> requested) const override;
  //! One session's tool registry: the local tools bound to its workspace (root and extra
  //! roots) and `policy`, running their file work on the state's pool; the root's MCP
  //! hub is made (empty) when it has none.
  std::shared_ptr<orchestrator::ToolSource> tool_source(
      platform::Workspace workspace, std::shared_ptr<const tool_host::SessionPolicy> policy) override;

  platform::BlockingPool& blocking_;
  std::shared_ptr<mcp::SignInStore> sign_ins_;
  const std::shared_ptr<mcp::HandlerSlots> mcp_handlers_;
  mcp::HubOptions hub_options_;  // holds `sign_ins_` and `mcp_handlers_`
  std::chrono::milliseconds mcp_route_wait_;
  mutable std::mutex roots_mutex_;
  std::vector<std::filesystem::path> roots_;
  HubMap<McpHub> hubs_;
  //! The terminal managers of the registries `tool_source` built, so that their
  //! commands end with the daemon; expired ones are pruned as new ones come.
  std::mutex terminals_mutex_;
  std::vector<std::weak_ptr<tool_host::TerminalManager>> terminals_;
  orchestrator::Sessions sessions_;  // its runs use the roots and hubs above
  platform::TaskGroup background_;   // last: its tasks may use every member above
};

//! The workspace root a request names. Absent or empty: the default root, unchecked.
//! Otherwise the canonical form of the request's path (relative to the process's
//! directory), when it exists and lies under a registered root, component by component.
boost::system::result<std::filesystem::path, RootError> resolve_root(const AppState& state,
                                                                     std::optional<std::string_view> requested);

//! Loads a root's hub; started by `AppState::register_root`, reports nothing.
boost::asio::awaitable<void> reload_root_hub(AppState& state, std::filesystem::path root);

//! Loads the default root's MCP servers, then logs at info level "mcp: {} server(s)
//! ready". Start-up runs it in the state's background group, so the daemon serves while
//! the servers connect.
boost::asio::awaitable<void> start_mcp_servers(AppState& state);

}  // namespace morvaine::api_gateway
