#pragma once
//! The "# Tools" section of the system prompt, the rule that decides whether an agent
//! is offered sub-agents, and the memory notes put in front of a run's first message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvaine::agent_runtime {

struct AgentRun;

//! The catalogue lines of the three tools the agent loop carries out itself.
std::string_view ask_question_line();
std::string_view update_todos_line();
std::string_view launch_subagent_line();

//! One "- {name}: {description}" line per registry tool (in the order given, which the
//! registry sorts by name), then the ask_question and update_todos lines, then the
//! launch_subagent line when sub-agents are offered; joined with LF, none at the end.
std::string catalogue_text(const std::vector<std::pair<std::string, std::string>>& tools,
                           bool offer_subagents);
//! The catalogue of the run's registry and sub-agent offer.
std::string tool_catalogue_text(const AgentRun& run);

//! Sub-agents are offered only at depth 0, and only on a model id (ASCII case ignored)
//! that holds no light word ("velto", "haiku", "nano", ":free", "gpt-4o-mini",
//! "flash-lite") and is a built-in id or holds a strong word.
bool subagents_allowed_for(std::uint8_t depth, std::string_view model_id);
bool subagents_allowed(const AgentRun& run);

//! The memory heading, the digest and the message; the message alone without a digest.
std::string memory_section(const std::optional<std::string>& digest, std::string message);
//! `memory_section` with the digest of the run's memory store, when it has one.
std::string memory_prompt_section(const AgentRun& run, std::string message);

}  // namespace morvaine::agent_runtime
