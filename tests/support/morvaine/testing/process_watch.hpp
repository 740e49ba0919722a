#pragma once
//! Watching what other processes bring about: polling a condition and asking whether a
//! process still runs.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace morvaine::testing {

//! Polls a condition that another process brings about. The bound is generous for a
//! loaded machine and only reached when the code under test is broken.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

//! False once the process is gone or only a zombie.
inline bool is_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' &&
         text[paren + 2] != 'X';
}

}  // namespace morvaine::testing
