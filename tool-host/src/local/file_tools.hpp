#pragma once
//! The file tools (`read_file`, `write_file`, `edit_file`, `list_dir`) and what they
//! share: path confinement, whole-file reads, the replacing write, the after-edit hooks
//! and the change report.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/tool_host/policy.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::tool_host {

//! Each tool keeps the session's root and policy for its lifetime. `pool`, when given,
//! runs the blocking file work (resolution, reads, writes, listings, diffs) off the io
//! threads; it must outlive the tool. Without one that work runs on the caller's thread.
std::shared_ptr<Tool> make_read_file_tool(std::filesystem::path root,
                                          std::shared_ptr<const SessionPolicy> policy,
                                          platform::BlockingPool* pool = nullptr);
std::shared_ptr<Tool> make_write_file_tool(std::filesystem::path root,
                                           std::shared_ptr<const SessionPolicy> policy,
                                           platform::BlockingPool* pool = nullptr);
std::shared_ptr<Tool> make_edit_file_tool(std::filesystem::path root,
                                          std::shared_ptr<const SessionPolicy> policy,
                                          platform::BlockingPool* pool = nullptr);
std::shared_ptr<Tool> make_list_dir_tool(std::filesystem::path root,
                                         platform::BlockingPool* pool = nullptr);
std::shared_ptr<Tool> make_view_image_tool(std::filesystem::path root,
                                           std::shared_ptr<const SessionPolicy> policy,
                                           platform::BlockingPool* pool = nullptr);

namespace file_tools {

//! The path argument resolved under the root (see platform/workspace_path.hpp), or
//! `PathEscape` naming the argument as written.
boost::system::result<std::filesystem::path, ToolError> resolve(const std::filesystem::path& root,
                                                               std::string_view path);

using platform::errno_text;

//! A path the system cannot name: it holds a NUL byte, which would silently cut the
//! name short at the system call. File operations refuse it with this text.
bool has_nul(const std::filesystem::path& file);
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

//! A whole file's bytes, or the system's error text.
struct FileBytes {
  std::optional<std::string> bytes;
  std::string error;
};
FileBytes read_bytes(const std::filesystem::path& file);
//! As `read_bytes`, and the bytes must be UTF-8: otherwise the error is
//! "stream did not contain valid UTF-8".
FileBytes read_utf8(const std::filesystem::path& file);

//! Replaces the file's content without ever leaving it half-written: the content goes
//! to a new file in the same folder, is flushed to disk, gets the old file's permission
//! bits and is renamed over the old file. A link is written through (its target is
//! replaced, the link stays). A file the daemon may not write is refused as before
//! ("Permission denied"), although the folder would allow the rename. Returns the
//! system's error text on failure; the old file is then untouched.
std::optional<std::string> replace_file_content(const std::filesystem::path& file,
                                                std::string_view content);

//! Runs the session's "afterFileEdit" hooks for `path` (as written) when the session has
//! any hook at all; their verdict does not matter: the file stays written.
boost::asio::awaitable<void> run_after_file_edit(const SessionPolicy* policy, std::string path);

//! The compact hook input {"file_path":…,"hook_event_name":…}.
std::string hook_input(std::string_view path, std::string_view event);

//! The successful result of a write: `text`, the structure warning when the write broke
//! the file, and the change listing when there is one.
ToolOutput written_output(std::string text, std::string_view path, std::string_view old_text,
                          std::string_view new_text);

//! Runs blocking `fn` on `pool`, or right here without one. `fn` is taken by reference
//! (await the result at once; a GCC 12 pitfall, see morvaine/platform/task.hpp).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(platform::BlockingPool* pool, F& fn) {
  if (pool != nullptr) co_return co_await platform::run_blocking(*pool, [&fn] { return fn(); });
  co_return fn();
}

}  // namespace file_tools
}  // namespace morvaine::tool_host
