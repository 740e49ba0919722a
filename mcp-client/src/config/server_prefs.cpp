/*
 * Keeps the user's list of disabled MCP servers in .morvaine/mcp-servers.json under the home
 * folder. Loading is lenient: a missing, unreadable or unparseable file gives an empty list.
 * set_server_disabled loads the list, changes it and rewrites the whole file atomically with
 * owner-only modes, one change at a time within this process.
 */
#include "morvaine/mcp/server_prefs.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "morvaine/mcp/config_loader.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::mcp {

namespace fs = std::filesystem;
using platform::JsonFieldRule;
using platform::json_member;
using platform::json_record;

namespace {

// "disabled" is defaulted, so {} reads as no disabled servers.
constexpr auto kServerPrefs = json_record<ServerPrefs>(
    "ServerPrefs", {json_member<&ServerPrefs::disabled>("disabled", JsonFieldRule::Defaulted)});

//! One change at a time in this process: each reads, alters and rewrites the whole file.
std::mutex& change_lock() {
  // The mutex is local to this process; it does not order changes made by other processes.
  static std::mutex lock;
  return lock;
}

}  // namespace

void read_from_json(platform::JsonValueReader& r, ServerPrefs& out) { kServerPrefs.read(r, out); }

std::string write_server_prefs(const ServerPrefs& prefs) {
  // Example: ["a", "b"] is written as {, then   "disabled": [, then the two names each on its own
  // line indented by four spaces, then   ], then }. An empty list gives "disabled": [] on one
  // line. Each name is escaped by dumping it as a JSON string.
  std::string out = "{\n  \"disabled\": [";
  for (std::size_t i = 0; i < prefs.disabled.size(); ++i) {
    out.append(i == 0 ? "\n    " : ",\n    ");
    out.append(platform::Json(prefs.disabled[i]).dump());
  }
  if (!prefs.disabled.empty()) out.append("\n  ");
  out.append("]\n}");
  return out;
}

fs::path server_prefs_path(const fs::path& home) { return home / ".morvaine" / "mcp-servers.json"; }

std::optional<fs::path> server_prefs_path() {
  auto home = home_directory();
  // Without a home there is no file: loading gives an empty list, and set_server_disabled does
  // nothing and reports no error.
  if (!home) return std::nullopt;
  return server_prefs_path(*home);
}

ServerPrefs load_server_prefs() {
  const auto path = server_prefs_path();
  return path ? load_server_prefs(*path) : ServerPrefs{};
}

ServerPrefs load_server_prefs(const fs::path& file) {
  const auto text = read_config_text(file);
  if (!text) return {};
  auto prefs = platform::read_json_text_as<ServerPrefs>(*text);
  // An unparseable file reads as empty, so the next change rewrites it holding only that change.
  return prefs ? std::move(*prefs) : ServerPrefs{};
}

std::optional<platform::FileError> set_server_disabled(std::string_view name, bool disabled) {
  const auto path = server_prefs_path();
  if (!path) return std::nullopt;
  return set_server_disabled(*path, name, disabled);
}

std::optional<platform::FileError> set_server_disabled(const fs::path& file, std::string_view name,
                                                      bool disabled) {
  std::lock_guard lock(change_lock());
  ServerPrefs prefs = load_server_prefs(file);
  // Erasing first removes every copy of the name, so it appears at most once; re-disabling a name
  // moves it to the end.
  std::erase(prefs.disabled, name);
  if (disabled) prefs.disabled.emplace_back(name);

  std::error_code ec;
  const fs::path folder = file.parent_path();
  // Modes are set only when create_directories reports that it made something, and only on the
  // last folder; a folder that already exists keeps its modes. A failure of either call ends the
  // change before the file is written.
  if (!folder.empty() && fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
  if (ec) return platform::FileError::system(ec.value());
  // Owner-only, and the name itself is replaced (a link there included).
  const platform::AtomicWriteOptions options{.mode = 0600, .keep_attributes = false, .follow_links = false};
  return platform::write_file_atomically(file, write_server_prefs(prefs), options);
}

}  // namespace morvaine::mcp
