#pragma once
//! The file tools (`read_file`, `view_image`, `write_file`, `edit_file`, `list_dir`) and what they
//! share: path confinement, reads, the replacing write, the gate on configuration
//! files that decide what the daemon runs, the after-edit hooks and the change report.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/confined_fs.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/tool_host/diff.hpp"
#include "morvaine/tool_host/policy.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::tool_host {

//! Each tool keeps the session's workspace and policy for its lifetime. All of its
//! file work (resolution, reads, writes, listings, diffs) runs on `pool`, which must
//! outlive the tool. `limits` bound the change report of a write or an edit.
std::shared_ptr<Tool> make_read_file_tool(std::shared_ptr<const platform::Workspace> workspace,
                                          std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool);
std::shared_ptr<Tool> make_write_file_tool(std::shared_ptr<const platform::Workspace> workspace,
                                           std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool,
                                           DiffLimits limits = {});
std::shared_ptr<Tool> make_edit_file_tool(std::shared_ptr<const platform::Workspace> workspace,
                                          std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool,
                                          DiffLimits limits = {});
std::shared_ptr<Tool> make_list_dir_tool(std::shared_ptr<const platform::Workspace> workspace,
                                         platform::BlockingPool& pool);
std::shared_ptr<Tool> make_view_image_tool(std::shared_ptr<const platform::Workspace> workspace,
                                           std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool);

namespace file_tools {

//! The session's roots, opened for one call, and a path argument located in them. Every
//! file the call touches is opened through `roots` (see platform/confined_fs.hpp), so a
//! folder swapped for a link meanwhile cannot lead it outside.
struct Located {
  platform::ConfinedRoots roots;
  platform::PathLocation at;

  //! The argument made absolute and normalised (not resolved).
  std::filesystem::path lexical() const { return roots.lexical_path(at); }
};

//! Opens the session's roots and locates `path` (as written) in them: `PathEscape`
//! naming the argument when it lies outside, `InvalidArgs` (`kNulInPath`) for a NUL
//! byte, `Io` when the workspace root cannot be opened. Blocking.
boost::system::result<Located, ToolError> locate(const platform::Workspace& workspace, std::string_view path);

//! A failed confined open as the tool error: `PathEscape` naming `path` as written for a
//! path that leads out, `Io` with the system's text otherwise.
ToolError path_error(const platform::PathError& error, std::string_view path);

//! The file as it was before a write or an edit, as far as the change report needs it.
struct FileVersion {
  std::string text;        //!< the content when held ("" for a missing or unreadable file)
  std::uint64_t size = 0;  //!< its size in bytes
  //! False when it is larger than the report's limit and was not read: no line diff and
  //! no structure check is made of it.
  bool held = true;
};

//! The regular file `name` of `dir` before a write: held when it is at most
//! `max_bytes` long and UTF-8 text. A missing file, or one that cannot be read as text,
//! is the empty text (its lines are all new). Blocking.
FileVersion read_old_version(int dir, const std::string& name, std::size_t max_bytes);

//! What reading a file back after a write showed.
struct ReadBack {
  bool readable = false;
  bool same = false;   //!< it holds exactly the expected bytes
  std::string error;   //!< why it could not be read
};

//! Reads the regular file `name` of `dir` in pieces and compares it with `bytes`,
//! holding no second copy of it. Blocking.
ReadBack compare_file(int dir, const std::string& name, std::string_view bytes);

//! The refusal of a change to a protected configuration file that was not approved.
std::string protected_file_refusal(std::string_view path);

//! At the default autonomy level a write to one of the workspace's protected
//! configuration files (see protected_files.hpp) needs the user's approval of this very
//! path, which the check consumes, as a command does. Nothing when the write may go
//! ahead, else the refusal.
std::optional<ToolOutput> check_protected_write(const SessionPolicy& policy, std::string_view path);

//! Runs the session's "beforeReadFile" hooks for `path` (as written) when the session
//! has any hook at all: nothing when the read may go ahead, else the blocked result.
//! They run before the path is resolved, so a denied read reports no path error.
boost::asio::awaitable<std::optional<ToolOutput>> run_before_read_file(const SessionPolicy* policy, std::string path);

//! Runs the session's "afterFileEdit" hooks for `path` (as written) when the session has
//! any hook at all; their verdict does not matter: the file stays written.
boost::asio::awaitable<void> run_after_file_edit(const SessionPolicy* policy, std::string path);

//! The compact hook input {"file_path":…,"hook_event_name":…}.
std::string hook_input(std::string_view path, std::string_view event);

//! The successful result of a write: `text`, the structure warning when the write broke
//! the file, and the change listing when there is one. A version that was not held, or
//! either version above `limits.max_bytes`, gets the listing's "diff omitted" form with
//! both sizes and no structure check of that version (one too large to hold counts as
//! unread, like a file that was not text); `unchanged` tells that the bytes are the same
//! when that could not be seen from held texts.
ToolOutput written_output(std::string text, std::string_view path, const FileVersion& before,
                          std::string_view after, const DiffLimits& limits, bool unchanged = false);

//! Runs blocking `fn` on `pool` and returns its result. `fn` is taken by reference
//! (await the result at once; a GCC 12 pitfall, see morvaine/platform/task.hpp). A file
//! too large for the memory left ends the call with `Io` ("Cannot allocate memory"), not
//! the agent.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(platform::BlockingPool& pool, F& fn) {
  auto guarded = [&fn]() -> std::invoke_result_t<F&> {
    try {
      return fn();
    } catch (const std::bad_alloc&) {
      return ToolError::io(platform::errno_text(ENOMEM));
    }
  };
  co_return co_await platform::run_blocking(pool, [&guarded] { return guarded(); });
}

}  // namespace file_tools
}  // namespace morvaine::tool_host
