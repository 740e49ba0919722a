/*
 * Decides whether a workspace path names a configuration file that tools must not change.
 * is_protected_config_path looks only at path components: anything at or below a kGitFolder
 * component, a toolchain file name anywhere, or a config file name directly inside one of its
 * listed folders. is_protected_config_file applies this check to both the lexical path and the
 * link-resolved path. It then compares the resolved path with each root's guarded entries, also
 * resolved, so a link leading into .git or onto a hooks file is caught.
 * names_protected_config_file first locates a raw string path inside the workspace roots.
 */
#include "morvaine/tool_host/protected_files.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace morvaine::tool_host {

namespace fs = std::filesystem;

namespace {

//! Whether `name` is one of `table`'s names.
template <std::size_t N>
bool is_named_in(const fs::path& name, const std::string_view (&table)[N]) {
  // Compares whole path components, so ".git" matches ".git" but not ".gitignore".
  return std::any_of(std::begin(table), std::end(table), [&](std::string_view entry) { return name == entry; });
}

//! A root's protected entries that may themselves be links elsewhere, with whether
//! everything below them is protected too.
struct GuardedEntry {
  std::string_view path;
  // True when everything beneath the entry is protected; false when only the entry itself is.
  bool tree;
};
constexpr GuardedEntry kRootEntries[] = {
    {".git", true},          {".git/hooks", true},         {".git/modules", true},
    {".git/config", false},  {".git/config.worktree", false},
    {".morvaine/hooks.json", false}, {".morvaine/mcp.json", false},
    {".cursor/hooks.json", false},   {".cursor/mcp.json", false},
    {".cargo/config", false},        {".cargo/config.toml", false},
    {"rust-toolchain", false},       {"rust-toolchain.toml", false},  {"rust-analyzer.toml", false},
};

}  // namespace

bool is_protected_config_path(const fs::path& path) {
  std::vector<fs::path> names;
  for (const auto& part : path) {
    // Drops the root "/" and the empty component a trailing slash produces.
    if (!part.empty() && part != "/") names.push_back(part);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Any component counts, so "sub/.git/objects/x" is protected too.
    if (names[i] == kGitFolder) return true;  // the entry itself or anything below it
  }
  // An empty path, or "/" alone, is not protected.
  if (names.empty()) return false;
  const fs::path& name = names.back();
  if (is_named_in(name, kToolchainFileNames)) return true;
  // A path of one name has no folder to pair with a config file name.
  if (names.size() < 2) return false;
  const fs::path& folder = names[names.size() - 2];
  return (is_named_in(name, kConfigFileNames) && is_named_in(folder, kConfigFolders)) ||
         (is_named_in(name, kCargoConfigNames) && folder == kCargoFolder);
}

bool is_protected_config_file(const platform::ConfinedRoots& roots, const platform::PathLocation& at) {
  // The lexical check comes first, so a protected name is refused however links resolve.
  if (is_protected_config_path(roots.lexical_path(at))) return true;
  // A path that cannot be followed to its end (a link loop) is judged by what it says.
  const auto real = roots.real_path(at);
  if (real && is_protected_config_path(*real)) return true;
  if (!real) return false;
  for (std::size_t root = 0; root < roots.roots().size(); ++root) {
    for (const GuardedEntry& entry : kRootEntries) {
      // A guarded entry that does not exist in this root has no real path and is skipped.
      const auto guarded = roots.real_path(platform::PathLocation{root, std::string(entry.path)});
      if (!guarded) continue;
      const fs::path relative = real->lexically_relative(*guarded);
      // An empty result means the two paths cannot be related at all.
      if (relative.empty()) continue;
      // "." means the path is the entry itself; for a tree entry with guarded /w/.git and real
      // /w/.git/objects/x, "objects/x" does not start with "..", so it is protected.
      if (relative == "." || (entry.tree && *relative.begin() != "..")) return true;
    }
  }
  return false;
}

bool names_protected_config_file(const platform::Workspace& workspace, std::string_view path) {
  auto roots = platform::ConfinedRoots::open(workspace);
  // When the roots cannot be opened, or the path cannot be located in them, the result is "not
  // protected".
  if (!roots) return false;
  auto at = roots->locate(path);
  return at && is_protected_config_file(*roots, *at);
}

}  // namespace morvaine::tool_host
