/*
 * Turns language-server JSON answers into `LspLocation`s and hover text, and builds the
 * text-document position parameters for requests. `parse_lsp_locations` accepts null, one item or
 * an array, and reads each item with `read_location`. That function takes either a `uri`/`range`
 * pair or a `targetUri` with its ranges, and drops items lacking either part. File paths become
 * relative to the workspace root when they lie inside it. Other file URIs become absolute native
 * paths, and non-file URIs keep their text. Malformed numbers turn into 0 instead of rejecting the
 * location.
 */
#include "morvaine/lsp/locations.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "morvaine/lsp/uri.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::lsp {

namespace fs = std::filesystem;

namespace {

//! A number of a range read as the daemon reports it: an unsigned integer kept in its
//! low 32 bits; anything else 0.
std::uint32_t position_number(const Json& parent, std::string_view key) {
  if (!parent.is_object()) return 0;
  const auto it = parent.find(key);
  if (it == parent.end()) return 0;
  // A value past 32 bits wraps: 4294967297 is read as 1.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  // Negative integers, floats and non-numbers all fall through to 0.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return 0;
}

// The pointer points into `object` and is valid only while it lives; it is null for a non-object
// or a missing key.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<LspLocation> read_location(const Json& item, const fs::path& root) {
  if (!item.is_object()) return std::nullopt;
  const Json* target = nullptr;
  const Json* range = nullptr;
  // "uri" is tried first, so an item that has both forms is read as a plain location.
  if (const Json* uri = member(item, "uri")) {
    target = uri;
    range = member(item, "range");
  } else if (const Json* target_uri = member(item, "targetUri")) {
    target = target_uri;
    range = member(item, "targetSelectionRange");
    // The selection range is preferred; the whole target range is the fallback.
    if (range == nullptr) range = member(item, "targetRange");
  }
  if (target == nullptr || range == nullptr) return std::nullopt;

  // A non-string URI is read as empty text.
  const std::string uri = target->is_string() ? target->get<std::string>() : std::string();
  LspLocation out;
  if (auto path = file_uri_path(uri)) {
    if (auto relative = relative_path_text(*path, root)) {
      out.path = std::move(*relative);
    } else {
      out.path = platform::to_utf8_lossy(path->native());
    }
  } else {
    out.path = uri;
  }
  // A missing "start" or "end" is read through this null value, so its numbers become 0 rather
  // than dropping the location.
  const Json null;
  const Json* start = member(*range, "start");
  const Json* end = member(*range, "end");
  out.line = position_number(start ? *start : null, "line");
  out.character = position_number(start ? *start : null, "character");
  out.end_line = position_number(end ? *end : null, "line");
  out.end_character = position_number(end ? *end : null, "character");
  return out;
}

}  // namespace

Json text_document_position(std::uint32_t line, std::uint32_t character, const std::string& uri) {
  Json params = Json::object();
  params["textDocument"] = Json{{"uri", uri}};
  params["position"] = Json{{"line", line}, {"character", character}};
  return params;
}

std::vector<LspLocation> parse_lsp_locations(const Json& result, const fs::path& root) {
  std::vector<LspLocation> out;
  auto add = [&](const Json& item) {
    if (auto location = read_location(item, root)) out.push_back(std::move(*location));
  };
  // A single object is treated as a one-item list.
  if (result.is_null()) return out;
  if (result.is_array()) {
    for (const auto& item : result) add(item);
  } else {
    add(result);
  }
  return out;
}

std::string lsp_hover_text(const Json& result) {
  const Json* contents = member(result, "contents");
  if (contents == nullptr) return {};
  // A piece is either a bare string or an object whose string "value" is taken; anything else
  // gives empty text.
  auto value_of = [](const Json& item) -> std::string {
    if (item.is_string()) return item.get<std::string>();
    const Json* value = member(item, "value");
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  if (contents->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& item : *contents) {
      // Every item adds a piece, even an empty one: ["a", 5, "b"] gives "a\n\nb".
      if (!first) out.push_back('\n');
      first = false;
      out += value_of(item);
    }
    return out;
  }
  // A number, boolean or null "contents" gives empty text.
  if (contents->is_string() || contents->is_object()) return value_of(*contents);
  return {};
}

}  // namespace morvaine::lsp
