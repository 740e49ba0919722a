#pragma once
//! The request bodies of the session routes, read by the JSON body reader
//! (`read_json_body<T>`): a record in object form or positional form, unlisted keys
//! ignored, the reader's fixed refusals.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/model_client/chat.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::api_gateway {

//! An optional text of a body as a view, for the functions that take one.
inline std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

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

//! POST /v1/orchestrator/sessions. Fields in their declared order (the positional form).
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
  std::optional<std::string> model_class;
  std::optional<std::string> model_override;
  std::optional<std::string> reasoning_effort;
  std::optional<std::uint32_t> context_size;
  std::optional<double> spend_chunk_usd;
  std::vector<std::string> extra_roots;
};

//! POST /v1/orchestrator/sessions/:id/continue. Absent settings are inherited from the
//! prior session (`spend_chunk_usd`: 5.0).
struct ContinueSessionBody {
  std::string message;
  std::vector<ImagePart> images;
  std::optional<std::string> model_class;
  std::optional<std::string> model_override;
  std::optional<std::string> permission;
  std::optional<std::string> reasoning_effort;
  std::optional<std::uint32_t> context_size;
  std::optional<double> spend_chunk_usd;
};

//! POST /v1/orchestrator/sessions/:id/steer.
struct SteerBody {
  std::string message;
};

void read_from_json(platform::JsonValueReader& reader, AgentPlanBody& out);
void read_from_json(platform::JsonValueReader& reader, CreateSessionBody& out);
void read_from_json(platform::JsonValueReader& reader, ContinueSessionBody& out);
void read_from_json(platform::JsonValueReader& reader, SteerBody& out);

//! A list of "struct ImagePart" records (`media_type`, `data`, both required).
void read_image_parts(platform::JsonValueReader& reader, std::vector<ImagePart>& out);

}  // namespace morvaine::api_gateway
