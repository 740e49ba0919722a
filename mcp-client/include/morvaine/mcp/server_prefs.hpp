#pragma once
//! The user's switched-off MCP servers: bare server names in `mcp-servers.json` in the
//! `.morvaine` directory of the home directory, applying to every workspace root.
//!
//! Every call reads the file anew. Changes are serialised within the process and
//! written whole through a temporary file renamed into place (mode 0600), so neither a
//! concurrent change nor a crash mid-write loses the list. Blocking.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::mcp {

struct ServerPrefs {
  //! In the order they were switched off.
  std::vector<std::string> disabled;

  friend bool operator==(const ServerPrefs&, const ServerPrefs&) = default;
};

void read_from_json(platform::JsonValueReader& r, ServerPrefs& out);

//! The file's written form: two-space indentation, one name per line, no line break at
//! the end ("{\n  \"disabled\": []\n}" when empty).
std::string write_server_prefs(const ServerPrefs& prefs);

//! `{home}/.morvaine/mcp-servers.json`; none without a home directory.
std::optional<std::filesystem::path> server_prefs_path();
//! The preferences file under the home folder `home`.
std::filesystem::path server_prefs_path(const std::filesystem::path& home);

//! The list; empty when there is no home, no file, or a file that does not read.
ServerPrefs load_server_prefs();
ServerPrefs load_server_prefs(const std::filesystem::path& file);

//! Removes every entry of `name` and, when `disabled`, appends it; the file is written
//! on every call. Nothing happens without a home directory. The failure when the
//! directory cannot be created or the file written; none on success.
std::optional<platform::FileError> set_server_disabled(std::string_view name, bool disabled);
std::optional<platform::FileError> set_server_disabled(const std::filesystem::path& file, std::string_view name,
                                                       bool disabled);

}  // namespace morvaine::mcp
