/*
 * Describes each session request body as a constexpr field table that says, for every key, whether
 * it is required, defaulted or optional, and reads bodies through JsonValueReader::read_record.
 * The reader calls back with a field's index in its table, and each switch below maps that index
 * to a struct member. So a table's order, its case numbers and, in the positional form, the order
 * of the values must all stay in step. Image lists are read one element at a time through the
 * image record.
 */
#include "sessions/body.hpp"

namespace morvaine::api_gateway {

using platform::JsonFieldRule;
using platform::JsonFieldSpec;
using platform::JsonRecordSpec;
using platform::JsonValueReader;

namespace {

// Index 0 is media_type and index 1 is data, and read_image_part tests exactly these two indices.
constexpr JsonFieldSpec kImageFields[] = {{"media_type", JsonFieldRule::Required},
                                          {"data", JsonFieldRule::Required}};
constexpr JsonRecordSpec kImagePart{"ImagePart", kImageFields};

// Indices 0 to 5 match the cases of the AgentPlanBody reader: four required texts, the defaulted
// depends_on list and the optional mode.
constexpr JsonFieldSpec kAgentFields[] = {
    {"key", JsonFieldRule::Required},        {"name", JsonFieldRule::Required},
    {"role", JsonFieldRule::Required},       {"goal", JsonFieldRule::Required},
    {"depends_on", JsonFieldRule::Defaulted}, {"mode", JsonFieldRule::Optional},
};
constexpr JsonRecordSpec kAgentPlanBody{"AgentPlanBody", kAgentFields};

// Indices 0 to 14 match the cases of the CreateSessionBody reader and follow the struct's member
// order, which is the positional form. Inserting a key in the middle shifts every later case.
constexpr JsonFieldSpec kCreateFields[] = {
    {"goal", JsonFieldRule::Required},
    {"agents", JsonFieldRule::Required},
    {"images", JsonFieldRule::Defaulted},
    {"max_concurrency", JsonFieldRule::Defaulted},
    {"root", JsonFieldRule::Optional},
    {"permission", JsonFieldRule::Optional},
    {"allow", JsonFieldRule::Defaulted},
    {"deny", JsonFieldRule::Defaulted},
    {"privacy_strict", JsonFieldRule::Defaulted},
    {"model_class", JsonFieldRule::Optional},
    {"model_override", JsonFieldRule::Optional},
    {"reasoning_effort", JsonFieldRule::Optional},
    {"context_size", JsonFieldRule::Optional},
    {"spend_chunk_usd", JsonFieldRule::Optional},
    {"extra_roots", JsonFieldRule::Defaulted},
};
constexpr JsonRecordSpec kCreateSessionBody{"CreateSessionBody", kCreateFields};

// Indices 0 to 7 match the cases of the ContinueSessionBody reader; only message is required.
constexpr JsonFieldSpec kContinueFields[] = {
    {"message", JsonFieldRule::Required},         {"images", JsonFieldRule::Defaulted},
    {"model_class", JsonFieldRule::Optional},     {"model_override", JsonFieldRule::Optional},
    {"permission", JsonFieldRule::Optional},      {"reasoning_effort", JsonFieldRule::Optional},
    {"context_size", JsonFieldRule::Optional},    {"spend_chunk_usd", JsonFieldRule::Optional},
};
constexpr JsonRecordSpec kContinueSessionBody{"ContinueSessionBody", kContinueFields};

constexpr JsonFieldSpec kSteerFields[] = {{"message", JsonFieldRule::Required}};
constexpr JsonRecordSpec kSteerBody{"SteerBody", kSteerFields};

// Both members are read as strings, and any other index is ignored.
void read_image_part(JsonValueReader& reader, ImagePart& out) {
  reader.read_record(kImagePart, [&](std::size_t field, JsonValueReader& v) {
    if (field == 0) out.media_type = v.read_string();
    if (field == 1) out.data = v.read_string();
  });
}

}  // namespace

void read_image_parts(JsonValueReader& reader, std::vector<ImagePart>& out) {
  // Clearing first means the result holds only this list's elements, in the body's order; an empty
  // list leaves it empty.
  out.clear();
  reader.read_list([&](JsonValueReader& element) {
    ImagePart part;
    read_image_part(element, part);
    out.push_back(std::move(part));
  });
}

void read_from_json(JsonValueReader& reader, AgentPlanBody& out) {
  reader.read_record(kAgentPlanBody, [&](std::size_t field, JsonValueReader& v) {
    switch (field) {
      case 0: out.key = v.read_string(); break;
      case 1: out.name = v.read_string(); break;
      case 2: out.role = v.read_string(); break;
      case 3: out.goal = v.read_string(); break;
      // depends_on is read as a list through the reader's generic read, not element by element
      // here.
      case 4: v.read(out.depends_on); break;
      case 5: out.mode = v.read_string(); break;
    }
  });
}

void read_from_json(JsonValueReader& reader, CreateSessionBody& out) {
  reader.read_record(kCreateSessionBody, [&](std::size_t field, JsonValueReader& v) {
    switch (field) {
      case 0: out.goal = v.read_string(); break;
      // The agent list goes through the reader's generic read, while images use read_image_parts.
      case 1: v.read(out.agents); break;
      case 2: read_image_parts(v, out.images); break;
      // The numbers use separate typed reads: unsigned size for max_concurrency, 32-bit unsigned
      // for context_size and double for spend_chunk_usd.
      case 3: out.max_concurrency = v.read_usize(); break;
      case 4: out.root = v.read_string(); break;
      case 5: out.permission = v.read_string(); break;
      case 6: v.read(out.allow); break;
      case 7: v.read(out.deny); break;
      case 8: out.privacy_strict = v.read_bool(); break;
      case 9: out.model_class = v.read_string(); break;
      case 10: out.model_override = v.read_string(); break;
      case 11: out.reasoning_effort = v.read_string(); break;
      case 12: out.context_size = v.read_u32(); break;
      case 13: out.spend_chunk_usd = v.read_f64(); break;
      case 14: v.read(out.extra_roots); break;
    }
  });
}

void read_from_json(JsonValueReader& reader, ContinueSessionBody& out) {
  reader.read_record(kContinueSessionBody, [&](std::size_t field, JsonValueReader& v) {
    switch (field) {
      case 0: out.message = v.read_string(); break;
      case 1: read_image_parts(v, out.images); break;
      case 2: out.model_class = v.read_string(); break;
      case 3: out.model_override = v.read_string(); break;
      case 4: out.permission = v.read_string(); break;
      case 5: out.reasoning_effort = v.read_string(); break;
      case 6: out.context_size = v.read_u32(); break;
      case 7: out.spend_chunk_usd = v.read_f64(); break;
    }
  });
}

void read_from_json(JsonValueReader& reader, SteerBody& out) {
  reader.read_record(kSteerBody, [&](std::size_t field, JsonValueReader& v) {
    // Only index 0 exists in the steer table, so message is the single member read.
    if (field == 0) out.message = v.read_string();
  });
}

}  // namespace morvaine::api_gateway
