/*
 * Runs the shell hooks registered for an event and turns their results into one verdict. run_hooks
 * walks the event's hooks in order and skips any without a command, of type prompt, or whose
 * matcher is not a substring of the target. It runs each remaining hook through run_hook_command
 * with the same input and a per-hook time limit. Exit code 2 blocks, with the stderr text as the
 * reason; otherwise stdout is parsed as HookOutput JSON and blocks decides. The first block stops
 * the walk, and a failed hook denies only when marked fail_closed.
 */
#include "morvaine/tool_host/hook_runner.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::tool_host {

using platform::JsonFieldRule;
using platform::json_member;
using platform::JsonValueReader;

namespace {

// All six members are optional and read by name, not position, so a missing key leaves its member
// unset.
constexpr auto kHookOutput = platform::json_record<HookOutput>(
    "HookOutput",
    {
        json_member<&HookOutput::permission>("permission", JsonFieldRule::Optional),
        json_member<&HookOutput::continue_>("continue", JsonFieldRule::Optional),
        json_member<&HookOutput::decision>("decision", JsonFieldRule::Optional),
        json_member<&HookOutput::reason>("reason", JsonFieldRule::Optional),
        json_member<&HookOutput::user_message>("userMessage", JsonFieldRule::Optional),
        json_member<&HookOutput::system_message>("systemMessage", JsonFieldRule::Optional),
    },
    /*positional=*/false);

//! A hook's `timeout` may be any unsigned 64-bit number of milliseconds; beyond about a
//! century it is simply "no limit", and clamping keeps the timer arithmetic in range.
constexpr std::uint64_t kLongestHookTimeoutMs = 100ULL * 366 * 24 * 60 * 60 * 1000;

// Any one of these blocks: a deny permission, a deny or block decision, or continue set to false.
bool blocks(const HookOutput& answer) {
  return answer.permission == "deny" || answer.decision == "deny" ||
         answer.decision == "block" || answer.continue_ == false;
}

}  // namespace

std::optional<HookOutput> parse_hook_output(std::string_view text) {
  HookOutput answer;
  auto done = platform::read_json_text(text, [&](JsonValueReader& r) { kHookOutput.read(r, answer); });
  if (!done) return std::nullopt;
  return answer;
}

std::optional<std::string> hook_block_reason(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = platform::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string default_block_reason(std::optional<std::string> text) {
  return text ? std::move(*text) : std::string("blocked by hook");
}

boost::asio::awaitable<HookCommandOutcome> run_hook_command(std::string command,
                                                            std::filesystem::path root,
                                                            std::string input,
                                                            std::chrono::milliseconds limit) {
  platform::SpawnOptions options = platform::SpawnOptions::shell(std::move(command));
  options.working_dir = std::move(root);
  options.stdin_mode = platform::Stdio::pipe;
  // The input is written while both outputs are read, all under the limit, so a hook
  // that never reads its input, or echoes it back, cannot stall the caller; the process
  // group is killed when the limit is reached and whatever is left of it afterwards.
  const platform::ProcessOutput out =
      co_await platform::run_process(std::move(options), std::move(input),
                                     platform::RunLimits{limit, kHookOutputCap});
  // A spawn error, a time-out or a missing exit status all count as failure, which run_hooks
  // either ignores or turns into a denial.
  if (out.error || out.timed_out || !out.status) co_return HookCommandOutcome::failed();

  // Exit code 2 blocks whatever stdout holds. Any other code, zero or not, falls through to
  // stdout, so exit 1 with empty stdout allows.
  if (out.status->code() == 2) {
    const std::string err = platform::to_utf8_lossy(out.stderr_text);
    co_return HookCommandOutcome::block(default_block_reason(hook_block_reason(err)));
  }

  const std::string text = platform::to_utf8_lossy(out.stdout_text);
  const std::string_view trimmed = platform::trim(text);
  if (trimmed.empty()) co_return HookCommandOutcome::allow();
  const std::optional<HookOutput> answer = parse_hook_output(trimmed);
  // Output that is not valid HookOutput JSON allows, as does JSON that does not block.
  if (!answer || !blocks(*answer)) co_return HookCommandOutcome::allow();

  // The first of the three keys that was given a string decides, even a blank one.
  std::optional<std::string_view> given;
  // For example, a blank reason with a userMessage set still yields "blocked by hook": the blank
  // reason is chosen and then trimmed to nothing.
  if (answer->reason) {
    given = *answer->reason;
  } else if (answer->user_message) {
    given = *answer->user_message;
  } else if (answer->system_message) {
    given = *answer->system_message;
  }
  co_return HookCommandOutcome::block(default_block_reason(hook_block_reason(given)));
}

boost::asio::awaitable<HookVerdict> run_hooks(const HookSet& hooks, std::string_view event,
                                              std::string_view target, std::string_view input) {
  for (const HookDef& hook : hooks.hooks_for(event)) {
    if (!hook.command) continue;
    if (hook.type == "prompt") continue;
    if (hook.matcher && target.find(*hook.matcher) == std::string_view::npos) continue;
    // Clamping to kLongestHookTimeoutMs (3,162,240,000,000 ms) keeps a huge value, such as the
    // 64-bit maximum, inside the signed cast. A hook with no timeout gets kDefaultHookTimeout.
    const std::chrono::milliseconds limit =
        hook.timeout ? std::chrono::milliseconds(static_cast<std::int64_t>(
                           std::min(*hook.timeout, kLongestHookTimeoutMs)))
                     : kDefaultHookTimeout;
    HookCommandOutcome outcome =
        co_await run_hook_command(*hook.command, hooks.root, std::string(input), limit);
    switch (outcome.kind) {
      case HookCommandOutcome::Kind::Allow:
        break;
      case HookCommandOutcome::Kind::Block:
        co_return HookVerdict{false, std::move(outcome.reason)};
      // Without fail_closed, a failed hook counts as allowing and the next hook runs.
      case HookCommandOutcome::Kind::Failed:
        if (hook.fail_closed) {
          co_return HookVerdict{false, "hook failed (failClosed): " + std::string(event)};
        }
        break;
    }
  }
  co_return HookVerdict{true, std::nullopt};
}

}  // namespace morvaine::tool_host
