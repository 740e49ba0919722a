/*
 * Backs the file tools: it locates path arguments inside the session's confined roots, reads a
 * file's old version before a write, and reads it back afterwards to compare. It also gates writes
 * to protected files, runs the before-read and after-edit hooks, and builds a write's result. The
 * `FileVersion` from `read_old_version` feeds `written_output`, which chooses between a line diff,
 * the omitted form and no listing. Both readers go through `open_entry`, so they open only regular
 * files and never follow a final link.
 */
#include "support/file_tools.hpp"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "morvaine/platform/json.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/diff.hpp"
#include "morvaine/tool_host/hook_runner.hpp"
#include "morvaine/tool_host/structure.hpp"

namespace morvaine::tool_host::file_tools {
namespace fs = std::filesystem;

boost::system::result<Located, ToolError> locate(const platform::Workspace& workspace, std::string_view path) {
  // The NUL check comes first, so such an argument never reaches the roots.
  if (platform::has_nul_byte(path)) return ToolError::invalid_args(std::string(kNulInPath));
  auto roots = platform::ConfinedRoots::open(workspace);
  if (!roots) return ToolError::io(roots.error().file_error().message());
  auto at = roots->locate(path);
  // Any path that cannot be located in the roots is reported as an escape, naming the argument as
  // written.
  if (!at) return ToolError::path_escape(std::string(path));
  return Located{std::move(*roots), std::move(*at)};
}

ToolError path_error(const platform::PathError& error, std::string_view path) {
  if (error.escapes) return ToolError::path_escape(std::string(path));
  return ToolError::io(platform::errno_text(error.code));
}

namespace {

//! Opens the regular file `name` of `dir` for reading, never through a link and never
//! waiting on it; its size in `size`.
platform::UniqueFd open_entry(int dir, const std::string& name, std::size_t& size, std::string& error) {
  // O_NOFOLLOW makes a final symbolic link fail to open, and O_NONBLOCK keeps a FIFO from stalling
  // the open before `check_regular_file` rejects it.
  platform::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    error = platform::errno_text(errno);
    return {};
  }
  if (auto bad = platform::check_regular_file(fd.get(), size)) {
    error = bad->message();
    return {};
  }
  return fd;
}

}  // namespace

FileVersion read_old_version(int dir, const std::string& name, std::size_t max_bytes) {
  FileVersion out;
  std::size_t size = 0;
  std::string error;
  platform::UniqueFd fd = open_entry(dir, name, size, error);
  // A file that cannot be opened keeps the defaults: empty text, size 0, held, so every new line
  // is listed as added.
  if (!fd) return out;
  out.size = size;
  // Too large: the text is not read, but the size stays for the omitted listing.
  if (size > max_bytes) {
    out.held = false;
    return out;
  }
  if (!platform::read_open_file(fd.get(), size, out.text, error)) {
    out.text.clear();  // unreadable: as a new file
    return out;
  }
  // The size is taken again from the bytes actually read, since the file may have changed after
  // its size was checked.
  out.size = out.text.size();
  if (out.size > max_bytes) {
    // It grew past the limit while it was read.
    std::string().swap(out.text);
    out.held = false;
    return out;
  }
  // Text that is not UTF-8 is dropped but still counts as held, with its real size.
  if (!platform::is_valid_utf8(out.text)) out.text.clear();
  return out;
}

ReadBack compare_file(int dir, const std::string& name, std::string_view bytes) {
  ReadBack out;
  std::size_t size = 0;
  platform::UniqueFd fd = open_entry(dir, name, size, out.error);
  if (!fd) return out;
  out.readable = true;
  // The piece is the expected length clamped to 1..1,048,576 bytes. For an empty expectation, the
  // 1-byte piece still notices any extra content.
  std::string piece(std::min<std::size_t>(std::max<std::size_t>(bytes.size(), 1), 1 << 20), '\0');
  std::size_t at = 0;
  for (;;) {
    const long n = platform::read_some(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      out.readable = false;
      out.error = platform::errno_text(errno);
      return out;
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // Extra or differing bytes end the read with `readable` true, `same` false and no error.
    if (at + got > bytes.size() || std::string_view(piece.data(), got) != bytes.substr(at, got)) return out;
    at += got;
  }
  // A file that ended early leaves `at` short, so `same` is false.
  out.same = at == bytes.size();
  return out;
}

std::string protected_file_refusal(std::string_view path) {
  return fmt::format(
      "blocked: {} decides which commands run in this workspace (hooks, MCP servers or git), so changing it "
      "needs the user's approval, and this change was not approved. Nothing was written.",
      path);
}

std::optional<ToolOutput> check_protected_write(const SessionPolicy& policy, std::string_view path) {
  // Only the default approval level gates these writes; every other level lets them through.
  if (policy.level != AutonomyLevel::DefaultApprovals) return std::nullopt;
  if (policy.approvals && policy.approvals->is_command_approved(path)) return std::nullopt;
  return ToolOutput::of(protected_file_refusal(path), false);
}

std::string hook_input(std::string_view path, std::string_view event) {
  std::string out;
  platform::JsonObjectWriter w(out);
  w.field("file_path", path).field("hook_event_name", event);
  w.close();
  return out;
}

boost::asio::awaitable<std::optional<ToolOutput>> run_before_read_file(const SessionPolicy* policy,
                                                                      std::string path) {
  // With no policy or no hooks, no hook input is built at all.
  if (policy == nullptr || policy->hooks.is_empty()) co_return std::nullopt;
  const std::string input = hook_input(path, "beforeReadFile");
  HookVerdict verdict = co_await run_hooks(policy->hooks, "beforeReadFile", path, input);
  if (verdict.allowed) co_return std::nullopt;
  co_return ToolOutput::of(default_block_reason(std::move(verdict.reason)), false);
}

boost::asio::awaitable<void> run_after_file_edit(const SessionPolicy* policy, std::string path) {
  if (policy == nullptr || policy->hooks.is_empty()) co_return;
  const std::string input = hook_input(path, "afterFileEdit");
  (void)co_await run_hooks(policy->hooks, "afterFileEdit", path, input);
}

ToolOutput written_output(std::string text, std::string_view path, const FileVersion& before,
                          std::string_view after, const DiffLimits& limits, bool unchanged) {
  // The old text may have been read under a different limit, so it is checked against this
  // report's limit again.
  const bool old_held = before.held && before.text.size() <= limits.max_bytes;
  const bool new_held = after.size() <= limits.max_bytes;
  if (new_held) {
    // An old version too large to read counts as unread: only the new text is judged.
    if (auto warning = structure_warning(path, old_held ? std::string_view(before.text) : std::string_view(), after)) {
      text += *warning;
    }
  }
  ToolOutput out = ToolOutput::of(std::move(text));
  std::optional<std::string> listing;
  // With both texts held, the bounded diff decides: nothing for equal texts, or the omitted form
  // when the changed middle exceeds `max_line_pairs`.
  if (old_held && new_held) {
    listing = bounded_unified_diff(path, before.text, after, limits);
  } else if (!unchanged) {
    listing = omitted_diff(path, before.size, after.size());
  }
  if (listing) out = std::move(out).with_diff(path, std::move(*listing));
  return out;
}

}  // namespace morvaine::tool_host::file_tools
