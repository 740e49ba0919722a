/*
 * Builds the model's system prompt from fixed texts. In order: identity, main instructions,
 * narration, an optional mode prompt and autopilot paragraph, the agent's name and role, the tool
 * catalogue, and the output contract.
 */
#include "morvaine/agent_runtime/prompts.hpp"

#include "fixed_texts.hpp"
#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/agent_runtime/catalogue.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::agent_runtime {

std::optional<std::string_view> mode_prompt(std::string_view mode) {
  // Names must match exactly and the first match wins. An unknown mode gives nothing, and
  // compose_system_prompt then leaves it out.
  for (const auto& m : detail::kModePrompts) {
    if (m.name == mode) return platform::trim_end(m.text);
  }
  return std::nullopt;
}

std::string_view identity_text() { return platform::trim_end(detail::kIdentityText); }
std::string_view main_prompt_text() { return platform::trim_end(detail::kMainPrompt); }
std::string_view narration_prompt_text() { return platform::trim_end(detail::kNarrationPrompt); }
std::string_view autopilot_paragraph() { return detail::kAutopilotParagraph; }
std::string_view output_contract_text() { return detail::kOutputContract; }

std::string compose_system_prompt(std::string_view name, std::string_view role,
                                  const std::optional<std::string>& mode, bool autopilot,
                                  std::string_view catalogue) {
  std::string out;
  // This is only a capacity hint. The extra 1024 bytes cover the joining text and the optional
  // mode and autopilot parts.
  out.reserve(detail::kIdentityText.size() + detail::kMainPrompt.size() +
              detail::kNarrationPrompt.size() + detail::kOutputContract.size() + 1024 +
              catalogue.size() + name.size() + role.size());
  out.append(identity_text());
  out.append("\n\n");
  out.append(main_prompt_text());
  out.append("\n\n");
  out.append(narration_prompt_text());
  out.push_back('\n');
  if (mode) {
    if (auto prompt = mode_prompt(*mode)) {
      out.push_back('\n');
      out.append(*prompt);
      out.push_back('\n');
    }
  }
  // Unlike most parts, the autopilot paragraph is appended as stored, not trimmed.
  if (autopilot) out.append(autopilot_paragraph());
  out.append("\nYou are operating as \"");
  out.append(name);
  out.append("\" (role: ");
  out.append(role);
  out.append(").\n\n# Tools\n");
  out.append(catalogue);
  out.append("\n\n# Output contract\n");
  out.append(output_contract_text());
  return out;
}

std::string build_system_prompt(const AgentRun& run) {
  const AgentConfig& c = run.config;
  // The catalogue text is built from the run, so the prompt lists the tools that run offers.
  return compose_system_prompt(c.name, c.role, c.mode, c.settings.autopilot, tool_catalogue_text(run));
}

}  // namespace morvaine::agent_runtime
