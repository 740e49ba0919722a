/*
 * Describes how an mcp.json file and its parts are read from JSON with the platform record
 * readers: each field's key, whether it is optional or defaulted, and the aliases accepted.
 * Transport kinds are read as one of three names or as a one-key object, the auth and meta records
 * are also accepted as arrays of their fields, and server entries only as objects. It also turns a
 * server or tool name into the characters allowed in a qualified tool name.
 */
#include <array>

#include <fmt/format.h>

#include "morvaine/mcp/config.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::mcp {

using platform::JsonFieldRule;
using platform::JsonKind;
using platform::JsonValueReader;
using platform::json_member;
using platform::json_record;

namespace {

// Position i in this table is TransportKind value i both when writing and when reading, so the
// table order must follow the enum.
constexpr std::array<std::string_view, 3> kTransportNames = {"stdio", "sse", "http"};

// "disabled_tools" is accepted in place of "disabledTools", and "transport" below in place of
// "type".
constexpr std::string_view kDisabledToolsAliases[] = {"disabled_tools"};
constexpr std::string_view kTypeAliases[] = {"transport"};

// The client keys are upper-case, as written in the file; a missing id or scopes takes the
// default, while a missing secret stays unset.
constexpr auto kStaticAuth = json_record<McpStaticAuth>(
    "McpStaticAuth", {
                         json_member<&McpStaticAuth::client_id>("CLIENT_ID", JsonFieldRule::Defaulted),
                         json_member<&McpStaticAuth::client_secret>("CLIENT_SECRET", JsonFieldRule::Optional),
                         json_member<&McpStaticAuth::scopes>("scopes", JsonFieldRule::Defaulted),
                     });

constexpr auto kServerMeta = json_record<McpServerMeta>(
    "McpServerMeta", {json_member<&McpServerMeta::ide_tool_titles>("ideToolTitles", JsonFieldRule::Defaulted)});

// A server entry is one object holding the configuration's members and "envFile"; it
// has no array form.
constexpr auto kRawServer = json_record<RawServer>(
    "RawServer",
    {
        {{"command", JsonFieldRule::Optional}, [](JsonValueReader& v, RawServer& o) { v.read(o.config.command); }},
        {{"args", JsonFieldRule::Defaulted}, [](JsonValueReader& v, RawServer& o) { v.read(o.config.args); }},
        {{"env", JsonFieldRule::Defaulted}, [](JsonValueReader& v, RawServer& o) { v.read(o.config.env); }},
        {{"url", JsonFieldRule::Optional}, [](JsonValueReader& v, RawServer& o) { v.read(o.config.url); }},
        {{"headers", JsonFieldRule::Defaulted}, [](JsonValueReader& v, RawServer& o) { v.read(o.config.headers); }},
        {{"auth", JsonFieldRule::Optional}, [](JsonValueReader& v, RawServer& o) { v.read(o.config.auth); }},
        {{"disabledTools", JsonFieldRule::Defaulted, kDisabledToolsAliases},
         [](JsonValueReader& v, RawServer& o) { v.read(o.config.disabled_tools); }},
        {{"type", JsonFieldRule::Optional, kTypeAliases},
         [](JsonValueReader& v, RawServer& o) { v.read(o.config.transport); }},
        {{"_meta", JsonFieldRule::Optional}, [](JsonValueReader& v, RawServer& o) { v.read(o.config.meta); }},
        json_member<&RawServer::env_file>("envFile", JsonFieldRule::Optional),
    },
    /*positional=*/false);

// With "mcpServers" absent the file parses to no servers rather than failing.
constexpr auto kMcpFile =
    json_record<McpFile>("McpFile", {json_member<&McpFile::mcp_servers>("mcpServers", JsonFieldRule::Defaulted)});

//! A record that is also accepted as an array of its fields, where an array longer than
//! the record is "invalid length {n}, expected {N} elements in sequence". None of these
//! records has a required field, so a shorter array leaves the rest at their defaults.
template <typename Out, std::size_t N>
void read_record_or_sequence(JsonValueReader& r, const platform::JsonRecord<Out, N>& record, Out& out) {
  // Anything other than an array, errors included, is left to the record's own reader.
  if (r.peek_kind() != JsonKind::Array) {
    record.read(r, out);
    return;
  }
  std::size_t count = 0;
  r.read_list([&](JsonValueReader& element) {
    if (count < N) {
      // A null at an Optional position leaves the field unset; at other positions the element is
      // always read. Example for the auth record: ["id", null, ["a"]] sets the client id to "id"
      // and the scopes to ["a"], and leaves the secret unset.
      if (record.specs[count].rule != JsonFieldRule::Optional || !element.read_null()) {
        record.reads[count](element, out);
      }
    } else {
      // Extra elements are skipped rather than read, but still counted, so the error can report
      // the array's real length.
      element.skip_value();
    }
    ++count;
  });
  // Example: a four-element auth array fails with "invalid length 4, expected 3 elements in
  // sequence". An earlier failure is left as the reported error.
  if (!r.failed() && count > N) {
    r.fail(fmt::format("invalid length {}, expected {}", count,
                       N == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", N)));
  }
}

}  // namespace

std::string_view to_string(TransportKind kind) { return kTransportNames[static_cast<std::size_t>(kind)]; }

// A kind is written as its name, or as an object whose single key is the name and whose
// value is null or an empty object.
void read_from_json(JsonValueReader& r, TransportKind& out) {
  if (r.peek_kind() != JsonKind::Object) {
    const std::size_t index = r.read_variant(kTransportNames);
    // The kind is assigned only for an index inside the table, so a failed read leaves it
    // unchanged.
    if (index < kTransportNames.size()) out = static_cast<TransportKind>(index);
    return;
  }
  const platform::Json value = r.read_value();
  if (r.failed()) return;
  // {"stdio": null} and {"http": {}} are accepted; {} and a two-key object are both refused here.
  if (value.size() != 1) {
    r.fail("invalid value: map, expected map with a single key");
    return;
  }
  const auto member = value.begin();
  const platform::Json& unit = member.value();
  // The key is copied into its own JSON value so the same variant reader, with the same error
  // text, applies to it.
  const platform::Json name_value = member.key();
  platform::JsonTreeReader name_reader(name_value);
  const std::size_t index = name_reader.read_variant(kTransportNames);
  if (name_reader.failed()) {
    r.fail(name_reader.error()->message);
    return;
  }
  // Example: {"sse": 1} fails with "invalid type: " followed by the description of 1 and ",
  // expected unit".
  if (!unit.is_null() && !(unit.is_object() && unit.empty())) {
    r.fail("invalid type: " + platform::describe_json_value(unit) + ", expected unit");
    return;
  }
  out = static_cast<TransportKind>(index);
}

void read_from_json(JsonValueReader& r, McpStaticAuth& out) { read_record_or_sequence(r, kStaticAuth, out); }
void read_from_json(JsonValueReader& r, McpServerMeta& out) { read_record_or_sequence(r, kServerMeta, out); }
void read_from_json(JsonValueReader& r, RawServer& out) { kRawServer.read(r, out); }
void read_from_json(JsonValueReader& r, McpFile& out) { kMcpFile.read(r, out); }

platform::JsonResult<McpFile> read_mcp_file(std::string_view text) {
  return platform::read_json_text_as<McpFile>(text);
}

// Works per decoded code point, so a multi-byte character such as "é" becomes a single "_".
// Example: "my.server v2" gives "my_server_v2". Different names can clean to the same text, since
// "a.b" and "a_b" both give "a_b".
std::string sanitize_tool_name_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = platform::decode_utf8(text, pos);
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

}  // namespace morvaine::mcp
