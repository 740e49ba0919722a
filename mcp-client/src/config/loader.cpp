/*
 * Builds the MCP server configurations of a workspace. Up to four mcp.json files are read in a
 * fixed order, home before workspace and .cursor before .morvaine, and a later file replaces a
 * server of the same name as a whole; an unparseable file is logged and counts as empty. Each
 * server then gains the variables of its env file, unless its own env already names them, and has
 * its ${...} references expanded once against built-in variables, its env table and the daemon's
 * environment. Secret references are never expanded, so has_secret_reference still finds them
 * after loading.
 */
#include "morvaine/mcp/config_loader.hpp"

#include <cstdlib>
#include <utility>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::mcp {

namespace fs = std::filesystem;

namespace {

spdlog::logger& config_log() { return platform::log::get("morvaine_mcp_client::config"); }


//! The reader's error text without the string values it quotes: `string "…"` becomes
//! `string`, and an unknown variant loses its name. Keys, positions and the other kinds
//! of value stay, which is enough to find the fault.
std::string without_string_values(std::string_view message) {
  std::string out;
  constexpr std::string_view kVariant = "unknown variant `";
  // The backtick searched for must lie past the opening one, so the name itself is never kept.
  // Example: "unknown variant `x`, expected one of `stdio`, `sse`, `http`" becomes "unknown
  // variant, expected one of `stdio`, `sse`, `http`", because the copy starts just after the
  // closing backtick.
  if (message.starts_with(kVariant)) {
    const auto expected = message.rfind("`, expected");
    out = "unknown variant";
    if (expected != std::string_view::npos && expected >= kVariant.size()) out.append(message.substr(expected + 1));
    return out;
  }
  constexpr std::string_view kString = "string \"";
  // Each pass copies the text before a quoted value, writes "string" in its place and drops the
  // value. A backslash skips the next byte, so an escaped quote does not end the value. Example:
  // `invalid type: string "a\"b", expected u64` becomes `invalid type: string, expected u64`.
  for (;;) {
    const auto at = message.find(kString);
    if (at == std::string_view::npos) break;
    out.append(message.substr(0, at)).append("string");
    std::size_t pos = at + kString.size();
    while (pos < message.size() && message[pos] != '"') pos += message[pos] == '\\' ? 2 : 1;
    // The clamp covers a value with no closing quote: the whole rest of the message is dropped.
    message.remove_prefix(std::min(pos + 1, message.size()));
  }
  out.append(message);
  return out;
}

//! The root's last named component; empty when it has none (a file-system root, or a
//! path that ends in "..").
std::string_view last_component_text(const fs::path& root) {
  std::string_view last;
  // Example: "/work/proj/" yields the parts "/", "work", "proj" and an empty part for the trailing
  // separator; the root and the empty part are skipped, so the result is "proj". "/work/.." ends
  // in ".." and gives an empty result.
  for (const auto& part : root) {
    const std::string& text = part.native();
    if (text.empty() || text == "." || part == root.root_directory()) continue;
    last = std::string_view(text.data(), text.size());
  }
  return last == ".." ? std::string_view{} : last;
}

//! The daemon's own variable `name`; unset for the daemon's secrets, for names that no
//! environment entry can have, and for values that are not valid UTF-8.
std::optional<std::string> process_variable(const std::string& name) {
  // An empty name, or one holding '=' or a NUL byte, cannot name an environment entry, so it is
  // never passed to getenv.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  for (std::string_view secret : platform::kSecretEnvironmentNames) {
    if (name == secret) return std::nullopt;
  }
  const char* value = std::getenv(name.c_str());
  // A missing or non-UTF-8 value leaves the reference unresolved, and expand_config_vars then
  // writes it back as it was.
  if (value == nullptr || !platform::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A plain substring test: any "${secret:" counts, with or without a closing brace.
bool holds_secret(std::string_view text) { return text.find("${secret:") != std::string_view::npos; }

}  // namespace

// No value means the file could not be used; every caller treats that exactly like a missing file.
std::optional<std::string> read_config_text(const fs::path& path) { return platform::read_utf8_file(path).bytes; }

std::optional<fs::path> home_directory() {
  // HOME is consulted before USERPROFILE; with neither set there is no home, and only the
  // workspace files are read.
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  return std::nullopt;
}

// A home given in the options takes precedence over the environment.
std::optional<fs::path> McpConfigOptions::user_home() const { return home ? home : home_directory(); }

// The order matters: load_mcp_config lets later files win, so workspace files override home files,
// and .morvaine overrides .cursor at the same level.
std::vector<fs::path> mcp_config_files(const fs::path& root, const std::optional<fs::path>& home) {
  std::vector<fs::path> files;
  if (home) {
    files.push_back(*home / ".cursor" / "mcp.json");
    files.push_back(*home / ".morvaine" / "mcp.json");
  }
  files.push_back(root / ".cursor" / "mcp.json");
  files.push_back(root / ".morvaine" / "mcp.json");
  return files;
}

// A broken file yields no servers rather than failing the load, so the other files still count.
std::map<std::string, RawServer> parse_mcp_file(std::string_view text) {
  auto file = read_mcp_file(text);
  if (!file) {
    platform::JsonError error = file.error();
    error.message = without_string_values(error.message);
    config_log().warn("mcp: ignoring unparseable config: {}", error.to_string_with_location());
    return {};
  }
  return std::move(file->mcp_servers);
}

VariableTable parse_env_file(std::string_view text) {
  VariableTable vars;
  // Lines are split on '\n'; a '\r' is dropped only from lines that had a '\n' after them. Blank
  // lines, '#' comments and lines without '=' are skipped, and a later duplicate key overwrites an
  // earlier one.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = platform::trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Example: `export TOKEN = "a b"` gives the key TOKEN and the value a b. The prefix is removed
    // once, before the key and value are trimmed.
    if (line.starts_with("export ")) line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = platform::trim(line.substr(0, eq));
    std::string_view value = platform::trim(line.substr(eq + 1));
    // Quotes are removed only when both ends carry the same one: 'x' becomes x, while "x' and a
    // lone " are kept as written. No escapes are processed.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    vars[std::string(key)] = std::string(value);
  }
  return vars;
}

VariableTable builtin_variables(const fs::path& root, const std::optional<fs::path>& home) {
  // The separator is "/" on POSIX and "\" on Windows; it is exposed as both pathSeparator and the
  // "/" variable.
  const std::string separator(1, fs::path::preferred_separator);
  const std::string_view basename = last_component_text(root);
  return {
      {"userHome", home ? platform::to_utf8_lossy(home->native()) : std::string()},
      {"workspaceFolder", platform::to_utf8_lossy(root.native())},
      {"workspaceFolderBasename", basename.empty() ? platform::to_utf8_lossy(root.native()) : platform::to_utf8_lossy(basename)},
      {"pathSeparator", separator},
      {"/", separator},
  };
}

// Example: with env {TOKEN: abc}, "Bearer ${env:TOKEN}" gives "Bearer abc". "${X}" and "${env:X}"
// look up the same key, built-ins first, then the server's env, then the daemon's environment, so
// ${env:workspaceFolder} still gives the built-in. Inserted values are not scanned again, so a
// value containing "${...}" stays literal.
std::string expand_config_vars(std::string_view value, const VariableTable& builtins, const VariableTable& env) {
  std::string out;
  out.reserve(value.size());
  // "$", "{" and "}" are ASCII, so walking bytes meets them exactly where a walk over
  // characters would, and copies every other character whole.
  std::size_t pos = 0;
  while (pos < value.size()) {
    if (value[pos] != '$' || pos + 1 >= value.size() || value[pos + 1] != '{') {
      out.push_back(value[pos++]);
      continue;
    }
    // A "${" with no closing brace is copied as one plain byte, and scanning resumes at the '{'.
    const auto close = value.find('}', pos + 2);
    if (close == std::string_view::npos) {
      out.push_back(value[pos++]);
      continue;
    }
    // The first '}' closes the name: "${a${b}}" looks up "a${b" and leaves the last '}' as text.
    // "${}" has an empty name, which no table is expected to hold and process_variable refuses, so
    // it stays "${}".
    const std::string_view name = value.substr(pos + 2, close - pos - 2);
    pos = close + 1;
    std::optional<std::string> found;
    if (!name.starts_with("secret:")) {
      const std::string key(name.starts_with("env:") ? name.substr(4) : name);
      if (auto b = builtins.find(key); b != builtins.end()) {
        found = b->second;
      } else if (auto e = env.find(key); e != env.end()) {
        found = e->second;
      } else {
        found = process_variable(key);
      }
    }
    if (found) {
      out.append(*found);
    } else {
      // Unresolved and secret references are written back whole, which is what lets
      // has_secret_reference detect them after expansion.
      out.append("${").append(name).push_back('}');
    }
  }
  return out;
}

std::map<std::string, McpServerConfig> load_mcp_config(const fs::path& root) {
  return load_mcp_config(root, home_directory());
}

std::map<std::string, McpServerConfig> load_mcp_config(const fs::path& root, const McpConfigOptions& options) {
  return load_mcp_config(root, options.user_home());
}

std::map<std::string, McpServerConfig> load_mcp_config(const fs::path& root, const std::optional<fs::path>& home) {
  std::map<std::string, RawServer> merged;
  for (const fs::path& file : mcp_config_files(root, home)) {
    const auto text = read_config_text(file);
    if (!text) continue;
    // insert_or_assign replaces a server's whole entry; fields are never merged across files.
    for (auto& [name, server] : parse_mcp_file(*text)) merged.insert_or_assign(name, std::move(server));
  }

  const VariableTable builtins = builtin_variables(root, home);
  std::map<std::string, McpServerConfig> servers;
  for (auto& [name, raw] : merged) {
    McpServerConfig config = std::move(raw.config);
    if (raw.env_file) {
      // Relative to the root being loaded, whichever file named it.
      if (const auto text = read_config_text(root / *raw.env_file)) {
        // try_emplace keeps values from the server's own "env" over those from the env file.
        for (auto& [key, value] : parse_env_file(*text)) config.env.try_emplace(key, std::move(value));
      }
    }
    // Taken before any expansion: a value that refers to another keeps its reference.
    const VariableTable env_table = config.env;
    auto expand = [&](std::string& text) { text = expand_config_vars(text, builtins, env_table); };
    if (config.command) expand(*config.command);
    for (auto& arg : config.args) expand(arg);
    if (config.url) expand(*config.url);
    for (auto& [header, value] : config.headers) expand(value);
    // Env values are expanded against the snapshot taken before expansion, one level deep.
    // Example: env {A: "x", B: "${A}"} gives B = "x"; with {A: "${B}", B: "${A}"} each receives
    // the other's raw text, leaving A = "${A}" and B = "${B}".
    for (auto& [key, value] : config.env) expand(value);
    servers.emplace(name, std::move(config));
  }
  return servers;
}

TransportKind effective_transport(const McpServerConfig& config) {
  // An explicit "type" or "transport" wins; otherwise a url selects http, never sse, and no url
  // selects stdio.
  if (config.transport) return *config.transport;
  return config.url ? TransportKind::http : TransportKind::stdio;
}

McpResult<void> validate_server_config(const McpServerConfig& config) {
  if (effective_transport(config) == TransportKind::stdio) {
    // A command made only of white space counts as missing. A url on a stdio server is not
    // checked.
    if (!config.command || platform::trim(*config.command).empty()) return McpError::invalid_config("command is required");
    return {};
  }
  if (!config.url || !(config.url->starts_with("http://") || config.url->starts_with("https://"))) {
    return McpError::invalid_config("a valid http(s) url is required for remote servers");
  }
  return {};
}

// Inspects the same fields that load_mcp_config expands; header names and env keys are not looked
// at.
bool has_secret_reference(const McpServerConfig& config) {
  if (config.command && holds_secret(*config.command)) return true;
  for (const auto& arg : config.args) {
    if (holds_secret(arg)) return true;
  }
  if (config.url && holds_secret(*config.url)) return true;
  for (const auto& [name, value] : config.headers) {
    if (holds_secret(value)) return true;
  }
  for (const auto& [name, value] : config.env) {
    if (holds_secret(value)) return true;
  }
  return false;
}

}  // namespace morvaine::mcp
