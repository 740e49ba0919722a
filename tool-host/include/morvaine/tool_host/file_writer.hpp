#pragma once
//! The file tools' writer, for the daemon's own routes that replace a workspace file.

#include <optional>
#include <string_view>

#include "morvaine/platform/confined_fs.hpp"
#include "morvaine/platform/file_io.hpp"

namespace morvaine::tool_host {

//! Replaces the whole content of the entry `parent.name` of the folder `parent.dir` (see
//! platform::ConfinedRoots::parent, which resolves a link at the end) without ever
//! leaving it half-written: the content goes to a new file in the same folder, is
//! flushed, gets the old file's permission bits and is renamed over it, every step
//! relative to the folder's descriptor. A failed write leaves the old content. Returns
//! the failure. Blocking.
std::optional<platform::FileError> replace_file_content(const platform::ParentDir& parent, std::string_view content);

}  // namespace morvaine::tool_host
