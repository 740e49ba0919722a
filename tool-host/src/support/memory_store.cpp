#include "morvaine/tool_host/memory_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "morvaine/platform/env.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "support/memory_files.hpp"

namespace morvaine::tool_host {

namespace fs = std::filesystem;
namespace text = morvaine::platform;

namespace {

constexpr std::string_view kUserPrefix = "/memories/";
constexpr std::string_view kSessionPrefix = "/memories/session/";
constexpr std::string_view kRepoPrefix = "/memories/repo/";

}  // namespace

fs::path memories_root_from_env() {
  fs::path state;
  if (auto dir = morvaine::platform::env_text("MORVAINE_STATE_DIR")) {
    state = fs::path(*dir);
  } else {
    auto home = morvaine::platform::env_text("HOME");
    state = fs::path(home ? *home : std::string(".")) / ".morvaine";
  }
  return state / "memories";
}

std::string workspace_key(const fs::path& workspace_root) {
  std::string source = text::to_utf8_lossy(workspace_root.native());
  std::string key;
  std::size_t pos = 0;
  while (pos < source.size()) {
    char32_t c = text::decode_utf8(source, pos);
    bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    key.push_back(keep ? static_cast<char>(c) : '_');
  }
  auto first = key.find_first_not_of('_');
  if (first == std::string::npos) return "default";
  auto last = key.find_last_not_of('_');
  return key.substr(first, last - first + 1);
}

MemoryStore::MemoryStore(fs::path root, std::string key, platform::BlockingPool& pool)
    : root_(std::move(root)), key_(std::move(key)), pool_(&pool) {}

MemoryStore MemoryStore::create(const fs::path& workspace_root, platform::BlockingPool& pool) {
  return MemoryStore(memories_root_from_env(), workspace_key(workspace_root), pool);
}

MemoryPathResult MemoryStore::resolve(std::string_view virtual_path) const {
  // First of all: every scope check below compares whole texts, while the file calls
  // made with the result would stop at the NUL ("/memories/\0" names the whole folder).
  if (text::has_nul_byte(virtual_path)) return ToolError::invalid_args(std::string(kNulInPath));
  std::string_view rest = text::trim(virtual_path);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.starts_with("memories/")) rest.remove_prefix(9);

  fs::path base;
  std::string_view prefix;
  bool user_scope = false;
  if (rest.starts_with("session/")) {
    rest.remove_prefix(8);
    base = session_dir();
    prefix = kSessionPrefix;
  } else if (rest.starts_with("repo/")) {
    rest.remove_prefix(5);
    base = repo_dir();
    prefix = kRepoPrefix;
  } else {
    base = root_;
    prefix = kUserPrefix;
    user_scope = true;
  }

  ResolvedMemoryPath resolved;
  resolved.virtual_path = fmt::format("{}{}", prefix, rest);
  if (rest.empty()) {
    resolved.file = base;
    return resolved;
  }
  auto file = text::resolve_workspace_path(text::Workspace{base, {}}, rest);
  if (!file) return ToolError::path_escape(std::string(rest));
  // The user scope's top-level "session" and "repo" folders hold every workspace's
  // session and repo scopes; reaching them from the user scope would expose (or delete)
  // other workspaces' notes.
  if (user_scope && (text::starts_with_components(*file, root_ / "session") ||
                     text::starts_with_components(*file, root_ / "repo"))) {
    return ToolError::path_escape(std::string(rest));
  }
  resolved.file = std::move(*file);
  return resolved;
}

std::vector<MemoryEntry> MemoryStore::list_scopes() const {
  std::vector<MemoryEntry> entries;
  static const std::vector<std::string> kScopeFolders = {"session", "repo"};
  walk_memory_files(root_, std::string(kUserPrefix), kScopeFolders, "user", entries);
  walk_memory_files(session_dir(), std::string(kSessionPrefix), {}, "session", entries);
  walk_memory_files(repo_dir(), std::string(kRepoPrefix), {}, "repo", entries);
  std::sort(entries.begin(), entries.end(),
            [](const MemoryEntry& a, const MemoryEntry& b) { return a.path < b.path; });
  return entries;
}

std::optional<std::string> MemoryStore::digest() const {
  struct Candidate {
    std::string path;
    std::string content;
    bool inlined = false;
  };
  std::vector<Candidate> candidates;
  for (auto& entry : list_scopes()) {
    if (entry.scope == "session") continue;
    auto resolved = resolve(entry.path);
    if (!resolved) continue;
    auto content = read_utf8_file(resolved->file);
    if (!content.bytes) continue;
    std::string_view trimmed = text::trim(*content.bytes);
    if (trimmed.empty()) continue;
    candidates.push_back({std::move(entry.path), std::string(trimmed)});
  }
  if (candidates.empty()) return std::nullopt;

  std::vector<Candidate*> by_size;
  for (auto& c : candidates) by_size.push_back(&c);
  std::sort(by_size.begin(), by_size.end(), [](const Candidate* a, const Candidate* b) {
    if (a->content.size() != b->content.size()) return a->content.size() < b->content.size();
    return a->path < b->path;
  });
  std::size_t used = 0;
  for (Candidate* c : by_size) {
    std::size_t cost = c->path.size() + c->content.size() + 4;
    if (used + cost <= kMemoryDigestCap) {
      c->inlined = true;
      used += cost;
    }
  }

  // `candidates` is still in listing order, which is virtual-path order.
  std::vector<std::string> blocks;
  std::vector<std::string> overflow;
  for (const auto& c : candidates) {
    if (c.inlined) {
      blocks.push_back(fmt::format("## {}\n{}", c.path, c.content));
    } else {
      overflow.push_back(fmt::format("- {}", c.path));
    }
  }
  if (!overflow.empty()) {
    blocks.push_back(fmt::format(
        "## (not inlined — memory digest size cap reached)\nThese notes exist but did not fit. "
        "Read one with the memory tool if it is relevant:\n{}",
        fmt::join(overflow, "\n")));
  }
  return fmt::format("{}", fmt::join(blocks, "\n\n"));
}

}  // namespace morvaine::tool_host

namespace morvaine::tool_host {

namespace {

struct DirEntry {
  std::string name;
  fs::path path;
};

//! The readable entries of a folder, sorted by name (bytes, names read lossily).
std::vector<DirEntry> sorted_entries(const fs::path& dir) {
  std::vector<DirEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back({text::to_utf8_lossy(it->path().filename().native()), it->path()});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

enum class EntryKind { skip, folder, file };

//! A folder is descended into only when it is a real folder, not a link to one.
EntryKind classify(const fs::path& path, std::uint64_t& size) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return EntryKind::skip;
  if (fs::is_directory(st)) {
    auto link = fs::symlink_status(path, ec);
    if (ec || fs::is_symlink(link)) return EntryKind::skip;
    return EntryKind::folder;
  }
  size = fs::is_regular_file(st) ? fs::file_size(path, ec) : 0;
  if (ec) return EntryKind::skip;
  return EntryKind::file;
}

bool skipped(const std::vector<std::string>& skip, const std::string& name) {
  return std::find(skip.begin(), skip.end(), name) != skip.end();
}

}  // namespace

void walk_memory_files(const fs::path& dir, const std::string& prefix,
                       const std::vector<std::string>& skip, std::string_view scope,
                       std::vector<MemoryEntry>& out) {
  for (const auto& entry : sorted_entries(dir)) {
    if (skipped(skip, entry.name)) continue;
    std::string virtual_path = prefix + entry.name;
    std::uint64_t size = 0;
    switch (classify(entry.path, size)) {
      case EntryKind::skip: break;
      case EntryKind::folder: walk_memory_files(entry.path, virtual_path + "/", {}, scope, out); break;
      case EntryKind::file: out.push_back({virtual_path, std::string(scope), size}); break;
    }
  }
}

void memory_tree_listing(const fs::path& dir, const std::string& prefix,
                         const std::vector<std::string>& skip, std::vector<std::string>& out) {
  for (const auto& entry : sorted_entries(dir)) {
    if (skipped(skip, entry.name)) continue;
    std::string virtual_path = prefix + entry.name;
    std::uint64_t size = 0;
    switch (classify(entry.path, size)) {
      case EntryKind::skip: break;
      case EntryKind::folder: memory_tree_listing(entry.path, virtual_path + "/", {}, out); break;
      case EntryKind::file: out.push_back(fmt::format("{}\t{}", virtual_path, size)); break;
    }
  }
}

}  // namespace morvaine::tool_host
