#pragma once
//! The file tools (`read_file`, `view_image`, `write_file`, `edit_file`, `list_dir`) and what they
//! share: path confinement, reads, the replacing write, the gate on configuration
//! files that decide what the daemon runs, the after-edit hooks and the change report.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/tool_host/policy.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::tool_host {

//! Each tool keeps the session's workspace and policy for its lifetime. All of its
//! file work (resolution, reads, writes, listings, diffs) runs on `pool`, which must
//! outlive the tool.
std::shared_ptr<Tool> make_read_file_tool(std::shared_ptr<const platform::Workspace> workspace,
                                          std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool);
std::shared_ptr<Tool> make_write_file_tool(std::shared_ptr<const platform::Workspace> workspace,
                                           std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool);
std::shared_ptr<Tool> make_edit_file_tool(std::shared_ptr<const platform::Workspace> workspace,
                                          std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool);
std::shared_ptr<Tool> make_list_dir_tool(std::shared_ptr<const platform::Workspace> workspace,
                                         platform::BlockingPool& pool);
std::shared_ptr<Tool> make_view_image_tool(std::shared_ptr<const platform::Workspace> workspace,
                                           std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool);

namespace file_tools {

//! The path argument resolved in the workspace (see platform/workspace_path.hpp), or
//! `PathEscape` naming the argument as written; a path with a NUL byte is
//! `InvalidArgs` (`kNulInPath`). Blocking.
boost::system::result<std::filesystem::path, ToolError> resolve(const platform::Workspace& workspace,
                                                               std::string_view path);

//! A whole regular file's bytes, or the error's text; see platform/file_io.hpp.
using platform::FileBytes;
using platform::read_file_bytes;
using platform::read_utf8_file;

//! Replaces a workspace file's content through `platform::write_file_atomically`:
//! links followed, permission bits and owner kept (or written in place when they
//! cannot be). Returns the failure.
std::optional<platform::FileError> replace_file_content(const std::filesystem::path& file, std::string_view content);

//! The refusal of a change to a protected configuration file that was not approved.
std::string protected_file_refusal(std::string_view path);

//! At the default autonomy level a write to one of the workspace's protected
//! configuration files (see policy.hpp) needs the user's approval of this very path,
//! which the check consumes, as a command does. Nothing when the write may go ahead,
//! else the refusal. Blocking (it resolves links).
std::optional<ToolOutput> check_protected_write(const SessionPolicy& policy, const platform::Workspace& workspace,
                                                const std::filesystem::path& file, std::string_view path);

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
//! the file, and the change listing when there is one.
ToolOutput written_output(std::string text, std::string_view path, std::string_view old_text,
                          std::string_view new_text);

//! Runs blocking `fn` on `pool` and returns its result. `fn` is taken by reference
//! (await the result at once; a GCC 12 pitfall, see morvaine/platform/task.hpp).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(platform::BlockingPool& pool, F& fn) {
  co_return co_await platform::run_blocking(pool, [&fn] { return fn(); });
}

}  // namespace file_tools
}  // namespace morvaine::tool_host
