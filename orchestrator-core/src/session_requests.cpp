/*
 * Reads the request bodies of the session endpoints out of JSON. Each body type has one constexpr
 * record table that names its JSON members and gives some of them a rule (Defaulted or Optional),
 * and the matching `read_from_json` overload hands the reader to that table. Images go through a
 * hand-written callback, `read_images`. The model settings sit at the top level of the JSON but
 * land in the nested `settings` member through `json_path`. `parse_model_class` turns the optional
 * model-class text into a model class and never fails.
 */
#include "morvaine/orchestrator/session_requests.hpp"

#include <utility>

#include "json_path.hpp"

namespace morvaine::orchestrator {

using detail::json_path;
using platform::json_member;
using platform::json_record;
using platform::JsonFieldRule;
using platform::JsonValueReader;

namespace {

// Both members are given without a rule. `read_images` reads every element of an "images" list
// through this table.
constexpr auto kImagePart = json_record<ImagePart>("ImagePart", {
    json_member<&ImagePart::media_type>("media_type"),
    json_member<&ImagePart::data>("data"),
});

//! A list of images, each read as "struct ImagePart".
void read_images(JsonValueReader& reader, std::vector<ImagePart>& out) {
  // Cleared first, so the list holds only the elements of this reading and nothing left in `out`
  // from before.
  out.clear();
  // `read_list` calls the lambda once per element. Each part is built fresh and moved in, so the
  // list keeps the JSON order.
  reader.read_list([&](JsonValueReader& element) {
    ImagePart part;
    kImagePart.read(element, part);
    out.push_back(std::move(part));
  });
}

// `key`, `name`, `role` and `goal` carry no rule. A missing `depends_on` is Defaulted, which makes
// the agent part of the first wave of a run.
constexpr auto kAgentPlanBody = json_record<AgentPlanBody>("AgentPlanBody", {
    json_member<&AgentPlanBody::key>("key"),
    json_member<&AgentPlanBody::name>("name"),
    json_member<&AgentPlanBody::role>("role"),
    json_member<&AgentPlanBody::goal>("goal"),
    json_member<&AgentPlanBody::depends_on>("depends_on", JsonFieldRule::Defaulted),
    json_member<&AgentPlanBody::mode>("mode", JsonFieldRule::Optional),
});

using Create = CreateSessionBody;
// Two entries are hand-written instead of using `json_member`: images go through `read_images`,
// and `max_concurrency` goes through `read_usize`. A defaulted concurrency of zero is raised to
// one later by `Orchestrator::create`.
constexpr auto kCreateSessionBody = json_record<Create>("CreateSessionBody", {
    json_member<&Create::goal>("goal"),
    json_member<&Create::agents>("agents"),
    {{"images", JsonFieldRule::Defaulted}, [](JsonValueReader& v, Create& o) { read_images(v, o.images); }},
    {{"max_concurrency", JsonFieldRule::Defaulted},
     [](JsonValueReader& v, Create& o) { o.max_concurrency = v.read_usize(); }},
    json_member<&Create::root>("root", JsonFieldRule::Optional),
    json_member<&Create::permission>("permission", JsonFieldRule::Optional),
    json_member<&Create::allow>("allow", JsonFieldRule::Defaulted),
    json_member<&Create::deny>("deny", JsonFieldRule::Defaulted),
    json_member<&Create::privacy_strict>("privacy_strict", JsonFieldRule::Defaulted),
    json_path<&Create::settings, &RequestedSettings::model_class>("model_class", JsonFieldRule::Optional),
    json_path<&Create::settings, &RequestedSettings::model_override>("model_override", JsonFieldRule::Optional),
    json_path<&Create::settings, &RequestedSettings::reasoning_effort>("reasoning_effort", JsonFieldRule::Optional),
    json_path<&Create::settings, &RequestedSettings::context_size>("context_size", JsonFieldRule::Optional),
    json_path<&Create::settings, &RequestedSettings::spend_chunk_usd>("spend_chunk_usd", JsonFieldRule::Optional),
    json_member<&Create::extra_roots>("extra_roots", JsonFieldRule::Defaulted),
});

using Continue = ContinueSessionBody;
// No agents, root, lists, extra roots or concurrency are read here. A follow-up takes those from
// the prior session's setup.
constexpr auto kContinueSessionBody = json_record<Continue>("ContinueSessionBody", {
    json_member<&Continue::message>("message"),
    {{"images", JsonFieldRule::Defaulted}, [](JsonValueReader& v, Continue& o) { read_images(v, o.images); }},
    json_path<&Continue::settings, &RequestedSettings::model_class>("model_class", JsonFieldRule::Optional),
    json_path<&Continue::settings, &RequestedSettings::model_override>("model_override", JsonFieldRule::Optional),
    json_member<&Continue::permission>("permission", JsonFieldRule::Optional),
    json_path<&Continue::settings, &RequestedSettings::reasoning_effort>("reasoning_effort", JsonFieldRule::Optional),
    json_path<&Continue::settings, &RequestedSettings::context_size>("context_size", JsonFieldRule::Optional),
    json_path<&Continue::settings, &RequestedSettings::spend_chunk_usd>("spend_chunk_usd", JsonFieldRule::Optional),
});

// A steer body holds only its message. Its length rule is applied later by `Sessions::steer`.
constexpr auto kSteerBody = json_record<SteerBody>("SteerBody", {json_member<&SteerBody::message>("message")});

}  // namespace

// Each overload only runs its record table. All field rules live in the tables above.
void read_from_json(JsonValueReader& reader, AgentPlanBody& out) { kAgentPlanBody.read(reader, out); }
void read_from_json(JsonValueReader& reader, CreateSessionBody& out) { kCreateSessionBody.read(reader, out); }
void read_from_json(JsonValueReader& reader, ContinueSessionBody& out) { kContinueSessionBody.read(reader, out); }
void read_from_json(JsonValueReader& reader, SteerBody& out) { kSteerBody.read(reader, out); }

// An absent text and an id that `model_class_from_id` does not know both give
// `kDefaultModelClass`, so an unknown `model_class` never refuses a request.
model_client::ModelClass parse_model_class(std::optional<std::string_view> text) {
  if (!text) return model_client::kDefaultModelClass;
  return model_client::model_class_from_id(*text).value_or(model_client::kDefaultModelClass);
}

}  // namespace morvaine::orchestrator
