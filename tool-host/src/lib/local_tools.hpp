#pragma once
//! Registration of the local tools of a session's registry.

#include <filesystem>
#include <memory>

#include "morvaine/tool_host/host.hpp"

namespace morvaine::tool_host::detail {

//! The shared parts the local tools are built from. `terminals` and `memory` start empty:
//! the registration creates them together with `run_terminal` and `memory`, and
//! `ToolRegistry::create` keeps them in the registry.
struct LocalToolParts {
  std::shared_ptr<const platform::Workspace> workspace;
  //! The root of `workspace`, shared with it.
  std::shared_ptr<const std::filesystem::path> root;
  std::shared_ptr<const SessionPolicy> policy;
  //! Where every tool runs its blocking work.
  platform::BlockingPool& pool;
  std::shared_ptr<TerminalManager> terminals;
  std::shared_ptr<MemoryStore> memory;
};

//! Registers the local tools in the order of the local tool table.
void register_local_tools(ToolRegistry& host, LocalToolParts& parts);

}  // namespace morvaine::tool_host::detail
