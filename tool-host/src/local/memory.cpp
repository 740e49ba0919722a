// The `memory` tool: view, create, str_replace, insert, delete and rename notes through
// their virtual paths. The tool object is the session's `MemoryStore` itself.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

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

struct ViewRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

//! `[start, end]`: exactly two signed integers.
void read_from_json(platform::JsonValueReader& r, ViewRange& out) {
  std::size_t count = 0;
  r.read_list([&](platform::JsonValueReader& element) {
    switch (count++) {
      case 0: out.start = element.read_i64(); break;
      case 1: out.end = element.read_i64(); break;
      default: element.skip_value(); break;
    }
  });
  if (r.failed()) return;
  if (count < 2) r.fail(fmt::format("invalid length {}, expected a tuple of size 2", count));
  if (count > 2) r.fail(fmt::format("invalid length {}, expected fewer elements in array", count));
}

struct MemoryArgs {
  std::string command;
  std::optional<std::string> path;
  std::optional<std::string> file_text;
  std::optional<std::string> old_str;
  std::optional<std::string> new_str;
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

//! Writes the whole note through a temporary file in the same folder, so a reader (the
//! prompt digest, another session) never sees it half written and a failed write never
//! destroys the old content. Returns the error's text on failure.
std::optional<std::string> write_note(const fs::path& file, std::string_view content) {
  if (auto failed = platform::write_file_atomically(file, content, {.mode = 0644})) return failed->message();
  return std::nullopt;
}

std::optional<std::string> create_parents(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return ec.message();
  return std::nullopt;
}

class MemoryCommands {
 public:
  explicit MemoryCommands(const MemoryStore& store) : store_(store) {}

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
    auto resolved = store_.resolve(args.path ? *args.path : std::string("/memories/"));
    if (!resolved) return resolved.error();
    const auto& [file, vpath] = *resolved;
    std::error_code ec;
    if (fs::is_directory(file, ec) || vpath.ends_with('/')) {
      std::string prefix = vpath.ends_with('/') ? vpath : vpath + "/";
      // Other workspaces' scopes are not shown from the user scope's root.
      std::vector<std::string> skip;
      if (is_memories_root(file)) skip = {"session", "repo"};
      std::vector<std::string> lines;
      memory_tree_listing(file, prefix, skip, lines);
      if (lines.empty()) return ToolOutput::of(fmt::format("{} is empty", vpath));
      return ToolOutput::of(fmt::format("Contents of {}:\n{}", vpath, fmt::join(lines, "\n")));
    }
    auto read = read_utf8_file(file);
    if (!read.bytes) return ToolOutput::of(fmt::format("view {}: {}", vpath, read.error), false);
    const std::string& content = *read.bytes;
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
    const auto& [file, vpath] = *resolved;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) {
      return ToolOutput::of(fmt::format(
          "memory file {} already exists — use str_replace or insert to edit it", vpath), false);
    }
    if (auto error = create_parents(file)) return ToolError::io(*error);
    if (auto error = write_note(file, args.file_text ? *args.file_text : std::string()))
      return ToolError::io(*error);
    return ToolOutput::of(fmt::format("Created memory file {}", vpath));
  }

  ToolResult str_replace(const MemoryArgs& args) {
    if (!args.path) return ToolError::invalid_args("str_replace needs path");
    auto resolved = store_.resolve(*args.path);
    if (!resolved) return resolved.error();
    if (!args.old_str) return ToolError::invalid_args("str_replace needs old_str");
    const auto& [file, vpath] = *resolved;
    auto read = read_utf8_file(file);
    if (!read.bytes) return ToolError::io(fmt::format("{}: {}", vpath, read.error));
    const std::string& content = *read.bytes;
    const std::string& old_str = *args.old_str;
    std::size_t count = 0;
    std::size_t at = std::string::npos;
    if (old_str.empty()) {
      // One match at every character boundary, as a plain substring search finds.
      count = platform::char_count(content) + 1;
      at = 0;
    } else {
      for (std::size_t pos = content.find(old_str); pos != std::string::npos;
           pos = content.find(old_str, pos + old_str.size())) {
        if (count++ == 0) at = pos;
      }
    }
    if (count == 0) return ToolOutput::of(fmt::format("old_str not found in {}", vpath), false);
    if (count > 1)
      return ToolOutput::of(fmt::format("old_str appears {} times in {} — make it unique", count, vpath), false);
    std::string updated = content;
    updated.replace(at, old_str.size(), args.new_str ? *args.new_str : std::string());
    if (auto error = write_note(file, updated)) return ToolError::io(*error);
    return ToolOutput::of(fmt::format("Updated memory file {}", vpath));
  }

  ToolResult insert(const MemoryArgs& args) {
    if (!args.path) return ToolError::invalid_args("insert needs path");
    auto resolved = store_.resolve(*args.path);
    if (!resolved) return resolved.error();
    if (!args.insert_line) return ToolError::invalid_args("insert needs insert_line");
    const auto& [file, vpath] = *resolved;
    std::string content;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) {
      // A note that exists but cannot be read (not UTF-8, a folder, no access) is not
      // treated as empty: rewriting it would destroy what it holds.
      auto read = read_utf8_file(file);
      if (!read.bytes) return ToolError::io(fmt::format("{}: {}", vpath, read.error));
      content = std::move(*read.bytes);
    }
    auto lines = platform::split_lines(content);
    std::size_t at = std::min(*args.insert_line, lines.size());
    std::string insert_text = args.insert_text ? *args.insert_text : std::string();
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), insert_text);
    std::string out;
    for (auto line : lines) {
      out.append(line);
      out.push_back('\n');
    }
    if (auto error = create_parents(file)) return ToolError::io(*error);
    if (auto error = write_note(file, out)) return ToolError::io(*error);
    return ToolOutput::of(fmt::format("Updated memory file {}", vpath));
  }

  ToolResult remove(const MemoryArgs& args) {
    if (!args.path) return ToolError::invalid_args("delete needs path");
    auto resolved = store_.resolve(*args.path);
    if (!resolved) return resolved.error();
    const auto& [file, vpath] = *resolved;
    if (is_memories_root(file)) {
      return ToolOutput::of(fmt::format(
          "delete {}: refused — this folder holds the notes of every workspace", vpath), false);
    }
    std::error_code ec;
    auto link = fs::symlink_status(file, ec);
    if (!ec && fs::is_directory(link)) {
      fs::remove_all(file, ec);
    } else if (!ec) {
      if (!fs::remove(file, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (ec) return ToolOutput::of(fmt::format("delete {}: {}", vpath, ec.message()), false);
    return ToolOutput::of(fmt::format("Deleted memory {}", vpath));
  }

  ToolResult rename(const MemoryArgs& args) {
    if (!args.old_path) return ToolError::invalid_args("rename needs old_path");
    if (!args.new_path) return ToolError::invalid_args("rename needs new_path");
    auto from = store_.resolve(*args.old_path);
    if (!from) return from.error();
    auto to = store_.resolve(*args.new_path);
    if (!to) return to.error();
    if (is_memories_root(from->file) || is_memories_root(to->file)) {
      return ToolError::io(fmt::format(
          "{}: refused — this folder holds the notes of every workspace",
          is_memories_root(from->file) ? from->virtual_path : to->virtual_path));
    }
    if (auto error = create_parents(to->file)) return ToolError::io(*error);
    std::error_code ec;
    fs::rename(from->file, to->file, ec);
    if (ec) return ToolError::io(ec.message());
    return ToolOutput::of(fmt::format("Renamed memory {} → {}", from->virtual_path, to->virtual_path));
  }

  const MemoryStore& store_;
};

}  // namespace

std::string_view MemoryStore::description() const { return kMemoryDescription; }

boost::asio::awaitable<ToolResult> MemoryStore::call(Json args) {
  auto parsed = platform::read_json_value_as<MemoryArgs>(args);
  if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
  // The arguments travel to the pool thread behind a pointer: the lambda holds nothing
  // that lives in this coroutine's frame. The tool object outlives the call (the
  // dispatch holds it), so `this` stays valid.
  auto shared_args = std::make_shared<const MemoryArgs>(std::move(*parsed));
  auto work = [this, shared_args]() -> ToolResult { return MemoryCommands(*this).run(*shared_args); };
  try {
    co_return co_await platform::run_blocking(*pool_, std::move(work));
  } catch (const std::exception&) {
    co_return ToolError::io("background task failed");
  }
}

}  // namespace morvaine::tool_host
