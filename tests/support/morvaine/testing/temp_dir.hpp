#pragma once
//! A scratch folder for one test, removed with everything in it.

#include <filesystem>
#include <string>
#include <string_view>

namespace morvaine::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "morvaine-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  //! Creates the folder `rel` (and its parents) inside and returns its path.
  std::filesystem::path make(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace morvaine::testing
