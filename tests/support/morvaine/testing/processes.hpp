#pragma once
//! Looking at processes from a test: programs on the search path, the processes working
//! in a folder. Waiting for a condition about them is `eventually` (eventually.hpp).

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morvaine/testing/eventually.hpp"

namespace morvaine::testing {

//! The first executable `name` along PATH; empty when there is none.
inline std::filesystem::path find_program(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

//! Whether a process (or, with a negative number, a process group) still exists.
inline bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

//! A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when it cannot be read.
inline std::uint64_t status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

//! The processes whose working directory is `dir`.
inline std::vector<int> processes_in(const std::filesystem::path& dir) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "cwd", link_ec) == dir) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace morvaine::testing
