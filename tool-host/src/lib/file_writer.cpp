#include "morvaine/tool_host/file_writer.hpp"

#include "support/file_tools.hpp"

namespace morvaine::tool_host {

std::optional<platform::FileError> replace_file_content(const std::filesystem::path& file, std::string_view content) {
  return file_tools::replace_file_content(file, content);
}

}  // namespace morvaine::tool_host
