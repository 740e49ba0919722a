/*
 * Waiting helpers for tests that watch other processes: a polling wait, a check of a process's
 * state in /proc, and a check that the test process has no children left.
 */
#include "morvaine/testing/eventually.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

namespace morvaine::testing {

// Checks every 5 ms and once more after the deadline, so a condition that turns true during the
// last sleep still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

bool is_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The state follows the command name, which is in parentheses and may hold any byte.
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' &&
         text[paren + 2] != 'X';
}

bool no_children_left() {
  // WNOHANG reaps any child that has exited without blocking; only ECHILD, meaning no children at
  // all, ends the wait.
  return eventually([] { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; });
}

}  // namespace morvaine::testing
