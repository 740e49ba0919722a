#pragma once
// Helpers of the terminal tools' tests: a real /bin/sh, an io_context driven by the test
// thread, and clean-up of whatever a test leaves running in the background.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/tool_host/terminal_tools.hpp"

namespace morvaine::tool_host::testing {

//! Runs the io_context until `task` completes. Other tasks (background readers) stay
//! pending and go on whenever the context runs again.
template <typename T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "the call did not complete";
      std::abort();
    }
    io.run_one_for(std::chrono::milliseconds(20));
    if (io.stopped()) io.restart();
  }
  return result.get();
}

//! Runs the io_context until `condition` holds. The bound is only reached when the code
//! under test is broken.
template <typename F>
bool drive_until(boost::asio::io_context& io, F condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  io.restart();
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.run_one_for(std::chrono::milliseconds(20));
    if (io.stopped()) io.restart();
  }
  return true;
}

//! Everything sent on a progress channel so far.
struct ProgressLog {
  std::string stdout_text;
  std::string stderr_text;
  std::vector<std::string> streams;  // one per Output item, in order
  int ticks = 0;

  void drain(platform::Receiver<ToolProgress>& receiver) {
    while (auto item = receiver.try_recv()) {
      if (auto* out = std::get_if<ToolProgress::Output>(&item->item)) {
        (out->stream == "stdout" ? stdout_text : stderr_text) += out->chunk;
        streams.push_back(out->stream);
      } else {
        ++ticks;
      }
    }
  }
};

//! The decimal number after `prefix` in `text`; 0 when there is none.
inline long number_after(const std::string& text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + prefix.size(), nullptr, 10);
}

inline bool process_exists(long pid) {
  return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}

using morvaine::testing::ScopedEnv;

//! Kills the process groups a test started in the background, when it ends.
class GroupReaper {
 public:
  void add(long pgid) { groups_.push_back(pgid); }
  ~GroupReaper() {
    for (long g : groups_) if (g > 0) ::kill(-static_cast<pid_t>(g), SIGKILL);
  }

 private:
  std::vector<long> groups_;
};

}  // namespace morvaine::tool_host::testing
