#pragma once
//! The file tools' writer, for the daemon's own routes that replace a workspace file.

#include <filesystem>
#include <optional>
#include <string_view>

#include "morvaine/platform/file_io.hpp"

namespace morvaine::tool_host {

//! Replaces a file's whole content without ever leaving it half-written: the content
//! goes to a new file in the same folder, is flushed, gets the old file's permission
//! bits and is renamed over it (a link is written through). A failed write leaves the
//! old content. Returns the failure. Blocking.
std::optional<platform::FileError> replace_file_content(const std::filesystem::path& file, std::string_view content);

}  // namespace morvaine::tool_host
