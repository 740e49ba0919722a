#pragma once
//! Which MCP servers a workspace root has: up to four `mcp.json` files, read in order
//! (later files replace a server of the same name whole), each server's `envFile`
//! merged into its environment, and "${...}" variables expanded in its command,
//! arguments, url, header values and environment values.
//!
//! Variables: the built-ins (`userHome`, `workspaceFolder`, `workspaceFolderBasename`,
//! `pathSeparator`, `/`), then the server's own environment as written, then the
//! daemon's environment, except the daemon's model tokens (`VELKOR_MODELS_TOKEN`,
//! `MORVAINE_GATEWAY_TOKEN`), which are never expanded. "${secret:...}" references stay
//! as written, so that a server still waiting for a secret can be told apart.
//!
//! The workspace's files name commands that the daemon starts when the root loads:
//! only trusted workspaces should be opened.
//!
//! Everything here is synchronous; the loader blocks on file reads.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/mcp/config.hpp"
#include "morvaine/mcp/error.hpp"

namespace morvaine::mcp {

using VariableTable = std::map<std::string, std::string>;

//! The whole file as UTF-8 text; none when it is missing, not a regular file, unreadable
//! or not UTF-8. Blocking; never throws.
std::optional<std::string> read_config_text(const std::filesystem::path& path);

//! `HOME`, else `USERPROFILE`; a variable that is set counts whatever its value. None
//! with neither set.
std::optional<std::filesystem::path> home_directory();

//! Where the per-user configuration is read. The hub's reload and every route that
//! reads a root's configuration or the disabled list take it from the same options, so
//! a server that the listing shows is the server the routes find.
struct McpConfigOptions {
  //! The folder whose `.cursor/mcp.json`, `.morvaine/mcp.json` and
  //! `.morvaine/mcp-servers.json` are read; none: the home directory, looked up anew at
  //! each use.
  std::optional<std::filesystem::path> home;

  //! `home`, else `home_directory()`.
  std::optional<std::filesystem::path> user_home() const;
};

//! The configuration files of `root`, in the order they are read: `.cursor/mcp.json`
//! and `.morvaine/mcp.json` of `home` (when there is one), then of the root.
std::vector<std::filesystem::path> mcp_config_files(const std::filesystem::path& root,
                                                    const std::optional<std::filesystem::path>& home);

//! Every server of `root`'s configuration, by name. Never fails: missing and unreadable
//! files are passed over silently, unparseable ones with the warning "mcp: ignoring
//! unparseable config: {}". Blocking.
std::map<std::string, McpServerConfig> load_mcp_config(const std::filesystem::path& root);
std::map<std::string, McpServerConfig> load_mcp_config(const std::filesystem::path& root,
                                                       const std::optional<std::filesystem::path>& home);
std::map<std::string, McpServerConfig> load_mcp_config(const std::filesystem::path& root,
                                                       const McpConfigOptions& options);

//! The servers of one `mcp.json` text; an empty map (and the warning) when it does not
//! read. The warning carries the reader's text with every string value of the file
//! left out, so a mistyped secret never reaches the log.
std::map<std::string, RawServer> parse_mcp_file(std::string_view text);

//! The variables of an env file: "KEY=value" lines, "#" comments, an optional "export "
//! prefix, one pair of matching quotes around a value removed; a later key wins.
VariableTable parse_env_file(std::string_view text);

//! The built-in variables for `root` and `home` (the empty text without one).
VariableTable builtin_variables(const std::filesystem::path& root, const std::optional<std::filesystem::path>& home);

//! `value` with each "${name}" replaced (one leading "env:" of the name ignored) by the
//! first of `builtins`, `env` and the daemon's environment that defines it; unknown
//! names, "${secret:...}" and an unclosed "${" stay as written. Substituted text is
//! never scanned again.
std::string expand_config_vars(std::string_view value, const VariableTable& builtins, const VariableTable& env);

//! The kind the server is reached by: its `transport`, else remote with a `url` and
//! stdio without.
TransportKind effective_transport(const McpServerConfig& config);

//! Whether the server can be connected at all: invalid config "command is required"
//! for a stdio server without a command (or one of white space only), "a valid http(s)
//! url is required for remote servers" for a remote one without an http:// or
//! https:// url.
McpResult<void> validate_server_config(const McpServerConfig& config);

//! Whether the command, an argument, the url, a header value or an environment value
//! still refers to a secret ("${secret:").
bool has_secret_reference(const McpServerConfig& config);

}  // namespace morvaine::mcp
