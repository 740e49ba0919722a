#pragma once
//! A session's tool registry and its single dispatch path.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/tool_host/policy.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::platform {
class BlockingPool;
}

namespace morvaine::tool_host {

class MemoryStore;      // memory_store.hpp
class TerminalManager;  // terminal_manager.hpp

//! The set of tools a session's agents may call, keyed by name, with the shared parts
//! the tools and the agent loop need besides them.
//!
//! Copies share the tool objects, policy, terminals, memory store and workspace, but each has
//! its own map: a tool registered into one copy is not seen by the others. The map is
//! filled before agents run and only read afterwards, so each agent reads its own copy
//! without locking; the shared parts carry their own locks.
struct ToolRegistry {
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using ToolMap = std::unordered_map<std::string, std::shared_ptr<Tool>, NameHash, std::equal_to<>>;

  //! The registered tools, one per name.
  ToolMap tools;
  //! The session's policy; dispatch takes the hooks from it. May be absent.
  std::shared_ptr<const SessionPolicy> policy;
  //! The memory store, the same object that is registered as the `memory` tool. May be absent.
  std::shared_ptr<MemoryStore> memory;
  //! The background-terminal manager of `run_terminal` and `check_terminal`. May be absent.
  std::shared_ptr<TerminalManager> terminals;
  //! The session's workspace: its root and the extra roots it was created with. May be absent.
  std::shared_ptr<const platform::Workspace> workspace;
  //! The session's workspace root (the root of `workspace`). May be absent.
  std::shared_ptr<const std::filesystem::path> root;
  //! Where the tools' blocking work runs (the runtime's pool). Set by `create`.
  platform::BlockingPool* blocking = nullptr;

  //! A session's registry with the local tools registered, in the order of the local tool
  //! table, built from the shared workspace and policy. Every tool runs its file work on
  //! `pool`, which must outlive the registry and its copies.
  static ToolRegistry create(platform::Workspace workspace, std::shared_ptr<const SessionPolicy> policy,
                             platform::BlockingPool& pool);

  //! Adds `tool` under its name, silently replacing a tool of the same name.
  void register_tool(std::shared_ptr<Tool> tool);

  //! The traits of the tool registered under `name`; for a name no tool has, those of a
  //! tool that states none (`ToolTraits::unstated`), so a call of it is treated alike
  //! before it fails as not found.
  ToolTraits traits_of(std::string_view name) const;

  //! Every tool as (name, description), sorted by name in ascending byte order.
  std::vector<std::pair<std::string, std::string>> list_tools() const;

  //! The single road from an agent to a tool: looks the tool up ("tool not found: {}"
  //! when there is none, and no hook runs), runs the "preToolUse" hooks (a refusal is an
  //! output with `ok` false and the hooks' reason, and the tool does not run), calls the
  //! tool (with `progress` when given), appends the notices of background commands that
  //! finished meanwhile (not after `check_terminal`), and runs the "postToolUse" or
  //! "postToolUseFailure" hooks, whose verdict is ignored. `progress` is released when
  //! the call ends.
  //!
  //! The registry is read when the call is first awaited, before anything suspends; the
  //! tool and the shared parts are then held for the whole call, so the registry may go
  //! away meanwhile.
  //! On cancellation the running step is abandoned and no later step runs.
  boost::asio::awaitable<ToolResult> execute(std::string name, Json args,
                                             std::optional<ProgressSender> progress = std::nullopt) const;
};

//! The heading before the notices of finished background commands.
inline constexpr std::string_view kFinishedCommandsHeading = "\n\n--- background commands finished ---\n";

}  // namespace morvaine::tool_host
