#pragma once
//! The records of an `mcp.json` file: the file, one entry per server and what an entry
//! holds. Read once from the file's text; the daemon never writes them back.
//!
//! Reading is strict: a member of the wrong type anywhere, one malformed server entry
//! included, makes the whole file unreadable, with the reader's text and position.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/platform/json_reader.hpp"

namespace morvaine::mcp {

//! How a server is reached. `sse` and `http` both mean a remote server over HTTP.
enum class TransportKind : std::uint8_t { stdio, sse, http };

//! "stdio", "sse" or "http".
std::string_view to_string(TransportKind kind);

//! A fixed OAuth client for a server's sign-in, kept as written (not expanded).
struct McpStaticAuth {
  std::string client_id;                     //!< "CLIENT_ID"
  std::optional<std::string> client_secret;  //!< "CLIENT_SECRET"
  std::vector<std::string> scopes;           //!< "scopes"

  friend bool operator==(const McpStaticAuth&, const McpStaticAuth&) = default;
};

//! Display data for the IDE.
struct McpServerMeta {
  //! MCP tool name (as the server names it) to the title shown for it.
  std::map<std::string, std::string> ide_tool_titles;  //!< "ideToolTitles"

  friend bool operator==(const McpServerMeta&, const McpServerMeta&) = default;
};

//! One server's configuration as written: the members of a server entry other than
//! "envFile".
struct McpServerConfig {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::optional<McpStaticAuth> auth;
  //! Tool names left out of the server's tool list ("disabledTools", also "disabled_tools").
  std::vector<std::string> disabled_tools;
  //! "type", also "transport"; absent: remote when `url` is given, else stdio.
  std::optional<TransportKind> transport;
  std::optional<McpServerMeta> meta;  //!< "_meta"

  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

//! One entry of "mcpServers": the configuration plus the env file it names (a path
//! relative to the workspace root), all in one JSON object.
struct RawServer {
  std::optional<std::string> env_file;  //!< "envFile"
  McpServerConfig config;

  friend bool operator==(const RawServer&, const RawServer&) = default;
};

//! One `mcp.json` file. A name given twice keeps its last entry.
struct McpFile {
  std::map<std::string, RawServer> mcp_servers;  //!< "mcpServers"

  friend bool operator==(const McpFile&, const McpFile&) = default;
};

void read_from_json(platform::JsonValueReader& r, TransportKind& out);
void read_from_json(platform::JsonValueReader& r, McpStaticAuth& out);
void read_from_json(platform::JsonValueReader& r, McpServerMeta& out);
void read_from_json(platform::JsonValueReader& r, RawServer& out);
void read_from_json(platform::JsonValueReader& r, McpFile& out);

//! Reads a whole `mcp.json` text; only white space may follow the value.
platform::JsonResult<McpFile> read_mcp_file(std::string_view text);

//! One part of a qualified MCP tool name: ASCII letters, digits and "-" stay, every
//! other character (however many bytes it takes) becomes one "_", so the result has as
//! many characters as the input and is pure ASCII.
std::string sanitize_tool_name_part(std::string_view text);

}  // namespace morvaine::mcp
