// The `run_terminal` tool.
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "support/terminal_io.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/tool_host/command_screening.hpp"
#include "morvaine/tool_host/hook_runner.hpp"
#include "morvaine/tool_host/terminal_tools.hpp"
#include "support/terminal_io.hpp"

namespace morvaine::tool_host {

namespace asio = boost::asio;
namespace platform = morvaine::platform;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kRunTerminalDescription =
    "Run a shell command in the workspace; returns combined stdout+stderr. Blocks up to 10 "
    "minutes, then kills the command. Set background=true for anything that may take longer "
    "(builds, deploys, servers, soak tests): it returns a terminal id immediately, and you then "
    "await it with check_terminal — never with sleep. args: {command, background?}";

struct RunArgs {
  std::string command;
  bool background = false;
  std::optional<std::string> terminal_id;
};

constexpr auto kRunArgs = platform::json_record<RunArgs>(
    "RunArgs", {
                   platform::json_member<&RunArgs::command>("command"),
                   platform::json_member<&RunArgs::background>("background", platform::JsonFieldRule::Defaulted),
                   platform::json_member<&RunArgs::terminal_id>("terminal_id", platform::JsonFieldRule::Optional),
               });

void read_from_json(platform::JsonValueReader& r, RunArgs& out) { kRunArgs.read(r, out); }

//! The refusal of a command holding a NUL byte.
constexpr std::string_view kNulInCommand = "command contains a NUL byte";

//! Waits up to `limit` for a task to end; stops it when it does not.
asio::awaitable<void> join_within(platform::TaskHandle<void>& task, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto ended = co_await (task.join() || timer.async_wait(asio::use_awaitable));
  if (ended.index() == 1) task.abort();
}

std::string status_line(const platform::ExitStatus& status) {
  if (auto code = status.code()) {
    if (*code == 0) return "exit 0";
    return fmt::format("exit {} — THIS COMMAND FAILED", *code);
  }
  return "terminated by signal — THIS COMMAND FAILED";
}

//! Runs the command in the foreground: output captured (bounded) and streamed, the
//! whole process group killed when the time limit passes, and ended (SIGTERM, SIGKILL
//! after a grace) when the call is abandoned.
asio::awaitable<ToolResult> run_foreground(std::string command, std::filesystem::path root,
                                           std::optional<ProgressSender> progress,
                                           TerminalTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  platform::SpawnOptions options = platform::SpawnOptions::shell(std::move(command));
  auto folder = open_working_dir(root, options);
  if (!folder) co_return ToolError::execution(folder.error());
  apply_command_env(options);
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto spawned = platform::ChildProcess::spawn(executor, options);
  if (!spawned) co_return ToolError::execution(spawned.error().message());
  platform::ChildProcess child = std::move(*spawned);

  auto out_capture = std::make_shared<BoundedCapture>(timings.capture_head_bytes, timings.capture_tail_bytes);
  auto err_capture = std::make_shared<BoundedCapture>(timings.capture_head_bytes, timings.capture_tail_bytes);
  auto budget = std::make_shared<ProgressBudget>(kProgressBudgetBytes);
  // The handles own the pumps and the ticker: on every way out of the call, abandonment
  // included, they stop them, so none outlives the call.
  platform::TaskHandle<void> out_pump = platform::spawn(
      executor, background_output_pump(std::move(child.stdout_pipe()), "stdout", progress, out_capture, budget));
  platform::TaskHandle<void> err_pump = platform::spawn(
      executor, background_output_pump(std::move(child.stderr_pipe()), "stderr", progress, err_capture, budget));
  platform::TaskHandle<void> ticker;
  if (progress) ticker = platform::spawn(executor, terminal_ticker_task(*progress, timings.tick_period));

  std::optional<platform::ExitStatus> status;
  std::optional<std::string> wait_error;
  bool timed_out = false;
  {
    asio::steady_timer deadline(executor);
    deadline.expires_after(timings.foreground_limit);
    try {
      auto ended = co_await (child.wait() || deadline.async_wait(asio::use_awaitable));
      if (ended.index() == 0) {
        status = std::get<0>(ended);
      } else {
        timed_out = true;
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        // Abandoned: the command is asked to stop, and killed after a short grace, while
        // the call ends now.
        child.terminate_within(timings.cancel_grace);
        throw;
      }
      wait_error = e.code().message();
    }
  }
  // Past the limit the whole group goes, grandchildren included.
  if (timed_out) child.terminate();
  ticker.abort();

  // A grandchild may hold a pipe open after the shell has gone: give each pump a short
  // grace to reach the end of its output, then stop it.
  co_await join_within(out_pump, timings.pump_grace);
  co_await join_within(err_pump, timings.pump_grace);

  if (timed_out) {
    co_return ToolOutput::of(fmt::format(
        "command timed out after {}s and was terminated. If this is a long-running server, start "
        "it in the background instead.",
        std::chrono::duration_cast<std::chrono::seconds>(timings.foreground_limit).count()), false);
  }
  if (wait_error) {
    child.terminate();
    co_return ToolError::execution(*wait_error);
  }
  // The command ended by itself: what it deliberately left running in the background
  // (`nohup server &`) keeps running; the shell is reaped.
  child.release();

  std::string output = out_capture->text() + err_capture->text();
  output.resize(platform::trim_end(output).size());
  co_return ToolOutput::of(fmt::format("{}\n{}", status_line(*status), output), status->success());
}

}  // namespace

RunTerminalTool::RunTerminalTool(std::shared_ptr<const std::filesystem::path> root,
                                 std::shared_ptr<const SessionPolicy> policy,
                                 std::shared_ptr<TerminalManager> manager, TerminalTimings timings)
    : root_(std::move(root)), policy_(std::move(policy)), manager_(std::move(manager)), timings_(timings) {
  if (!policy_) policy_ = std::make_shared<const SessionPolicy>();
}

std::string_view RunTerminalTool::description() const { return kRunTerminalDescription; }

asio::awaitable<ToolResult> RunTerminalTool::call(Json args) {
  co_return co_await run(std::move(args), std::nullopt);
}

asio::awaitable<ToolResult> RunTerminalTool::call_with_progress(Json args, ProgressSender progress) {
  co_return co_await run(std::move(args), std::optional<ProgressSender>(std::move(progress)));
}

asio::awaitable<ToolResult> RunTerminalTool::run(Json json, std::optional<ProgressSender> progress) {
  auto parsed = platform::read_json_value_as<RunArgs>(json);
  if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
  RunArgs args = std::move(*parsed);
  const SessionPolicy& policy = *policy_;
  const std::string& command = args.command;
  // Before any check: the shell would run only the part before the NUL, while the deny
  // list, the allow list and the hooks would judge all of it.
  if (platform::has_nul_byte(command)) co_return ToolError::execution(std::string(kNulInCommand));

  for (const auto& entry : policy.deny) {
    auto needle = platform::trim(entry);
    if (!needle.empty() && command.find(needle) != std::string::npos)
      co_return ToolOutput::of("blocked: command matches the session deny list", false);
  }
  // At level 0 a command runs on an allow-list match, or else on a one-time approval of
  // exactly this text (consumed only when the allow list did not match).
  if (policy.level == AutonomyLevel::DefaultApprovals &&
      !matches_allow_prefix(policy.allow, command, ApprovalSubject::Command) &&
      !policy.approvals->is_command_approved(command)) {
    co_return ToolOutput::of("blocked: command execution is not permitted at this autonomy level", false);
  }
  if (!policy.hooks.is_empty()) {
    Json input = Json::object();
    input["command"] = command;
    input["hook_event_name"] = "beforeShellExecution";
    const std::string input_text = platform::to_compact(input);
    HookVerdict verdict = co_await run_hooks(policy.hooks, "beforeShellExecution", command, input_text);
    if (!verdict.allowed) co_return ToolOutput::of(default_block_reason(verdict.reason), false);
  }

  std::string id = args.terminal_id ? *args.terminal_id : next_terminal_id();
  const std::filesystem::path root = root_ ? *root_ : std::filesystem::path();
  if (args.background) {
    co_return co_await start_background_command(std::move(id), timings_.background_wait, command, root,
                                                manager_, timings_.poll_period);
  }
  if (looks_like_dev_server(command) || looks_like_opener(command)) {
    co_return co_await start_background_command(std::move(id), timings_.server_wait, command, root,
                                                manager_, timings_.poll_period);
  }
  const std::uint64_t sleeps = sleep_seconds_in_command(command);
  if (sleeps > kMaxForegroundSleepSeconds) co_return ToolOutput::of(sleep_refusal_text(sleeps), false);
  co_return co_await run_foreground(command, root, std::move(progress), timings_);
}

}  // namespace morvaine::tool_host
