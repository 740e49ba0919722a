/*
 * Groups an agent's consecutive read, search and command tool calls into one explore group on the
 * session event bus, and summarises the group when it closes. open_explore_group starts a group on
 * first use with a fresh id, zeroed counters and an ExploreStart event, then counts each call by
 * tool name. close_explore_group publishes a RoundSummary built by round_summary_line, then an
 * ExploreEnd, and clears the id so the next open starts a new group. The other helpers run a tool
 * through the run's registry, relay a tool's progress as Terminal events, and log a warning for a
 * turn with no usable action.
 */
#include "morvaine/agent_runtime/step_groups.hpp"

#include <utility>
#include <vector>

#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/agent_runtime/output.hpp"
#include "morvaine/platform/log.hpp"

namespace morvaine::agent_runtime {

// Builds a one-line summary from the counters, joining only the nonzero parts. For example
// reads=2, searches=1, commands=0 gives "read 2 files" and "ran 1 search", joined as "read 2 files
// and ran 1 search" and capitalised to "Read 2 files and ran 1 search". All three at zero give an
// empty string.
std::string round_summary_line(std::uint32_t reads, std::uint32_t searches, std::uint32_t commands) {
  // A round that only ran commands gets its own wording, which mentions the terminal output, in
  // place of the joined list.
  if (reads == 0 && searches == 0 && commands > 0) {
    return commands == 1 ? std::string("Executed command and checked terminal output")
                         : "Executed " + std::to_string(commands) + " commands and checked terminal output";
  }
  std::vector<std::string> parts;
  if (reads > 0) parts.push_back(reads == 1 ? std::string("read 1 file") : "read " + std::to_string(reads) + " files");
  if (searches > 0) {
    parts.push_back(searches == 1 ? std::string("ran 1 search") : "ran " + std::to_string(searches) + " searches");
  }
  if (commands > 0) {
    parts.push_back(commands == 1 ? std::string("executed a command")
                                  : "executed " + std::to_string(commands) + " commands");
  }
  std::string line;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The last part is joined with " and " and earlier ones with ", ", so three parts read "read 1
    // file, ran 2 searches and executed a command".
    if (i > 0) line.append(i + 1 == parts.size() ? " and " : ", ");
    line.append(parts[i]);
  }
  // Only an ASCII lowercase first letter is raised; an empty line stays empty.
  if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
  return line;
}

// Every event is stamped with the run's session id and the given agent id before it goes on the
// run's bus.
void emit_event(const AgentRun& run, std::optional<platform::Uuid> agent_id, event_bus::EventKind kind) {
  run.services.bus.publish(event_bus::SessionEvent::create(run.config.session_id, agent_id, std::move(kind)));
}

void open_explore_group(const AgentRun& run, ExploreGroup& group, std::string_view tool_name) {
  // Only the first call of a group creates the id, resets the counters and announces the start;
  // later calls only count.
  if (!group.id) {
    group.id = platform::to_string(platform::new_uuid_v4());
    group.reads = group.searches = group.commands = 0;
    emit_event(run, run.config.agent_id,
               event_bus::ExploreStart{*group.id, std::string(kExploreDescription), std::nullopt, std::nullopt});
  }
  // Any tool other than grep or run_terminal is counted as a read.
  if (tool_name == "grep") {
    ++group.searches;
  } else if (tool_name == "run_terminal") {
    ++group.commands;
  } else {
    ++group.reads;
  }
}

void close_explore_group(const AgentRun& run, ExploreGroup& group) {
  // Closing when no group is open does nothing, so callers can close after any step.
  if (!group.id) return;
  // The id is taken out and reset before publishing, so the next open_explore_group starts a fresh
  // group whatever the bus does with the events.
  std::string id = std::move(*group.id);
  group.id.reset();
  emit_event(run, run.config.agent_id,
             event_bus::RoundSummary{round_summary_line(group.reads, group.searches, group.commands), group.reads,
                                     group.searches, std::nullopt, std::nullopt});
  emit_event(run, run.config.agent_id, event_bus::ExploreEnd{std::move(id), true});
}

boost::asio::awaitable<tool_host::ToolResult> run_tool_step(const AgentRun& run, std::string name,
                                                            platform::Json args) {
  co_return co_await run.tools.execute(std::move(name), std::move(args));
}

// Parameters are taken by value so the coroutine owns them for as long as it runs. The loop ends
// when recv yields nothing. A progress item that is not Output is still published, as a Terminal
// event carrying only the id.
boost::asio::awaitable<void> forward_events(std::string id, platform::Receiver<tool_host::ToolProgress> progress,
                                            event_bus::EventBus bus, platform::Uuid session_id,
                                            platform::Uuid agent_id) {
  while (auto item = co_await progress.recv()) {
    event_bus::Terminal terminal;
    terminal.id = id;
    if (auto* output = std::get_if<tool_host::ToolProgress::Output>(&item->item)) {
      terminal.chunk = std::move(output->chunk);
      terminal.stream = std::move(output->stream);
    }
    bus.publish(event_bus::SessionEvent::create(session_id, agent_id, std::move(terminal)));
  }
}

// Both previews are cut to 600 characters by truncate_chars and then JSON-escaped, so quotes and
// newlines stay inside one log line; the logged lengths are those of the full texts.
void log_agent_event(std::uint64_t stalled_turns, std::string_view content, std::string_view reasoning) {
  std::string content_preview;
  platform::write_json_string(content_preview, truncate_chars(content, 600));
  std::string reasoning_preview;
  platform::write_json_string(reasoning_preview, truncate_chars(reasoning, 600));
  platform::log::get("morvaine_agent_runtime")
      .warn(
          "agent turn produced no usable action stalled_turns={} content_len={} reasoning_len={} "
          "content_preview={} reasoning_preview={}",
          stalled_turns, content.size(), reasoning.size(), content_preview, reasoning_preview);
}

}  // namespace morvaine::agent_runtime
