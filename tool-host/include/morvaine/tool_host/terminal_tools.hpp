#pragma once
//! The terminal tools: `run_terminal` (foreground commands and the move to the
//! background) and `check_terminal` (reading and awaiting background commands), with
//! the machinery they share.
//!
//! Every command runs as "/bin/sh -c {command}" in the workspace root, with standard
//! input from /dev/null, in a process group of its own, with the colour-forcing
//! command environment added and without the daemon's secret tokens.
//!
//! Ownership of the processes:
//! - A foreground command belongs to its call: when it runs past its time limit, or the
//!   call is abandoned, its whole process group is killed. A command that ends by itself
//!   leaves whatever it deliberately started in the background (`nohup x &`) running.
//! - A background command is never ended by the daemon; its reader task records its
//!   output and exit in the session's `TerminalManager`, and reaps it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvaine/tool_host/policy.hpp"
#include "morvaine/tool_host/terminal_manager.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::platform {
struct SpawnOptions;
}

namespace morvaine::tool_host {

//! The environment added to every shell command (and the workspace exec route), in order.
inline constexpr std::pair<std::string_view, std::string_view> kCommandEnvironment[] = {
    {"FORCE_COLOR", "1"},         {"CLICOLOR_FORCE", "1"},      {"CLICOLOR", "1"},
    {"CARGO_TERM_COLOR", "always"}, {"GIT_CONFIG_COUNT", "1"},  {"GIT_CONFIG_KEY_0", "color.ui"},
    {"GIT_CONFIG_VALUE_0", "always"}, {"TERM", "xterm-256color"},
};

//! Sets the command environment on a command about to be spawned: each variable
//! replaces an inherited one of the same name. Starts from the daemon's environment
//! (without secrets) when the options carry none yet.
void apply_command_env(platform::SpawnOptions& options);

//! Every CR LF pair becomes one LF; a CR on its own stays.
std::string normalize_newlines(std::string_view text);

//! A fresh terminal id "term-{n}" from the one counter of the process (from 1).
std::string next_terminal_id();

//! Time limits of the terminal tools. The defaults are the product's; tests shorten them.
struct TerminalTimings {
  //! A foreground command still running after this is killed with its process group.
  std::chrono::milliseconds foreground_limit{600'000};
  //! After the shell exits, each output pump gets this long to reach end of output
  //! (a grandchild may hold the pipe open) before it is stopped.
  std::chrono::milliseconds pump_grace{2'000};
  //! A foreground command whose call is abandoned (the session was cancelled) gets
  //! SIGTERM with its group, and SIGKILL once this has passed; the call ends at once.
  std::chrono::milliseconds cancel_grace{2'000};
  //! Period of the `Tick` progress items of a foreground command and of a wait.
  std::chrono::milliseconds tick_period{6'000};
  //! How long a background start waits for a quick exit: asked-for background runs and
  //! commands moved there because they look like servers or openers.
  std::chrono::milliseconds background_wait{1'500};
  std::chrono::milliseconds server_wait{3'000};
  //! Polling period of waits on a background command.
  std::chrono::milliseconds poll_period{250};
  //! Bytes kept of the beginning and of the end of each output stream of a foreground
  //! command; what lies between is dropped and marked.
  std::size_t capture_head_bytes = 256 * 1024;
  std::size_t capture_tail_bytes = 256 * 1024;
};

//! Time limits of `check_terminal`'s wait. One unit of `wait_s` is `second`.
struct CheckTimings {
  std::chrono::milliseconds second{1'000};
  //! `wait_s` is capped at this many units.
  std::uint64_t max_wait_units = 3600;
  //! When the wait's deadline passes while the command printed during this wait less
  //! than `idle_limit` ago, the deadline moves `extension` ahead.
  std::chrono::milliseconds idle_limit{900'000};
  std::chrono::milliseconds extension{3'600'000};
  std::chrono::milliseconds poll_period{250};
  std::chrono::milliseconds tick_period{6'000};
};

//! Starts `command` in the background under `id`: registers it with `manager`, starts
//! its reader task (detached; it ends when the command's output ends and the command
//! has exited), and waits up to `wait` for a quick exit, polling every `poll`. Answers
//! the exit report when the command ended within the wait, else the still-running
//! report with `running` set. A command that cannot be started is an `Execution` error
//! and leaves no record.
boost::asio::awaitable<ToolResult> start_background_command(
    std::string id, std::chrono::milliseconds wait, std::string command,
    std::filesystem::path working_dir, std::shared_ptr<TerminalManager> manager,
    std::chrono::milliseconds poll = std::chrono::milliseconds(250));

//! `run_terminal`: the deny list, the autonomy gate and the "beforeShellExecution"
//! hooks, then a foreground run, or a background start for commands asked to run there
//! and for servers and openers.
class RunTerminalTool final : public Tool {
 public:
  RunTerminalTool(std::shared_ptr<const std::filesystem::path> root,
                  std::shared_ptr<const SessionPolicy> policy,
                  std::shared_ptr<TerminalManager> manager, TerminalTimings timings = {});

  std::string_view name() const override { return "run_terminal"; }
  ToolTraits traits() const override { return ToolTraits::command_runner(); }
  std::string_view description() const override;
  boost::asio::awaitable<ToolResult> call(Json args) override;
  //! Streams the foreground command's output as `Output` items (at most about 512 KiB
  //! in all) and a `Tick` every `tick_period`.
  boost::asio::awaitable<ToolResult> call_with_progress(Json args, ProgressSender progress) override;

  const std::shared_ptr<TerminalManager>& manager() const { return manager_; }

 private:
  boost::asio::awaitable<ToolResult> run(Json args, std::optional<ProgressSender> progress);

  std::shared_ptr<const std::filesystem::path> root_;
  std::shared_ptr<const SessionPolicy> policy_;
  std::shared_ptr<TerminalManager> manager_;
  TerminalTimings timings_;
};

//! `check_terminal`: lists the background commands, or reports one command's new
//! output and state, first waiting for its exit when asked to.
class CheckTerminalTool final : public Tool {
 public:
  explicit CheckTerminalTool(std::shared_ptr<TerminalManager> manager, CheckTimings timings = {});

  std::string_view name() const override { return "check_terminal"; }
  ToolTraits traits() const override { return ToolTraits::command_watcher(); }
  std::string_view description() const override;
  boost::asio::awaitable<ToolResult> call(Json args) override;
  //! Streams the output read during the wait as "stdout" `Output` items, and a `Tick`
  //! every `tick_period`.
  boost::asio::awaitable<ToolResult> call_with_progress(Json args, ProgressSender progress) override;

 private:
  boost::asio::awaitable<ToolResult> run(Json args, std::optional<ProgressSender> progress);

  std::shared_ptr<TerminalManager> manager_;
  CheckTimings timings_;
};

}  // namespace morvaine::tool_host
