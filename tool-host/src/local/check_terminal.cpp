// The `check_terminal` tool.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/terminal_tools.hpp"

namespace morvaine::tool_host {

namespace asio = boost::asio;
namespace platform = morvaine::platform;

namespace {

constexpr std::string_view kCheckTerminalDescription =
    "Read output from a command started with run_terminal background=true, and optionally wait "
    "for it to finish. wait_s blocks in the orchestrator and returns the instant the command "
    "exits — it costs nothing, so use one long wait (e.g. 1800) rather than repeated checks, and "
    "NEVER use sleep to wait. Omit id to list every background command. args: {id?, wait_s?}";

// Both fields are optional: a missing or blank id lists the commands instead of waiting, and a
// missing wait_s means no wait.
struct CheckArgs {
  std::optional<std::string> id;
  std::optional<std::uint64_t> wait_s;
};

constexpr auto kCheckArgs = platform::json_record<CheckArgs>(
    "CheckArgs", {
                     platform::json_member<&CheckArgs::id>("id", platform::JsonFieldRule::Optional),
                     platform::json_member<&CheckArgs::wait_s>("wait_s", platform::JsonFieldRule::Optional),
                 });

void read_from_json(platform::JsonValueReader& r, CheckArgs& out) { kCheckArgs.read(r, out); }

//! The output read during one call. Bounded like a terminal's own buffer: a long wait on
//! a chatty command keeps only the newest output and says that earlier output was dropped.
class CollectedOutput {
 public:
  // Each non-empty chunk is forwarded as stdout progress before it is kept, so the stream sees
  // output that the final buffer may later drop.
  void add(const TerminalSnapshot& snap, const std::optional<ProgressSender>& progress) {
    if (snap.output_dropped) dropped_ = true;
    if (snap.new_output.empty()) return;
    if (progress) progress->send(ToolProgress::output(snap.new_output, "stdout"));
    text_ += snap.new_output;
    if (text_.size() > kTerminalOutputCap) {
      // Trims the front: with text 10 bytes over the cap, at least the first 10 bytes go, with the
      // cut moved forward to a UTF-8 character boundary so no character is split.
      text_.erase(0, platform::ceil_char_boundary(text_, text_.size() - kTerminalOutputCap));
      dropped_ = true;
    }
  }

  std::string part() const {
    // The dropped notice appears if any snapshot reported dropped output or this buffer trimmed
    // itself; trailing whitespace is cut from the kept text.
    std::string out = dropped_ ? "[earlier output dropped — buffer limit]\n" : "";
    out += platform::trim_end(text_);
    return out;
  }

 private:
  std::string text_;
  bool dropped_ = false;
};

}  // namespace

CheckTerminalTool::CheckTerminalTool(std::shared_ptr<TerminalManager> manager, CheckTimings timings)
    : manager_(std::move(manager)), timings_(timings) {}

std::string_view CheckTerminalTool::description() const { return kCheckTerminalDescription; }

asio::awaitable<ToolResult> CheckTerminalTool::call(Json args) {
  co_return co_await run(std::move(args), std::nullopt);
}

asio::awaitable<ToolResult> CheckTerminalTool::call_with_progress(Json args, ProgressSender progress) {
  co_return co_await run(std::move(args), std::optional<ProgressSender>(std::move(progress)));
}

asio::awaitable<ToolResult> CheckTerminalTool::run(Json json, std::optional<ProgressSender> progress) {
  using Clock = std::chrono::steady_clock;
  auto parsed = platform::read_json_value_as<CheckArgs>(json);
  if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
  CheckArgs args = std::move(*parsed);
  TerminalManager& manager = *manager_;

  // An id made only of whitespace is treated like a missing one and returns the listing of every
  // background command.
  if (!args.id || platform::trim(*args.id).empty()) co_return ToolOutput::of(manager.list_text());
  // From here on the id is used as given, without trimming.
  const std::string id = *args.id;
  if (manager.contains(id) == TerminalState::unknown) {
    co_return ToolOutput::of(fmt::format("no background command with id {}. Known:\n{}", id, manager.list_text()),
                             false);
  }

  // The requested wait is capped at max_wait_units. With 0 or no wait_s, the loop breaks at its
  // first deadline check without polling, and only the final snapshot is read.
  const std::uint64_t wait_units = std::min(args.wait_s.value_or(0), timings_.max_wait_units);
  const auto start = Clock::now();
  // timings_.second is the length of one wait unit, so a wait_s of 30 sets the deadline 30 units
  // after start.
  auto deadline = start + timings_.second * static_cast<std::int64_t>(wait_units);
  // Only output that arrives during this wait keeps it going; a command silent since the
  // call began is handed back at the deadline the model asked for.
  std::optional<Clock::time_point> last_activity;
  auto next_tick = start + timings_.tick_period;
  CollectedOutput collected;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    if (manager.contains(id) == TerminalState::exited) break;
    auto now = Clock::now();
    if (now >= deadline) {
      if (wait_units == 0) break;
      // At the deadline the wait ends if no output arrived during this call, or if the newest
      // output is at least idle_limit old. Otherwise the deadline moves to extension past now, so
      // a command that keeps printing is awaited beyond wait_s.
      if (!last_activity || now - *last_activity >= timings_.idle_limit) break;
      deadline = now + timings_.extension;
    }
    // New output in a snapshot marks activity at this poll's time and is added to the collected
    // text.
    if (auto snap = manager.snapshot(id)) {
      if (!snap->new_output.empty()) last_activity = now;
      collected.add(*snap, progress);
    }
    // Ticks go out at most once per tick_period, even though polling runs every poll_period.
    if (progress && now >= next_tick) {
      progress->send(ToolProgress::tick());
      next_tick = now + timings_.tick_period;
    }
    timer.expires_after(timings_.poll_period);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // The final snapshot picks up output printed between the last poll and the exit or deadline.
  auto snap = manager.snapshot(id);
  // The command can leave the manager between the loop's last check and this snapshot.
  if (!snap) co_return ToolOutput::of(fmt::format("terminal {} disappeared", id), false);
  collected.add(*snap, progress);
  const std::string command = shorten_middle(snap->command, 160);
  const std::string duration = format_duration(whole_seconds(snap->elapsed));
  if (snap->exited) {
    // A missing exit code is shown as -1, and only exit code 0 makes the output ok.
    const std::int32_t code = snap->exit_code.value_or(-1);
    co_return ToolOutput::of(fmt::format("{} — exit {} after {}\n{}", command, code, duration, collected.part()),
                             code == 0);
  }
  std::string wait_note;
  if (wait_units > 0) {
    // The time waited is counted in units of timings_.second.
    auto waited = (Clock::now() - start) / timings_.second;
    wait_note = fmt::format(" (waited {}s)", waited);
  }
  ToolOutput out = ToolOutput::of(fmt::format(
      "{} — still running after {}{}, and it has printed nothing for a while, so the wait handed back "
      "rather than sitting on a possibly-wedged process.\n{}\n\nIt is not blocking you. Decide whether "
      "it is genuinely stuck: if it is still expected to finish, await it again with check_terminal "
      "{{\"id\":\"{}\",\"wait_s\":1800}} (free — a command that keeps producing output is awaited for as "
      "long as it keeps talking). If it is wedged, stop it and take another route. Either way you are "
      "told automatically when it finishes. Do not use sleep.",
      command, duration, wait_note, collected.part(), id));
  // Marked running so that the caller can tell a handed-back wait from a finished command.
  out.running = true;
  co_return out;
}

}  // namespace morvaine::tool_host
