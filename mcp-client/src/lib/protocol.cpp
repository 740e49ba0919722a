/*
 * Binds MCP result records to JSON for the platform reader. Most types use name-based json_record
 * tables, where a field is required, Defaulted (absent gives the default) or Optional. Content has
 * its own reader: it first parses the whole value, because its "type" tag may follow the members
 * it selects. select_variant sets the variant from the tag, then VariantFields maps keys to that
 * variant's fields. Objects are matched by key, while arrays take the tag first and then the
 * fields by position. Failures come back as text that read_from_json passes to the reader's fail.
 */
#include "morvaine/mcp/protocol.hpp"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>

namespace morvaine::mcp {

using platform::describe_json_value;
using platform::json_member;
using platform::json_record;
using platform::JsonFieldRule;
using platform::JsonValueReader;

namespace {

constexpr auto Defaulted = JsonFieldRule::Defaulted;
constexpr auto Optional = JsonFieldRule::Optional;

// ---------------------------------------------------------------------------------------
// Content: an internally tagged union, read from the parsed value itself because its
// tag may come after the members it selects.

std::string invalid_type(const Json& found, std::string_view expected) {
  // Builds text such as "invalid type: <found>, expected a string".
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

//! Reads a text field: only a JSON string, null included in the refusals.
bool take_text(Json& value, std::string& out, std::string& error) {
  if (!value.is_string()) {
    error = invalid_type(value, "a string");
    return false;
  }
  // Moves the string out of the parsed value, which is discarded after reading.
  out = std::move(value.get_ref<std::string&>());
  return true;
}

//! Fills the fields of one variant from its values in declared order (members by key,
//! or the elements after the tag), or gives the error text.
struct VariantFields {
  Content& out;
  std::string error;

  // Each list's positions are the field indexes fill uses; for media, 0 is data and 1 is mimeType,
  // so the order matters.
  static constexpr std::string_view kTextKeys[] = {"text"};
  static constexpr std::string_view kMediaKeys[] = {"data", "mimeType"};
  static constexpr std::string_view kResourceKeys[] = {"resource"};
  static constexpr std::string_view kLinkKeys[] = {"uri", "name"};

  std::span<const std::string_view> keys() const {
    // Cases go by variant index, so they must follow the alternatives' order in Content::block;
    // Unknown, or any other index, gets no keys and so no members read.
    switch (out.block.index()) {
      case 0: return kTextKeys;
      case 1:
      case 2: return kMediaKeys;
      case 3: return kResourceKeys;
      case 4: return kLinkKeys;
      default: return {};
    }
  }

  //! Field `index` (of `keys()`) from `value`.
  bool fill(std::size_t index, Json& value) {
    return std::visit(
        [&](auto& block) -> bool {
          using B = std::decay_t<decltype(block)>;
          if constexpr (std::is_same_v<B, Content::Text>) {
            return take_text(value, block.text, error);
          } else if constexpr (std::is_same_v<B, Content::Image> || std::is_same_v<B, Content::Audio>) {
            // Image and Audio share one layout: index 0 is data, anything else is the MIME type.
            return take_text(value, index == 0 ? block.data : block.mime_type, error);
          } else if constexpr (std::is_same_v<B, Content::Resource>) {
            // The resource is kept as raw JSON of any type, unchecked.
            block.resource = std::move(value);
            return true;
          } else if constexpr (std::is_same_v<B, Content::ResourceLink>) {
            if (index == 0) return take_text(value, block.uri, error);
            // A null name is accepted and leaves block.name untouched.
            if (value.is_null()) return true;
            std::string name;
            if (!take_text(value, name, error)) return false;
            block.name = std::move(name);
            return true;
          } else {
            // Unknown has no fields to fill.
            return true;
          }
        },
        out.block);
  }
};

bool select_variant(const Json& tag, Content& out, std::string& error) {
  // The tag must be a string; unknown string values are accepted further down, but a non-string
  // tag is an error.
  if (!tag.is_string()) {
    error = invalid_type(tag, "variant identifier");
    return false;
  }
  const auto& name = tag.get_ref<const std::string&>();
  if (name == "text") {
    out.block = Content::Text{};
  } else if (name == "image") {
    out.block = Content::Image{};
  } else if (name == "audio") {
    out.block = Content::Audio{};
  } else if (name == "resource") {
    out.block = Content::Resource{};
  } else if (name == "resource_link") {
    out.block = Content::ResourceLink{};
  } else {
    // Any other tag, e.g. "video", reads as Unknown and its members are ignored.
    out.block = Content::Unknown{};
  }
  return true;
}

std::string elements_in_sequence(std::size_t n) {
  // e.g. 1 gives "1 element in sequence", 2 gives "2 elements in sequence".
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

//! Reads `value` into `out`; the error text, or empty.
std::string read_content(Json& value, Content& out) {
  std::string error;
  if (value.is_object()) {
    // The tag is found by key wherever it sits among the members.
    auto tag = value.find("type");
    if (tag == value.end()) return "missing field `type`";
    if (!select_variant(*tag, out, error)) return error;
    VariantFields fields{out, {}};
    const auto keys = fields.keys();
    bool text_seen = false;
    // Members are walked in the object's order; keys not in the variant's list are skipped, and a
    // missing field other than text keeps its default.
    for (auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != key) continue;
        if (!fields.fill(i, member)) return fields.error;
        // Only Text has a required field, so the flag matters only for index 0.
        if (out.block.index() == 0) text_seen = true;
      }
    }
    if (out.block.index() == 0 && !text_seen) return "missing field `text`";
    return {};
  }
  if (value.is_array()) {
    // An empty array has no tag element.
    if (value.empty()) return "missing field `type`";
    if (!select_variant(value[0], out, error)) return error;
    VariantFields fields{out, {}};
    const auto keys = fields.keys();
    // given is the number of elements after the tag.
    const std::size_t given = value.size() - 1;
    // Text needs its single element; other variants accept fewer, e.g. ["image", "abc"] fills data
    // only.
    if (out.block.index() == 0 && given == 0) {
      return "invalid length 0, expected struct variant Content::Text with 1 element";
    }
    // Extra elements are counted, not read: ["text", "a", "b"] has given 2 and used 1, so "a" is
    // stored before the error "invalid length 2, expected 1 element in sequence".
    const std::size_t used = std::min(given, keys.size());
    for (std::size_t i = 0; i < used; ++i) {
      if (!fields.fill(i, value[i + 1])) return fields.error;
    }
    if (given > keys.size()) {
      return "invalid length " + std::to_string(given) + ", expected " + elements_in_sequence(used);
    }
    return {};
  }
  // Anything else, such as a string, number or null, is refused.
  return invalid_type(value, "internally tagged enum Content");
}

// ---------------------------------------------------------------------------------------
// Records bound by name

constexpr auto kCallToolResult = json_record<CallToolResult>("CallToolResult", {
    json_member<&CallToolResult::content>("content", Defaulted),
    json_member<&CallToolResult::is_error>("isError", Defaulted),
    json_member<&CallToolResult::structured_content>("structuredContent", Optional),
});

constexpr auto kServerCapabilities = json_record<ServerCapabilities>("ServerCapabilities", {
    json_member<&ServerCapabilities::tools>("tools", Optional),
    json_member<&ServerCapabilities::resources>("resources", Optional),
    json_member<&ServerCapabilities::prompts>("prompts", Optional),
    json_member<&ServerCapabilities::logging>("logging", Optional),
});

constexpr auto kServerInfo = json_record<ServerInfo>("ServerInfo", {
    json_member<&ServerInfo::name>("name", Defaulted),
    json_member<&ServerInfo::version>("version", Defaulted),
});

// Every field is Defaulted, so even {} reads, giving an empty protocol_version that connect treats
// as none reported.
constexpr auto kInitializeResult = json_record<InitializeResult>("InitializeResult", {
    json_member<&InitializeResult::protocol_version>("protocolVersion", Defaulted),
    json_member<&InitializeResult::capabilities>("capabilities", Defaulted),
    json_member<&InitializeResult::server_info>("serverInfo", Defaulted),
});

// A tool's schema is also accepted under the key "input_schema".
constexpr std::string_view kInputSchemaAliases[] = {"input_schema"};

// Only name is required for a tool.
constexpr auto kToolDef = json_record<ToolDef>("ToolDef", {
    json_member<&ToolDef::name>("name"),
    json_member<&ToolDef::title>("title", Optional),
    json_member<&ToolDef::description>("description", Optional),
    json_member<&ToolDef::input_schema>("inputSchema", Optional, kInputSchemaAliases),
});

// uri is required; a missing name defaults instead of failing.
constexpr auto kResourceDef = json_record<ResourceDef>("ResourceDef", {
    json_member<&ResourceDef::uri>("uri"),
    json_member<&ResourceDef::name>("name", Defaulted),
    json_member<&ResourceDef::title>("title", Optional),
    json_member<&ResourceDef::description>("description", Optional),
    json_member<&ResourceDef::mime_type>("mimeType", Optional),
    json_member<&ResourceDef::size>("size", Optional),
});

constexpr auto kResourceTemplateDef = json_record<ResourceTemplateDef>("ResourceTemplateDef", {
    json_member<&ResourceTemplateDef::uri_template>("uriTemplate"),
    json_member<&ResourceTemplateDef::name>("name", Defaulted),
    json_member<&ResourceTemplateDef::title>("title", Optional),
    json_member<&ResourceTemplateDef::description>("description", Optional),
    json_member<&ResourceTemplateDef::mime_type>("mimeType", Optional),
});

constexpr auto kPromptArgDef = json_record<PromptArgDef>("PromptArgDef", {
    json_member<&PromptArgDef::name>("name"),
    json_member<&PromptArgDef::description>("description", Optional),
    json_member<&PromptArgDef::required>("required", Defaulted),
});

constexpr auto kPromptDef = json_record<PromptDef>("PromptDef", {
    json_member<&PromptDef::name>("name"),
    json_member<&PromptDef::title>("title", Optional),
    json_member<&PromptDef::description>("description", Optional),
    json_member<&PromptDef::arguments>("arguments", Defaulted),
});

// A missing list reads as empty; no nextCursor means the last page, which ends request_pages.
constexpr auto kToolsListResult = json_record<ToolsListResult>("ToolsListResult", {
    json_member<&ToolsListResult::tools>("tools", Defaulted),
    json_member<&ToolsListResult::next_cursor>("nextCursor", Optional),
});

constexpr auto kResourcesListResult = json_record<ResourcesListResult>("ResourcesListResult", {
    json_member<&ResourcesListResult::resources>("resources", Defaulted),
    json_member<&ResourcesListResult::next_cursor>("nextCursor", Optional),
});

constexpr auto kResourceTemplatesListResult =
    json_record<ResourceTemplatesListResult>("ResourceTemplatesListResult", {
        json_member<&ResourceTemplatesListResult::resource_templates>("resourceTemplates", Defaulted),
        json_member<&ResourceTemplatesListResult::next_cursor>("nextCursor", Optional),
    });

constexpr auto kPromptsListResult = json_record<PromptsListResult>("PromptsListResult", {
    json_member<&PromptsListResult::prompts>("prompts", Defaulted),
    json_member<&PromptsListResult::next_cursor>("nextCursor", Optional),
});

// content is required and read by the Content reader; role defaults when absent.
constexpr auto kPromptMessage = json_record<PromptMessage>("PromptMessage", {
    json_member<&PromptMessage::role>("role", Defaulted),
    json_member<&PromptMessage::content>("content"),
});

constexpr auto kPromptGetResult = json_record<PromptGetResult>("PromptGetResult", {
    json_member<&PromptGetResult::description>("description", Optional),
    json_member<&PromptGetResult::messages>("messages", Defaulted),
});

constexpr auto kResourceContents = json_record<ResourceContents>("ResourceContents", {
    json_member<&ResourceContents::uri>("uri", Defaulted),
    json_member<&ResourceContents::mime_type>("mimeType", Optional),
    json_member<&ResourceContents::text>("text", Optional),
    json_member<&ResourceContents::blob>("blob", Optional),
});

constexpr auto kResourceReadResult = json_record<ResourceReadResult>("ResourceReadResult", {
    json_member<&ResourceReadResult::contents>("contents", Defaulted),
});

}  // namespace

void read_from_json(JsonValueReader& r, Content& out) {
  // The whole value is read before it is interpreted, since the tag may follow its members.
  Json value = r.read_value();
  // A failure is already recorded by the reader; reading further would only replace it.
  if (r.failed()) return;
  // An empty error string means the content was read.
  if (std::string error = read_content(value, out); !error.empty()) r.fail(std::move(error));
}

void read_from_json(JsonValueReader& r, CallToolResult& out) { kCallToolResult.read(r, out); }
void read_from_json(JsonValueReader& r, ServerCapabilities& out) { kServerCapabilities.read(r, out); }
void read_from_json(JsonValueReader& r, ServerInfo& out) { kServerInfo.read(r, out); }
void read_from_json(JsonValueReader& r, InitializeResult& out) { kInitializeResult.read(r, out); }
void read_from_json(JsonValueReader& r, ToolDef& out) { kToolDef.read(r, out); }
void read_from_json(JsonValueReader& r, ResourceDef& out) { kResourceDef.read(r, out); }
void read_from_json(JsonValueReader& r, ResourceTemplateDef& out) { kResourceTemplateDef.read(r, out); }
void read_from_json(JsonValueReader& r, PromptArgDef& out) { kPromptArgDef.read(r, out); }
void read_from_json(JsonValueReader& r, PromptDef& out) { kPromptDef.read(r, out); }
void read_from_json(JsonValueReader& r, ToolsListResult& out) { kToolsListResult.read(r, out); }
void read_from_json(JsonValueReader& r, ResourcesListResult& out) { kResourcesListResult.read(r, out); }
void read_from_json(JsonValueReader& r, ResourceTemplatesListResult& out) {
  kResourceTemplatesListResult.read(r, out);
}
void read_from_json(JsonValueReader& r, PromptsListResult& out) { kPromptsListResult.read(r, out); }
void read_from_json(JsonValueReader& r, PromptMessage& out) { kPromptMessage.read(r, out); }
void read_from_json(JsonValueReader& r, PromptGetResult& out) { kPromptGetResult.read(r, out); }
void read_from_json(JsonValueReader& r, ResourceContents& out) { kResourceContents.read(r, out); }
void read_from_json(JsonValueReader& r, ResourceReadResult& out) { kResourceReadResult.read(r, out); }

}  // namespace morvaine::mcp
