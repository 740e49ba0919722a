#pragma once
//! The /v1/workspace routes (tree, file, raw, exec; the roots routes are in routes.hpp)
//! and the /v1/memory routes. File work runs on the state's blocking pool.

#include <cstddef>
#include <memory>
#include <string_view>

#include "http/path_router.hpp"
#include "workspace/workspace.hpp"

namespace morvaine::api_gateway {

class AppState;

//! GET /v1/workspace/tree: one directory level, folders first.
Handler workspace_tree(std::shared_ptr<AppState> state);

//! GET /v1/workspace/file: a file as text; one larger than `text_limit` bytes is refused
//! with 413.
Handler workspace_read_file(std::shared_ptr<AppState> state, std::size_t text_limit = kTextFileLimit);
//! PUT /v1/workspace/file: replaces a file's whole content without ever leaving it
//! half-written, keeping its permissions.
Handler workspace_write_file(std::shared_ptr<AppState> state);

//! GET /v1/workspace/raw: a file as it lies on disk, read and sent in pieces of
//! `piece_bytes`, so memory stays flat whatever its size.
Handler workspace_raw(std::shared_ptr<AppState> state, std::size_t piece_bytes = 1024 * 1024);
//! The content type of a requested path, from its extension.
std::string_view raw_content_type(std::string_view path);

struct ExecLimits {
  //! Kept of each output stream: its first and its last bytes; what lies between is
  //! dropped and counted, so a command that prints without end cannot exhaust memory.
  std::size_t capture_head_bytes = 2 * 1024 * 1024;
  std::size_t capture_tail_bytes = 2 * 1024 * 1024;
};
//! POST /v1/workspace/exec: runs a shell command to its end (no time limit); when the
//! client goes away first, the command's whole process group is killed.
Handler workspace_exec(std::shared_ptr<AppState> state, ExecLimits limits = {});

//! GET /v1/memory/list and /v1/memory/file.
Handler memory_list(std::shared_ptr<AppState> state);
Handler memory_file(std::shared_ptr<AppState> state, std::size_t text_limit = kTextFileLimit);

}  // namespace morvaine::api_gateway
