#pragma once
//! The "Exploring the codebase" step group that folds an agent's consecutive reads,
//! searches and commands into one block, and the small pieces through which the agent
//! loop talks to the bus and the tool registry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "morvaine/event_bus/bus.hpp"
#include "morvaine/event_bus/event.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/platform/ids.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::agent_runtime {

struct AgentRun;

//! The open step group of a run, if any; at most one is open at a time.
struct ExploreGroup {
  std::optional<std::string> id;  //!< absent while closed
  std::uint32_t reads = 0;
  std::uint32_t searches = 0;  //!< calls of `grep`
  std::uint32_t commands = 0;  //!< calls of `run_terminal`
};

inline constexpr std::string_view kExploreDescription = "Exploring the codebase";

//! "Read 2 files, ran 1 search and executed a command"; the commands-only wording
//! "Executed command and checked terminal output" when nothing was read or searched.
std::string round_summary_line(std::uint32_t reads, std::uint32_t searches, std::uint32_t commands);

//! Opens the group when none is open (publishing `explore_start`), then counts the call.
void open_explore_group(const AgentRun& run, ExploreGroup& group, std::string_view tool_name);
//! Closes the open group, publishing `round_summary` and `explore_end`; nothing when
//! none is open.
void close_explore_group(const AgentRun& run, ExploreGroup& group);

//! One event of the run's session with the given agent id, on the run's bus.
void emit_event(const AgentRun& run, std::optional<platform::Uuid> agent_id, event_bus::EventKind kind);

//! Turns a tool call's live progress into `terminal` events with `id`: output pieces
//! with their chunk and stream, keep-alive ticks with the id alone. Ends when every
//! sender is gone and the channel is drained. Cancellation stops it between items.
boost::asio::awaitable<void> forward_events(std::string id, platform::Receiver<tool_host::ToolProgress> progress,
                                            event_bus::EventBus bus, platform::Uuid session_id,
                                            platform::Uuid agent_id);

//! One member of a parallel batch: the registry's call without a progress channel, its
//! result unchanged. Holds its own copies of the name and arguments.
boost::asio::awaitable<tool_host::ToolResult> run_tool_step(const AgentRun& run, std::string name,
                                                            platform::Json args);

//! The warning "agent turn produced no usable action" on "morvaine_agent_runtime", with
//! the stalled-turn count, the byte lengths of the answer and reasoning texts, and their
//! first 600 characters.
void log_agent_event(std::uint64_t stalled_turns, std::string_view content, std::string_view reasoning);

}  // namespace morvaine::agent_runtime
