#pragma once
//! The MCP result records: content blocks and tool-call results, the initialize
//! result, the catalogue pages, and the prompt and resource results.
//!
//! Every record is read from the `result` value of a reply that has already been
//! parsed, never from text, so errors carry no position. Objects are read by key
//! (unknown keys skipped); unless noted a record is also accepted as a JSON array of
//! its fields in declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvaine/mcp/error.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::mcp {

using platform::Json;

// ---------------------------------------------------------------------------------------
// Content blocks and tool-call results

//! One content block, tagged by its "type". A block of any other type reads as
//! `Unknown` and keeps nothing of itself.
struct Content {
  struct Text {
    std::string text;
  };
  struct Image {
    std::string data;  //!< base64, as sent
    std::string mime_type;
  };
  struct Audio {
    std::string data;  //!< base64, as sent
    std::string mime_type;
  };
  struct Resource {
    Json resource;  //!< the embedded resource, unread
  };
  struct ResourceLink {
    std::string uri;
    std::optional<std::string> name;
  };
  struct Unknown {};

  std::variant<Text, Image, Audio, Resource, ResourceLink, Unknown> block;
};

//! The result of "tools/call".
struct CallToolResult {
  std::vector<Content> content;
  bool is_error = false;
  std::optional<Json> structured_content;
};

// ---------------------------------------------------------------------------------------
// Initialize result

//! What the server offers; each capability is kept as sent and only its presence
//! matters (JSON null counts as absent).
struct ServerCapabilities {
  std::optional<Json> tools;
  std::optional<Json> resources;
  std::optional<Json> prompts;
  std::optional<Json> logging;
};

struct ServerInfo {
  std::string name;
  std::string version;
};

struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  ServerInfo server_info;
};

// ---------------------------------------------------------------------------------------
// Catalogue

struct ToolDef {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<Json> input_schema;  //!< "inputSchema" (or "input_schema"), unexamined
};

struct ResourceDef {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size;
};

struct ResourceTemplateDef {
  std::string uri_template;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

struct PromptArgDef {
  std::string name;
  std::optional<std::string> description;
  bool required = false;
};

struct PromptDef {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<PromptArgDef> arguments;
};

//! One page of a list call; `next_cursor` is opaque and only sent back.
struct ToolsListResult {
  std::vector<ToolDef> tools;
  std::optional<std::string> next_cursor;
};
struct ResourcesListResult {
  std::vector<ResourceDef> resources;
  std::optional<std::string> next_cursor;
};
struct ResourceTemplatesListResult {
  std::vector<ResourceTemplateDef> resource_templates;
  std::optional<std::string> next_cursor;
};
struct PromptsListResult {
  std::vector<PromptDef> prompts;
  std::optional<std::string> next_cursor;
};

// ---------------------------------------------------------------------------------------
// Prompt and resource results

struct PromptMessage {
  std::string role;  //!< any text, kept as sent
  Content content;
};

//! The result of "prompts/get".
struct PromptGetResult {
  std::optional<std::string> description;
  std::vector<PromptMessage> messages;
};

//! One piece of a resource's contents; `blob` is base64 text, never decoded here.
struct ResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;
};

//! The result of "resources/read".
struct ResourceReadResult {
  std::vector<ResourceContents> contents;
};

// ---------------------------------------------------------------------------------------
// Reading

void read_from_json(platform::JsonValueReader& r, Content& out);
void read_from_json(platform::JsonValueReader& r, CallToolResult& out);
void read_from_json(platform::JsonValueReader& r, ServerCapabilities& out);
void read_from_json(platform::JsonValueReader& r, ServerInfo& out);
void read_from_json(platform::JsonValueReader& r, InitializeResult& out);
void read_from_json(platform::JsonValueReader& r, ToolDef& out);
void read_from_json(platform::JsonValueReader& r, ResourceDef& out);
void read_from_json(platform::JsonValueReader& r, ResourceTemplateDef& out);
void read_from_json(platform::JsonValueReader& r, PromptArgDef& out);
void read_from_json(platform::JsonValueReader& r, PromptDef& out);
void read_from_json(platform::JsonValueReader& r, ToolsListResult& out);
void read_from_json(platform::JsonValueReader& r, ResourcesListResult& out);
void read_from_json(platform::JsonValueReader& r, ResourceTemplatesListResult& out);
void read_from_json(platform::JsonValueReader& r, PromptsListResult& out);
void read_from_json(platform::JsonValueReader& r, PromptMessage& out);
void read_from_json(platform::JsonValueReader& r, PromptGetResult& out);
void read_from_json(platform::JsonValueReader& r, ResourceContents& out);
void read_from_json(platform::JsonValueReader& r, ResourceReadResult& out);

//! Reads the result of `method` as `T`; a value that does not fit is the protocol
//! error "bad {method} result: {reader's text}".
template <typename T>
McpResult<T> read_mcp_result(const Json& value, std::string_view method) {
  auto read = platform::read_json_value_as<T>(value);
  if (!read) {
    std::string text = "bad ";
    text.append(method).append(" result: ").append(read.error().message);
    return McpError::protocol(std::move(text));
  }
  return McpResult<T>(boost::system::in_place_value, std::move(*read));
}

}  // namespace morvaine::mcp
