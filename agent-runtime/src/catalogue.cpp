/*
 * Builds the run-dependent parts of the system prompt: the tool catalogue, with the loop's own
 * tool lines after the host's tools, and the memory section placed ahead of the message. The
 * sub-agent line is offered only as decided from the run's depth and its model id, which is
 * matched case-insensitively against two word lists and the built-in check. The AgentRun overloads
 * only gather tools, settings and the memory store for the pure functions.
 */
#include "morvaine/agent_runtime/catalogue.hpp"

#include <algorithm>
#include <array>

#include "fixed_texts.hpp"
#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/agent_runtime/limits.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/memory_store.hpp"

namespace morvaine::agent_runtime {
namespace {

// Substrings of a lower-cased model id that rule sub-agents out; they are checked first, so an id
// holding one of these and a strong word is still refused.
constexpr std::array<std::string_view, 6> kLightWords = {"velto", "haiku", "nano", ":free", "gpt-4o-mini",
                                                         "flash-lite"};
constexpr std::array<std::string_view, 10> kStrongWords = {
    "opus", "sonnet", "gpt-5", "gemini-2.5-pro", "gemini-3", "grok-4", "o3", "kimi-k2", "qwen3", "deepseek"};

// Plain substring search, so a short entry matches anywhere in the id, including inside a longer
// name.
template <std::size_t N>
bool holds_any(const std::string& folded, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return folded.find(w) != std::string::npos; });
}

}  // namespace

std::string_view ask_question_line() { return detail::kAskQuestionLine; }
std::string_view update_todos_line() { return detail::kUpdateTodosLine; }
std::string_view launch_subagent_line() { return detail::kLaunchSubagentLine; }

// Emits one "- name: description" line per tool in the given order, then the fixed lines, with no
// trailing line break. An empty list starts straight with the ask line.
std::string catalogue_text(const std::vector<std::pair<std::string, std::string>>& tools,
                           bool offer_subagents) {
  std::string out;
  for (const auto& [name, description] : tools) {
    out.append("- ");
    out.append(name);
    out.append(": ");
    out.append(description);
    out.push_back('\n');
  }
  out.append(detail::kAskQuestionLine);
  out.push_back('\n');
  out.append(detail::kUpdateTodosLine);
  if (offer_subagents) {
    out.push_back('\n');
    out.append(detail::kLaunchSubagentLine);
  }
  return out;
}

// Only depth 0 may launch sub-agents. Then a light word refuses, a built-in id accepts, and any
// other id needs a strong word.
bool subagents_allowed_for(std::uint8_t depth, std::string_view model_id) {
  if (depth != 0) return false;
  const std::string folded = platform::to_lower_ascii(model_id);
  if (holds_any(folded, kLightWords)) return false;
  if (is_builtin_model_id(folded)) return true;
  return holds_any(folded, kStrongWords);
}

// A missing digest returns the message untouched. Otherwise the output is the heading, the digest,
// a blank line, and then the message.
std::string memory_section(const std::optional<std::string>& digest, std::string message) {
  if (!digest) return message;
  std::string out =
      "# Memory (persistent notes \u2014 always in context)\n"
      "These are your saved notes across sessions. Consult them before acting and keep them current "
      "with the memory tool.\n\n";
  out.append(*digest);
  out.append("\n\n");
  out.append(message);
  return out;
}

std::string tool_catalogue_text(const AgentRun& run) {
  return catalogue_text(run.tools.list_tools(), subagents_allowed(run));
}

bool subagents_allowed(const AgentRun& run) {
  return subagents_allowed_for(run.config.depth, model_id_for(run.config.settings));
}

std::string memory_prompt_section(const AgentRun& run, std::string message) {
  // A run without a memory store gets its message back unchanged.
  if (!run.tools.memory) return message;
  return memory_section(run.tools.memory->digest(), std::move(message));
}

}  // namespace morvaine::agent_runtime
