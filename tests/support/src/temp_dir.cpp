/*
 * Creates a uniquely named folder under the system temporary folder and deletes it, with its
 * contents, on destruction.
 */
#include "morvaine/testing/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace morvaine::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves any links in the temporary folder's path, so path_ holds the real location.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::make(const std::string& rel) const {
  std::filesystem::create_directories(path_ / rel);
  return path_ / rel;
}

}  // namespace morvaine::testing
