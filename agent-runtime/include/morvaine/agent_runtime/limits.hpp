#pragma once
//! What the loop needs to know about a model: its context window and reply limit, the
//! model id an agent runs on, and whether an error reply rejects the output limit.
//! Pure functions; none fails.

#include <cstdint>
#include <string>
#include <string_view>

#include "morvaine/model_client/chat.hpp"

namespace morvaine::agent_runtime {

struct AgentSettings;

struct ModelLimits {
  std::uint64_t context_window = 0;
  std::uint32_t max_output = 0;

  friend bool operator==(const ModelLimits&, const ModelLimits&) = default;
};

//! Built-in ids ("auto", "velkor-...") get 200000 / 8192; other ids by the first family
//! whose fragment the ASCII-lower-cased id contains; 128000 / 8192 otherwise. The max
//! output never exceeds half the context window.
ModelLimits model_limits(std::string_view model_id);

//! True for "auto" and for "velkor-..." ids (ASCII case ignored): the daemon's own models.
bool is_builtin_model_id(std::string_view model_id);

//! The settings' `model_override` (even an empty one), else their class's id.
std::string model_id_for(const AgentSettings& settings);

//! A 400 or 422 status whose body names "max_tokens", "max_output_tokens" or
//! "max_completion" (ASCII case ignored): the provider rejects the output limit.
bool is_output_limit_error(const model_client::ModelError& error);

}  // namespace morvaine::agent_runtime
