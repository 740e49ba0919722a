/*
 * Maps a model id to its context window and output cap by case-insensitive substring match against
 * an ordered family table, with separate values for built-in ids and unknown ones. It also
 * recognises provider errors that complain about the output-token setting. model_id_for gives the
 * id these functions expect: the override when set, else the id of the model class.
 */
#include "morvaine/agent_runtime/limits.hpp"

#include "morvaine/agent_runtime/agent.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "morvaine/platform/text.hpp"

namespace morvaine::agent_runtime {
namespace {

// A family matches when any one of its fragments occurs in the folded id.
struct Family {
  std::initializer_list<std::string_view> fragments;
  ModelLimits limits;
};

// Tried in order; the first family with a matching fragment wins, so "sonnet" is
// looked for before "claude" and "kimi-k2" before "kimi".
const std::array<Family, 12> kFamilies = {{
    {{"gpt-5"}, {400000, 128000}},
    {{"gpt-4.1"}, {1047576, 32768}},
    {{"o4-mini", "o3"}, {200000, 100000}},
    {{"opus"}, {200000, 32000}},
    {{"sonnet"}, {200000, 64000}},
    {{"haiku", "claude"}, {200000, 8192}},
    {{"gemini-2.5", "gemini-3"}, {1048576, 65536}},
    {{"grok-4"}, {256000, 32768}},
    {{"kimi-k2", "kimi-2"}, {256000, 16384}},
    {{"kimi", "moonshot"}, {128000, 8192}},
    {{"deepseek-r"}, {131072, 65536}},
    {{"qwen3"}, {262144, 32768}},
}};

// kFallback serves ids that no family matches. kBuiltin serves "auto" and ids with the built-in
// prefix, which skip the table entirely.
constexpr ModelLimits kFallback{128000, 8192};
constexpr ModelLimits kBuiltin{200000, 8192};

}  // namespace

bool is_builtin_model_id(std::string_view model_id) {
  const std::string folded = platform::to_lower_ascii(model_id);
  return folded == "auto" || folded.starts_with("velkor-");
}

ModelLimits model_limits(std::string_view model_id) {
  if (is_builtin_model_id(model_id)) return kBuiltin;
  const std::string folded = platform::to_lower_ascii(model_id);
  ModelLimits limits = kFallback;
  for (const auto& family : kFamilies) {
    const bool match = std::any_of(family.fragments.begin(), family.fragments.end(),
                                   [&](std::string_view f) { return folded.find(f) != std::string::npos; });
    if (match) {
      limits = family.limits;
      break;
    }
  }
  // Caps the output at half the window. For example, a 131072-token window allows at most 65536,
  // and an unknown id keeps min(8192, 64000) = 8192.
  limits.max_output = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(limits.max_output, limits.context_window / 2));
  return limits;
}

std::string model_id_for(const AgentSettings& settings) {
  if (settings.model_override) return *settings.model_override;
  return std::string(model_client::model_id(settings.model_class));
}

// Only a 400 or 422 status counts, and only if its lower-cased body names one of the output-token
// parameters. Transport errors and other statuses return false.
bool is_output_limit_error(const model_client::ModelError& error) {
  const auto* status = std::get_if<model_client::ModelError::Status>(&error.value);
  if (status == nullptr || (status->code != 400 && status->code != 422)) return false;
  const std::string body = platform::to_lower_ascii(status->body);
  for (std::string_view name : {"max_tokens", "max_output_tokens", "max_completion"}) {
    if (body.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace morvaine::agent_runtime
