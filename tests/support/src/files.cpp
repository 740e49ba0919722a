/*
 * Reads and writes whole files as raw bytes for tests.
 */
#include "morvaine/testing/files.hpp"

#include <fstream>
#include <iterator>

namespace morvaine::testing {

// A missing or unreadable file yields an empty string rather than an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Missing parent folders are created first; write errors go unreported.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace morvaine::testing
