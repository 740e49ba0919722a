#pragma once
//! The system prompt: who the agent is, how it works and narrates, its mode, whether
//! it may ask the user, its tools, and the one answer format it must use.

#include <optional>
#include <string>
#include <string_view>

namespace morvaine::agent_runtime {

struct AgentRun;

//! The names of the nine modes with a prompt of their own.
inline constexpr std::string_view kModeNames[] = {"ask",    "plan",     "test",      "build",      "debug",
                                                  "review", "refactor", "multitask", "orchestrate"};

//! The prompt of a mode, without its trailing white space; nothing unless `mode` equals
//! a mode name exactly.
std::optional<std::string_view> mode_prompt(std::string_view mode);

//! The fixed texts as the prompt uses them (trailing white space cut from the CR LF
//! texts; the autopilot paragraph and the output contract as stored).
std::string_view identity_text();
std::string_view main_prompt_text();
std::string_view narration_prompt_text();
std::string_view autopilot_paragraph();
std::string_view output_contract_text();

//! The system message from its parts: the fixed texts, the mode slot, the autopilot
//! slot, the "You are operating as" line (name and role as they are), the "# Tools"
//! section with `catalogue` and the "# Output contract" section.
std::string compose_system_prompt(std::string_view name, std::string_view role,
                                  const std::optional<std::string>& mode, bool autopilot,
                                  std::string_view catalogue);

//! The system message of a run, with the catalogue of its registry. Never fails.
std::string build_system_prompt(const AgentRun& run);

}  // namespace morvaine::agent_runtime
