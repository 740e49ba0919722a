#pragma once
//! Sets or unsets environment variables for one test and puts each back as it was
//! when the test first touched it.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvaine::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  //! Sets `name` to `value` (nullptr: unsets it).
  ScopedEnv(const char* name, const char* value) { set(name, value); }
  ScopedEnv(ScopedEnv&&) = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& operator=(ScopedEnv&&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  //! Sets `name` to `value`; nullptr unsets it.
  void set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }

 private:
  void remember(const char* name) {
    for (const auto& entry : saved_) {
      if (entry.first == name) return;
    }
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace morvaine::testing
