#pragma once
//! The request records of the session API as the IDE sends them, and how they are read
//! from JSON: a record in object form or positional form (fields in declared order),
//! unlisted keys ignored, the JSON reader's refusals and texts. Their JSON keys are the
//! API's own and never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/model_client/chat.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::orchestrator {

using model_client::ImagePart;

//! One planned agent of a creation request.
struct AgentPlanBody {
  std::string key;
  std::string name;
  std::string role;
  std::string goal;
  std::vector<std::string> depends_on;
  std::optional<std::string> mode;
};

//! The agent settings a request may give. Each one absent is decided by the session:
//! a new session takes the default, a follow-up the prior session's; the spend chunk is
//! 5.0 for both.
struct RequestedSettings {
  std::optional<std::string> model_class;  //!< a model id; unknown ids give the default class
  std::optional<std::string> model_override;
  std::optional<std::string> reasoning_effort;
  std::optional<std::uint32_t> context_size;  //!< tokens
  std::optional<double> spend_chunk_usd;
};

//! POST /v1/orchestrator/sessions, positional order: goal, agents, images,
//! max_concurrency, root, permission, allow, deny, privacy_strict, model_class,
//! model_override, reasoning_effort, context_size, spend_chunk_usd, extra_roots.
struct CreateSessionBody {
  std::string goal;
  std::vector<AgentPlanBody> agents;
  std::vector<ImagePart> images;
  std::uint64_t max_concurrency = 3;
  std::optional<std::string> root;
  std::optional<std::string> permission;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool privacy_strict = false;
  RequestedSettings settings;
  std::vector<std::string> extra_roots;
};

//! POST /v1/orchestrator/sessions/:id/continue, positional order: message, images,
//! model_class, model_override, permission, reasoning_effort, context_size,
//! spend_chunk_usd.
struct ContinueSessionBody {
  std::string message;
  std::vector<ImagePart> images;
  std::optional<std::string> permission;
  RequestedSettings settings;
};

//! POST /v1/orchestrator/sessions/:id/steer.
struct SteerBody {
  std::string message;
};

void read_from_json(platform::JsonValueReader& reader, AgentPlanBody& out);
void read_from_json(platform::JsonValueReader& reader, CreateSessionBody& out);
void read_from_json(platform::JsonValueReader& reader, ContinueSessionBody& out);
void read_from_json(platform::JsonValueReader& reader, SteerBody& out);

//! The class whose model id equals `text` exactly; class 0 for no text or any other text.
model_client::ModelClass parse_model_class(std::optional<std::string_view> text);

}  // namespace morvaine::orchestrator
