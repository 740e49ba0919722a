/*
 * Replaces a file's whole content by passing its already opened parent directory and entry name to
 * the platform's atomic write, returning the failure if there is one.
 */
#include "morvaine/tool_host/file_writer.hpp"

namespace morvaine::tool_host {

std::optional<platform::FileError> replace_file_content(const platform::ParentDir& parent, std::string_view content) {
  return platform::write_file_atomically_at(parent.dir.get(), parent.name, content);
}

}  // namespace morvaine::tool_host
