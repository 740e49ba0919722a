/*
 * Maps virtual paths under "/memories/" onto three scope folders (the user root, the session
 * folder and the repo folder), resolves and confines them, and builds listings and a digest of the
 * notes. `resolve` turns a virtual path into a `ResolvedMemoryPath`, which `open_note` and
 * `read_note` then open below its scope folder. `list_scopes` and `memory_tree_listing` share one
 * recursive walker, which visits entries in name order. `digest` reads each listed note that is
 * not in the session scope.
 */
#include "morvaine/tool_host/memory_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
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

// The memories folder is "memories" under MORVAINE_STATE_DIR when that is set. Otherwise it is
// under "$HOME/.morvaine", or "./.morvaine" when HOME is unset too.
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

// Each decoded code point becomes one character: itself when it is an ASCII letter or digit, '_'
// otherwise, so a multi-byte character gives a single '_'. Outer underscores are then trimmed. For
// example, "/home/a b" gives "_home_a_b", which becomes "home_a_b"; an all-underscore key becomes
// "default".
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
  // Leading slashes and a single "memories/" are dropped, so "notes.md", "/memories/notes.md" and
  // "memories/notes.md" all name the same user note.
  std::string_view rest = text::trim(virtual_path);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.starts_with("memories/")) rest.remove_prefix(9);

  fs::path base;
  std::string_view prefix;
  bool user_scope = false;
  // The rest picks its scope by prefix, and anything else falls into the user scope. For example,
  // "/memories/repo/a.md" leaves "a.md" under `repo_dir()` with the virtual path
  // "/memories/repo/a.md".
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
  // `virtual_path` is the canonical spelling that listings also use, while `written` keeps the
  // remainder exactly as the caller gave it.
  resolved.virtual_path = fmt::format("{}{}", prefix, rest);
  resolved.written = std::string(rest);
  resolved.scope_dir = base;
  // An empty remainder names the scope folder itself and leaves `relative` empty.
  if (rest.empty()) {
    resolved.file = base;
    return resolved;
  }
  // When no location inside `base` is found for the remainder, the path is reported as escaping
  // its scope.
  auto at = text::locate_in_workspace(text::Workspace{base, {}}, rest);
  if (!at) return ToolError::path_escape(std::string(rest));
  fs::path file = at->relative.empty() ? base : base / at->relative;
  // The user scope's top-level "session" and "repo" folders hold every workspace's
  // session and repo scopes; reaching them from the user scope would expose (or delete)
  // other workspaces' notes.
  if (user_scope && (text::starts_with_components(file, root_ / "session") ||
                     text::starts_with_components(file, root_ / "repo"))) {
    return ToolError::path_escape(std::string(rest));
  }
  resolved.file = std::move(file);
  resolved.relative = std::move(at->relative);
  return resolved;
}

// The scope folder is opened first and the note is opened relative to it, so confinement is
// enforced when the file is opened, not by the text of `note.file`.
platform::PathResult<platform::UniqueFd> MemoryStore::open_note(const ResolvedMemoryPath& note, int flags) {
  auto scope = platform::ConfinedRoots::open(note.scope_dir);
  if (!scope) return scope.error();
  return scope->open(platform::PathLocation{0, note.relative}, flags);
}

std::vector<MemoryEntry> MemoryStore::list_scopes() const {
  std::vector<MemoryEntry> entries;
  // These two top-level folders are left out of the user walk, because `resolve` refuses them for
  // the user scope.
  static const std::vector<std::string> kScopeFolders = {"session", "repo"};
  walk_memory_files(root_, std::string(kUserPrefix), kScopeFolders, "user", entries);
  walk_memory_files(session_dir(), std::string(kSessionPrefix), {}, "session", entries);
  walk_memory_files(repo_dir(), std::string(kRepoPrefix), {}, "repo", entries);
  // Sorting by virtual path merges the three scopes into a single order.
  std::sort(entries.begin(), entries.end(),
            [](const MemoryEntry& a, const MemoryEntry& b) { return a.path < b.path; });
  return entries;
}

// Blank, unreadable and session notes are skipped. The rest are fitted greedily, smallest content
// first with ties broken by path, under `kMemoryDigestCap`. A note that does not fit does not stop
// the loop, so a later one with a shorter path may still fit.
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
    auto content = read_note(*resolved);
    if (!content.text) continue;
    std::string_view trimmed = text::trim(*content.text);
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
    // The extra 4 bytes are the "## " and the newline of the block header; the blank lines between
    // blocks are not counted. For example, a 20-byte path with 100 bytes of content costs 124.
    std::size_t cost = c->path.size() + c->content.size() + 4;
    if (used + cost <= kMemoryDigestCap) {
      c->inlined = true;
      used += cost;
    }
  }

  // `candidates` is still in listing order, which is virtual-path order.
  std::vector<std::string> blocks;
  std::vector<std::string> overflow;
  // Inlined notes are emitted in path order. The ones that did not fit are gathered into one
  // bulleted block, which comes last.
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

// `raw` is what system calls are given. `name` is only for display and ordering, so two raw names
// that decode to the same lossy text stay distinct entries.
struct DirEntry {
  std::string name;  // lossy, for the virtual path and the order
  std::string raw;   // as the folder holds it
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

//! The entries of the open folder `fd` (taken over), sorted by name (bytes, names read
//! lossily); an entry that fails to be read ends the listing.
std::vector<DirEntry> sorted_entries(platform::UniqueFd fd, std::unique_ptr<DIR, DirCloser>& dir) {
  // The descriptor passes to the DIR stream only once `fdopendir` succeeds. Before that, `fd`
  // still owns it. `dir` is handed back so the caller can keep using `dirfd` while the entries are
  // walked.
  std::vector<DirEntry> entries;
  dir.reset(::fdopendir(fd.get()));
  if (!dir) return entries;
  (void)fd.release();
  // A null from `readdir` ends the loop, whether it marks the end of the folder or an error.
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    entries.push_back({text::to_utf8_lossy(raw), std::string(raw)});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

bool skipped(const std::vector<std::string>& skip, const std::string& name) {
  return std::find(skip.begin(), skip.end(), name) != skip.end();
}

//! Visits every note below the open folder `fd` (at `relative` below the scope folder),
//! depth first in name order. Folders are descended into only when they are folders
//! themselves, never through a link; a link to a file counts only when it stays inside
//! the scope, as opening the note would.
void walk_notes(const platform::ConfinedRoots& scope, platform::UniqueFd fd, const std::string& relative,
                const std::string& prefix, const std::vector<std::string>& skip,
                const std::function<void(const std::string&, std::uint64_t)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir;
  const auto entries = sorted_entries(std::move(fd), dir);
  if (!dir) return;
  // `dir_fd` belongs to the stream and stays valid only as long as `dir` lives.
  const int dir_fd = ::dirfd(dir.get());
  for (const auto& entry : entries) {
    // Only the top call receives a non-empty `skip`; recursive calls pass `{}`.
    if (skipped(skip, entry.name)) continue;
    const std::string virtual_path = prefix + entry.name;
    // `below` is built from raw names, so reopening it through `scope` reaches this same entry.
    const std::string below = relative.empty() ? entry.raw : relative + "/" + entry.raw;
    struct stat st {};
    // The entry is not followed here, so a link is seen as a link rather than as its target.
    if (::fstatat(dir_fd, entry.raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Subfolders are opened without following links, which keeps link cycles from looping.
      // O_NONBLOCK keeps the open from waiting.
      auto sub = platform::open_below_without_links(dir_fd, entry.raw, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
      if (sub) walk_notes(scope, std::move(*sub), below, virtual_path + "/", {}, visit);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link is opened through the confined scope, so a target outside the scope fails and is
      // skipped. A link to a folder is skipped as well. On success, `st` now describes the target.
      auto target = scope.open(platform::PathLocation{0, below}, O_PATH);
      if (!target || ::fstat(target->get(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    }
    // Only a regular file reports its size; any other kind of entry is listed with size 0.
    visit(virtual_path, S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0);
  }
}

//! Opens the folder `relative` of `scope_dir` and walks it; nothing when it cannot be.
void walk_scope_folder(const fs::path& scope_dir, const std::string& relative, const std::string& prefix,
                       const std::vector<std::string>& skip,
                       const std::function<void(const std::string&, std::uint64_t)>& visit) {
  // A scope or folder that cannot be opened yields no entries and no error.
  auto scope = platform::ConfinedRoots::open(scope_dir);
  if (!scope) return;
  auto top = scope->open(platform::PathLocation{0, relative}, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!top) return;
  walk_notes(*scope, std::move(*top), relative, prefix, skip, visit);
}

}  // namespace

void walk_memory_files(const fs::path& dir, const std::string& prefix, const std::vector<std::string>& skip,
                       std::string_view scope, std::vector<MemoryEntry>& out) {
  walk_scope_folder(dir, "", prefix, skip, [&](const std::string& virtual_path, std::uint64_t size) {
    out.push_back({virtual_path, std::string(scope), size});
  });
}

void memory_tree_listing(const ResolvedMemoryPath& folder, const std::string& prefix,
                         const std::vector<std::string>& skip, std::vector<std::string>& out) {
  walk_scope_folder(folder.scope_dir, folder.relative, prefix, skip,
                    [&](const std::string& virtual_path, std::uint64_t size) {
                      out.push_back(fmt::format("{}\t{}", virtual_path, size));
                    });
}

NoteRead read_note(const ResolvedMemoryPath& note) {
  NoteRead out;
  // O_NONBLOCK keeps opening a FIFO from blocking, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  auto fd = MemoryStore::open_note(note, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    out.escapes = fd.error().escapes;
    out.error = platform::errno_text(fd.error().code);
    return out;
  }
  std::size_t size = 0;
  // This rejects anything that is not a regular file and gives the size to read.
  if (auto bad = platform::check_regular_file(fd->get(), size)) {
    out.error = bad->message();
    return out;
  }
  std::string bytes;
  if (!platform::read_open_file(fd->get(), size, bytes, out.error)) return out;
  // UTF-8 is checked only after the whole note has been read.
  if (!text::is_valid_utf8(bytes)) {
    out.error = "stream did not contain valid UTF-8";
    return out;
  }
  out.text = std::move(bytes);
  return out;
}

}  // namespace morvaine::tool_host
