#pragma once
//! The arguments of the tools the agent loop carries out itself (`ask_question`,
//! `update_todos`, `launch_subagent`), the user's answers, and the small classifiers the
//! loop applies to every call. Arguments come from the model and are read leniently:
//! malformed input falls back to defaults, nothing fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/agent_runtime/protocol.hpp"
#include "morvaine/event_bus/event.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::agent_runtime {

struct AgentRun;

//! Sub-agents one `launch_subagent` call may start.
inline constexpr std::size_t kMaxSubagentsPerCall = 4;

//! {"question": text, "options": [{"label": text}...], "allow_custom": bool} from one
//! question spec; "(no question)" without a question text, allow_custom true by default.
Json parse_question_args(const Json& spec);

//! One entry per question: the answer object the user gave, {"choice": -1, "custom": s}
//! for a bare "answer" to the first question, else null.
Json normalize_question_answers(const Json& reply, std::size_t question_count);

//! One text per question: its custom text, the label of its choice, a bare "answer" for
//! the first question, else "(no response)".
std::vector<std::string> answers_as_text(const Json& reply,
                                         const std::vector<std::vector<std::string>>& labels);

//! A checklist update: the `todos` event to publish and the observation text.
struct TodosUpdate {
  event_bus::Todos event;
  std::string text;
};
TodosUpdate todos_update(const Json& args);
//! `todos_update`, publishing its event for the run's agent; answers the text.
std::string apply_todos_update(const AgentRun& run, const Json& args);

struct SubagentSpec {
  std::string name;
  std::string goal;

  friend bool operator==(const SubagentSpec&, const SubagentSpec&) = default;
};
//! At most four specs with a non-blank goal, from "agents" or the arguments themselves.
std::vector<SubagentSpec> parse_subagent_specs(const Json& args);

//! The risk a confirmation shows for a tool that needs approval: "modifies_remote" for
//! commands and MCP tools, "modifies_local" for file writes; none for other tools.
std::optional<std::string_view> tool_risk_label(const tool_host::ToolTraits& traits);

//! The shell command a call names ("command", else "cmd"), or "(command)".
std::string tool_command_text(const Json& args);

}  // namespace morvaine::agent_runtime
