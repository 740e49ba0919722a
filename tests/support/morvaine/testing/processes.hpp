#pragma once
//! Looking at processes from a test: programs on the search path, the processes working
//! in a folder, and waiting (with a limit) for a condition about them.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

//! Checks `ready` every few milliseconds until it holds; false when `limit` passed first.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace morvaine::testing
