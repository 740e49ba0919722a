/*
 * Builds and cleans the environment handed to child processes and finds the program file they run.
 * Entries whose name is in kSecretEnvironmentNames are left out of a copied list by
 * scrub_environment or child_environment, or wiped from this process itself by
 * erase_secrets_from_environment. resolve_program then looks a bare program name up along the PATH
 * found in that list.
 */
#include "morvaine/platform/process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace morvaine::platform {

// Ignoring SIGPIPE makes a write to a closed pipe or socket fail with EPIPE instead of ending the
// process.
void init_process_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

namespace {

bool is_secret_entry(std::string_view entry) {
  // An entry with no '=' uses its whole text as the name.
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(std::begin(kSecretEnvironmentNames), std::end(kSecretEnvironmentNames), name) !=
         std::end(kSecretEnvironmentNames);
}

}  // namespace

std::vector<std::string> scrub_environment(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& entry) { return is_secret_entry(entry); });
  return entries;
}

std::vector<std::string> child_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!is_secret_entry(*entry)) entries.emplace_back(*entry);
  }
  return entries;
}

void erase_secrets_from_environment() {
  for (std::string_view name : kSecretEnvironmentNames) {
    const std::string key(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.size() > key.size() && text.compare(0, key.size(), key) == 0 && text[key.size()] == '=') {
        // The bytes themselves: /proc/<pid>/environ shows the block the process started
        // with, whatever unsetenv does to the list of pointers into it.
        std::memset(*entry + key.size() + 1, 0, text.size() - key.size() - 1);
      }
    }
    ::unsetenv(key.c_str());
  }
}

SpawnOptions SpawnOptions::shell(std::string command) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(command)};
  return options;
}

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return std::nullopt;
  // A name containing a slash is returned as given, without checking that it exists or is
  // executable.
  if (program.find('/') != std::string::npos) return program;
  std::string_view search = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) {
      // Only the first PATH= entry counts; without one, the fixed default list is searched.
      search = std::string_view(entry).substr(5);
      break;
    }
  }
  while (true) {
    const auto colon = search.find(':');
    std::string dir(search.substr(0, colon));
    // An empty component means the current directory: "/a::/b" searches /a, then ., then /b, and a
    // trailing colon adds . at the end.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace morvaine::platform
