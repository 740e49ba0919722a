// The `memory` tool: view, create, str_replace, insert, delete and rename notes through
// their virtual paths. The tool object is the session's `MemoryStore` itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "morvaine/platform/confined_fs.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/tool_host/memory_store.hpp"
#include "support/memory_files.hpp"

namespace morvaine::tool_host {

namespace fs = std::filesystem;
namespace platform = morvaine::platform;

namespace {

// The `memory` tool parses its JSON into `MemoryArgs`, and `call` then runs one
// `MemoryCommands::run` on the store's pool. Each command resolves its virtual paths through
// `MemoryStore::resolve`, opens the note's parent folder below the scope folder (`note_parent`)
// and works relative to that folder descriptor with `fstatat`, `unlinkat` or `renameat`. Every
// write goes through `write_note`, which creates missing folders and writes atomically. The
// memories root, which holds every workspace's session and repo scopes, is hidden from views and
// refused for delete and rename.
constexpr std::string_view kMemoryDescription =
    "Persistent notes that survive across turns and sessions, under a virtual /memories/ tree "
    "with three scopes: /memories/ (user, shared by every workspace — keep project facts OUT of "
    "it), /memories/session/ (working notes for this workspace's current line of work) and "
    "/memories/repo/ (durable notes for this workspace). Session and repo scopes are "
    "per-workspace: you can never see another project's notes there, so never label a note "
    "with which project it belongs to. Use it to keep a plan document and record durable facts, "
    "conventions, and decisions; consult it before starting work. args: "
    "{\"command\":\"view|create|str_replace|insert|delete|rename\", \"path\":\"/memories/…\", "
    "\"file_text\":\"…\", \"old_str\":\"…\", \"new_str\":\"…\", \"insert_line\":N, "
    "\"insert_text\":\"…\", \"old_path\":\"/memories/…\", \"new_path\":\"/memories/…\", "
    "\"view_range\":[start,end]}";

// Line numbers as given; `view` treats them as 1-based and inclusive and clamps them.
struct ViewRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

//! `[start, end]`: exactly two signed integers.
void read_from_json(platform::JsonValueReader& r, ViewRange& out) {
  // Elements after the second are skipped but still counted, so the length message reports the
  // real size.
  std::size_t count = 0;
  r.read_list([&](platform::JsonValueReader& element) {
    switch (count++) {
      case 0: out.start = element.read_i64(); break;
      case 1: out.end = element.read_i64(); break;
      default: element.skip_value(); break;
    }
  });
  // An element that failed to read (not an integer) keeps its own error, and the length checks are
  // skipped.
  if (r.failed()) return;
  // [5] gives "invalid length 1, expected a tuple of size 2"; [1,2,3] gives "invalid length 3,
  // expected fewer elements in array".
  if (count < 2) r.fail(fmt::format("invalid length {}, expected a tuple of size 2", count));
  if (count > 2) r.fail(fmt::format("invalid length {}, expected fewer elements in array", count));
}

// Only `command` is required by the parser; each command checks the fields it needs and answers
// `invalid_args` when one is missing.
struct MemoryArgs {
  std::string command;
  std::optional<std::string> path;
  std::optional<std::string> file_text;
  std::optional<std::string> old_str;
  std::optional<std::string> new_str;
  // Read as an unsigned count, so a negative `insert_line` fails the parse.
  std::optional<std::size_t> insert_line;
  std::optional<std::string> insert_text;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::optional<ViewRange> view_range;
};

using platform::JsonFieldRule;
using platform::json_member;

constexpr auto kMemoryArgs = platform::json_record<MemoryArgs>(
    "MemoryArgs",
    {
        json_member<&MemoryArgs::command>("command"),
        json_member<&MemoryArgs::path>("path", JsonFieldRule::Optional),
        json_member<&MemoryArgs::file_text>("file_text", JsonFieldRule::Optional),
        json_member<&MemoryArgs::old_str>("old_str", JsonFieldRule::Optional),
        json_member<&MemoryArgs::new_str>("new_str", JsonFieldRule::Optional),
        // "usize" in the reader's texts, as a native-width count.
        {{"insert_line", JsonFieldRule::Optional},
         [](platform::JsonValueReader& v, MemoryArgs& out) { out.insert_line = v.read_usize(); }},
        json_member<&MemoryArgs::insert_text>("insert_text", JsonFieldRule::Optional),
        json_member<&MemoryArgs::old_path>("old_path", JsonFieldRule::Optional),
        json_member<&MemoryArgs::new_path>("new_path", JsonFieldRule::Optional),
        json_member<&MemoryArgs::view_range>("view_range", JsonFieldRule::Optional),
    });

void read_from_json(platform::JsonValueReader& r, MemoryArgs& out) { kMemoryArgs.read(r, out); }

//! A failed open below a scope folder as the tool error: `PathEscape` naming the
//! relative part as written, `Io` with the system's text otherwise.
ToolError note_error(const platform::PathError& error, const ResolvedMemoryPath& note) {
  if (error.escapes) return ToolError::path_escape(note.written);
  return ToolError::io(platform::errno_text(error.code));
}

//! A note's folder, opened below its scope folder, with the note's name in it. A scope
//! folder itself is an entry of the memories folder `memories` that holds it.
platform::PathResult<platform::ParentDir> note_parent(const fs::path& memories, const ResolvedMemoryPath& note,
                                                      platform::ParentOptions options) {
  // An empty `relative` means the path names a scope folder itself, so its parent is the memories
  // folder and its name is the scope folder's path relative to it.
  if (note.relative.empty()) {
    auto holder = platform::ConfinedRoots::open(memories);
    if (!holder) return holder.error();
    return holder->parent(note.scope_dir.lexically_relative(memories).native(), options);
  }
  auto scope = platform::ConfinedRoots::open(note.scope_dir);
  if (!scope) return scope.error();
  return scope->parent(platform::PathLocation{0, note.relative}, options);
}

//! Whether anything (a file, a folder, a link) is at the note's path; an escape or a
//! failure to look is the error.
platform::PathResult<bool> note_exists(const fs::path& memories, const ResolvedMemoryPath& note) {
  // With `follow_last` false, a link at the note's path counts as present, whatever its target.
  auto parent = note_parent(memories, note, {.follow_last = false});
  if (!parent) {
    // A missing folder on the way means nothing is there: false, not an error, so `create` and
    // `insert` go on and `write_note` creates the folders.
    if (parent.error().code == ENOENT || parent.error().code == ENOTDIR) {
      return platform::PathResult<bool>(boost::system::in_place_value, false);
    }
    return parent.error();
  }
  struct stat st {};
  const bool found = ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  return platform::PathResult<bool>(boost::system::in_place_value, found);
}

//! Writes the whole note through a temporary file in the same folder, so a reader (the
//! prompt digest, another session) never sees it half written and a failed write never
//! destroys the old content. Missing folders are created first, below the scope folder
//! (which is created itself: it is the daemon's own).
ToolResult write_note(const fs::path& memories, const ResolvedMemoryPath& note, std::string_view content) {
  std::error_code ec;
  // When the note is a scope folder itself, only the folder holding it is created.
  fs::create_directories(note.relative.empty() ? note.scope_dir.parent_path() : note.scope_dir, ec);
  if (ec) return ToolError::io(ec.message());
  auto parent = note_parent(memories, note, {.create_folders = true});
  if (!parent) return note_error(parent.error(), note);
  // Notes are written with mode 0644 into the parent folder opened below the scope, not through a
  // path string.
  if (auto failed = platform::write_file_atomically_at(parent->dir.get(), parent->name, content, {.mode = 0644})) {
    return ToolError::io(failed->message());
  }
  // The empty text is never shown: callers only test for success and return their own message.
  return ToolOutput::of("");
}

//! Removes the entry `name` of the folder `dir` with everything below it, never
//! following a link (a link is removed itself). The first failure's errno, or 0.
int remove_tree_at(int dir, const std::string& name) {
  // Recurses into folders depth first; an entry that is not a folder, links included, is unlinked
  // directly.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
  auto sub = platform::open_below_without_links(dir, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  // A way out of the folder is reported as `EXDEV`.
  if (!sub) return sub.error().escapes ? EXDEV : sub.error().code;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(sub->get()), &::closedir);
  if (!listing) return errno;
  (void)sub->release();
  // All names are read before any is removed, so the removals do not disturb the listing in
  // progress.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view n(entry->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Stops at the first failing child; siblings already removed stay removed.
  for (const auto& child : names) {
    if (const int error = remove_tree_at(::dirfd(listing.get()), child); error != 0) return error;
  }
  // The listing's descriptor is closed before its folder is removed.
  listing.reset();
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

class MemoryCommands {
 public:
  explicit MemoryCommands(const MemoryStore& store) : store_(store) {}

  // Commands match exactly; an unknown one is a failed output, not an argument error.
  ToolResult run(const MemoryArgs& args) {
    const std::string& c = args.command;
    if (c == "view") return view(args);
    if (c == "create") return create(args);
    if (c == "str_replace") return str_replace(args);
    if (c == "insert") return insert(args);
    if (c == "delete") return remove(args);
    if (c == "rename") return rename(args);
    return ToolOutput::of(fmt::format(
        "unknown memory command '{}' (use view|create|str_replace|insert|delete|rename)", c), false);
  }

 private:
  //! The user scope's root holds the session and repo scopes of every workspace.
  bool is_memories_root(const fs::path& file) const {
    return platform::same_path_components(file, store_.root());
  }

  ToolResult view(const MemoryArgs& args) {
    // Without `path`, the user scope's root "/memories/" is viewed.
    auto resolved = store_.resolve(args.path ? *args.path : std::string("/memories/"));
    if (!resolved) return resolved.error();
    const ResolvedMemoryPath& note = *resolved;
    const std::string& vpath = note.virtual_path;
    // A trailing "/" marks a folder; otherwise an `O_PATH` open checks whether the entry is one.
    // Any open failure other than an escape falls through to `read_note`, which reports it.
    bool is_folder = vpath.ends_with('/');
    if (!is_folder) {
      if (auto kind = MemoryStore::open_note(note, O_PATH)) {
        struct stat st {};
        is_folder = ::fstat(kind->get(), &st) == 0 && S_ISDIR(st.st_mode);
      } else if (kind.error().escapes) {
        return ToolError::path_escape(note.written);
      }
    }
    if (is_folder) {
      std::string prefix = vpath.ends_with('/') ? vpath : vpath + "/";
      // Other workspaces' scopes are not shown from the user scope's root.
      std::vector<std::string> skip;
      if (is_memories_root(note.file)) skip = {"session", "repo"};
      std::vector<std::string> lines;
      memory_tree_listing(note, prefix, skip, lines);
      if (lines.empty()) return ToolOutput::of(fmt::format("{} is empty", vpath));
      return ToolOutput::of(fmt::format("Contents of {}:\n{}", vpath, fmt::join(lines, "\n")));
    }
    auto read = read_note(note);
    if (read.escapes) return ToolError::path_escape(note.written);
    if (!read.text) return ToolOutput::of(fmt::format("view {}: {}", vpath, read.error), false);
    const std::string& content = *read.text;
    if (!args.view_range) return ToolOutput::of(content);
    auto lines = platform::split_lines(content);
    const auto n = static_cast<std::int64_t>(lines.size());
    std::int64_t first = std::max<std::int64_t>(args.view_range->start, 1);
    std::int64_t last = args.view_range->end;
    if (last < 0 || last > n) last = n;
    std::string out;
    for (std::int64_t i = first; i <= last; ++i) {
      if (i > first) out.push_back('\n');
      out.append(lines[static_cast<std::size_t>(i - 1)]);
    }
    return ToolOutput::of(std::move(out));
  }

  ToolResult create(const MemoryArgs& args) {
    if (!args.path) return ToolError::invalid_args("create needs path");
    auto resolved = store_.resolve(*args.path);
    if (!resolved) return resolved.error();
    const ResolvedMemoryPath& note = *resolved;
    auto exists = note_exists(store_.root(), note);
    if (!exists) return note_error(exists.error(), note);
    if (*exists) {
      return ToolOutput::of(fmt::format(
          "memory file {} already exists — use str_replace or insert to edit it", note.virtual_path), false);
    }
    auto written = write_note(store_.root(), note, args.file_text ? *args.file_text : std::string());
    if (!written) return written;
    return ToolOutput::of(fmt::format("Created memory file {}", note.virtual_path));
  }

  ToolResult str_replace(const MemoryArgs& args) {
    if (!args.path) return ToolError::invalid_args("str_replace needs path");
    auto resolved = store_.resolve(*args.path);
    if (!resolved) return resolved.error();
    if (!args.old_str) return ToolError::invalid_args("str_replace needs old_str");
    const ResolvedMemoryPath& note = *resolved;
    const std::string& vpath = note.virtual_path;
    auto read = read_note(note);
    if (read.escapes) return ToolError::path_escape(note.written);
    if (!read.text) return ToolError::io(fmt::format("{}: {}", vpath, read.error));
    const std::string& content = *read.text;
    const std::string& old_str = *args.old_str;
    std::size_t count = 0;
    std::size_t at = std::string::npos;
    // An empty note with an empty `old_str` counts one match at 0, so `new_str` becomes the whole
    // content; any non-empty note gives at least two matches and is refused.
    if (old_str.empty()) {
      // One match at every character boundary, as a plain substring search finds.
      count = platform::char_count(content) + 1;
      at = 0;
    } else {
      // Matches do not overlap: "aa" occurs twice in "aaaa" and once in "aaa".
      for (std::size_t pos = content.find(old_str); pos != std::string::npos;
           pos = content.find(old_str, pos + old_str.size())) {
        if (count++ == 0) at = pos;
      }
    }
    if (count == 0) return ToolOutput::of(fmt::format("old_str not found in {}", vpath), false);
    if (count > 1)
      return ToolOutput::of(fmt::format("old_str appears {} times in {} — make it unique", count, vpath), false);
    std::string updated = content;
    // A missing `new_str` deletes the match.
    updated.replace(at, old_str.size(), args.new_str ? *args.new_str : std::string());
    auto written = write_note(store_.root(), note, updated);
    if (!written) return written;
    return ToolOutput::of(fmt::format("Updated memory file {}", vpath));
  }

  ToolResult insert(const MemoryArgs& args) {
    if (!args.path) return ToolError::invalid_args("insert needs path");
    auto resolved = store_.resolve(*args.path);
    if (!resolved) return resolved.error();
    if (!args.insert_line) return ToolError::invalid_args("insert needs insert_line");
    const ResolvedMemoryPath& note = *resolved;
    std::string content;
    auto exists = note_exists(store_.root(), note);
    if (!exists) return note_error(exists.error(), note);
    if (*exists) {
      // A note that exists but cannot be read (not UTF-8, a folder, no access) is not
      // treated as empty: rewriting it would destroy what it holds.
      auto read = read_note(note);
      if (read.escapes) return ToolError::path_escape(note.written);
      if (!read.text) return ToolError::io(fmt::format("{}: {}", note.virtual_path, read.error));
      content = std::move(*read.text);
    }
    auto lines = platform::split_lines(content);
    // The index is clamped to the line count, so a large `insert_line` appends and 0 inserts
    // before the first line; e.g. lines a, b with `insert_line` 1 give a, new, b.
    std::size_t at = std::min(*args.insert_line, lines.size());
    std::string insert_text = args.insert_text ? *args.insert_text : std::string();
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), insert_text);
    std::string out;
    // Every line gets a trailing newline, so a note that had none at its end gains one.
    for (auto line : lines) {
      out.append(line);
      out.push_back('\n');
    }
    auto written = write_note(store_.root(), note, out);
    if (!written) return written;
    return ToolOutput::of(fmt::format("Updated memory file {}", note.virtual_path));
  }

  ToolResult remove(const MemoryArgs& args) {
    if (!args.path) return ToolError::invalid_args("delete needs path");
    auto resolved = store_.resolve(*args.path);
    if (!resolved) return resolved.error();
    const ResolvedMemoryPath& note = *resolved;
    const std::string& vpath = note.virtual_path;
    // The check compares path components of the resolved file with the store's root, not the
    // virtual path.
    if (is_memories_root(note.file)) {
      return ToolOutput::of(fmt::format(
          "delete {}: refused — this folder holds the notes of every workspace", vpath), false);
    }
    // `follow_last` false: a link is deleted itself, never its target.
    auto parent = note_parent(store_.root(), note, {.follow_last = false});
    if (!parent) {
      if (parent.error().escapes) return ToolError::path_escape(note.written);
      return ToolOutput::of(fmt::format("delete {}: {}", vpath, platform::errno_text(parent.error().code)), false);
    }
    if (const int error = remove_tree_at(parent->dir.get(), parent->name); error != 0) {
      return ToolOutput::of(fmt::format("delete {}: {}", vpath, platform::errno_text(error)), false);
    }
    return ToolOutput::of(fmt::format("Deleted memory {}", vpath));
  }

  ToolResult rename(const MemoryArgs& args) {
    if (!args.old_path) return ToolError::invalid_args("rename needs old_path");
    if (!args.new_path) return ToolError::invalid_args("rename needs new_path");
    auto from = store_.resolve(*args.old_path);
    if (!from) return from.error();
    auto to = store_.resolve(*args.new_path);
    if (!to) return to.error();
    // Either end being the memories root is refused, so no workspace's scopes are moved away or
    // replaced.
    if (is_memories_root(from->file) || is_memories_root(to->file)) {
      return ToolError::io(fmt::format(
          "{}: refused — this folder holds the notes of every workspace",
          is_memories_root(from->file) ? from->virtual_path : to->virtual_path));
    }
    auto source = note_parent(store_.root(), *from, {.follow_last = false});
    if (!source) return note_error(source.error(), *from);
    std::error_code ec;
    // The target's scope folder is created as `write_note` creates it, since renaming into another
    // scope may reach one that does not exist yet.
    fs::create_directories(to->relative.empty() ? to->scope_dir.parent_path() : to->scope_dir, ec);
    if (ec) return ToolError::io(ec.message());
    auto target = note_parent(store_.root(), *to, {.create_folders = true, .follow_last = false});
    if (!target) return note_error(target.error(), *to);
    // `renameat` replaces an existing entry at the target (a folder only by an empty folder), and
    // no existence check comes before it.
    if (::renameat(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str()) != 0) {
      return ToolError::io(platform::errno_text(errno));
    }
    return ToolOutput::of(fmt::format("Renamed memory {} → {}", from->virtual_path, to->virtual_path));
  }

  const MemoryStore& store_;
};

}  // namespace

std::string_view MemoryStore::description() const { return kMemoryDescription; }

// Parse errors become `invalid_args`; the commands' own results are passed through unchanged.
boost::asio::awaitable<ToolResult> MemoryStore::call(Json args) {
  auto parsed = platform::read_json_value_as<MemoryArgs>(args);
  if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
  // The arguments travel to the pool thread behind a pointer: the lambda holds nothing
  // that lives in this coroutine's frame. The tool object outlives the call (the
  // dispatch holds it), so `this` stays valid.
  auto shared_args = std::make_shared<const MemoryArgs>(std::move(*parsed));
  auto work = [this, shared_args]() -> ToolResult { return MemoryCommands(*this).run(*shared_args); };
  auto done = co_await platform::try_run_blocking(*pool_, work);
  // When the background run yields no result, the call answers a fixed `Io` text rather than
  // rethrowing.
  if (!done) co_return ToolError::io(std::string(platform::kBackgroundTaskFailed));
  co_return std::move(*done);
}

}  // namespace morvaine::tool_host
