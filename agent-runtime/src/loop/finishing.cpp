// The finishing checks a proposal to finish passes before the run accepts it: one
// re-read of the request, one hold while background commands the agent started still
// run, and the project's "stop" hooks, which may refuse up to three times. Each refusal
// is a message for the model's next turn and a `status` for the IDE.
#include <utility>

#include "loop/cancellable.hpp"
#include "loop/run_state.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/hook_runner.hpp"
#include "morvaine/tool_host/terminal_manager.hpp"

namespace morvaine::agent_runtime::detail {

namespace {

// After this many refusals the hooks are no longer consulted, so a hook that can never
// be satisfied cannot keep the agent from finishing.
constexpr std::uint32_t kMaxStopHookRefusals = 3;

constexpr std::string_view kStopEvent = "stop";
constexpr std::string_view kNoReason = "a stop hook refused completion";

std::string recheck_message(const std::string& goal, const std::string& summary) {
  return "Before this is accepted as finished, re-read the original request and check it part by part.\n\n"
         "Original request:\n" +
         goal + "\n\nYou proposed to finish with: " + summary +
         "\n\nIf EVERY part of that request is implemented and verified, reply with the `done` action again. If "
         "any part is missing, incomplete, unverified, or was dropped along the way, do NOT finish \u2014 keep "
         "working on it now with the next tool call.";
}

std::string background_message(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return "Not finished yet: " + std::to_string(lines.size()) +
         " background command(s) you started are STILL RUNNING, and you have not read the outcome:\n" + joined +
         "\n\nYou cannot report work as done on the strength of a command that has not finished. Await each one "
         "\u2014 `check_terminal` with a generous `wait_s` blocks in the orchestrator, returns the moment it exits "
         "and costs no tokens, so waiting is free. Never use sleep. Then read the real exit status and output, fix "
         "anything it reveals, and only then finish. If a command is meant to keep running (a dev server you "
         "started for the user), say so explicitly in your summary and finish.";
}

std::string stop_hook_message(const std::string& reason) {
  return "This project's stop hook will not accept the work as finished yet:\n\n" + reason +
         "\n\nThis is a check configured by the project, not a suggestion, and it ran just now. Do not reply that "
         "you are done, and do not explain why you believe you are. Fix what it is objecting to, verify the fix, "
         "and only then finish.";
}

// Sends the proposal back: the model reads `message` next turn.
void refuse_finish(RunState& state, std::string message, std::string status) {
  state.stalled_turns = 0;
  state.answer_owed = true;
  state.append_user(std::move(message));
  state.publish(event_bus::Status{std::move(status)});
}

// The last check of both ways to finish, then the end of the run.
boost::asio::awaitable<TurnEnd> stop_hooks_then_finish(RunState& state, std::string summary) {
  if (state.stop_hook_refusals < kMaxStopHookRefusals) {
    auto evaluation = evaluate_stop_hooks(state.run, summary);
    auto evaluated = co_await unless_cancelled(state.run.services.cancel, std::move(evaluation));
    if (!evaluated) co_return cancelled_run(state);
    if (const std::optional<std::string>& reason = *evaluated) {
      state.stop_hook_refusals += 1;
      refuse_finish(state, stop_hook_message(*reason), "A project stop hook is holding this open");
      co_return std::nullopt;
    }
  }
  if (steering_holds_finish(state)) co_return std::nullopt;
  co_return finish_run(state, std::move(summary));
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> evaluate_stop_hooks(const AgentRun& run, std::string summary) {
  // Held for the whole wait: the hooks are read from it while they run.
  const std::shared_ptr<const tool_host::SessionPolicy> policy = run.tools.policy;
  if (!policy || !policy->hooks.has_command_hooks(kStopEvent)) co_return std::nullopt;

  const platform::Json input{{"agent", run.config.name},
                             {"goal", run.config.goal},
                             {"hook_event_name", std::string(kStopEvent)},
                             {"summary", summary}};
  const std::string input_text = platform::to_compact(input);
  const tool_host::HookVerdict verdict = co_await tool_host::run_hooks(policy->hooks, kStopEvent, summary, input_text);
  if (verdict.allowed) co_return std::nullopt;
  if (verdict.reason && !verdict.reason->empty()) co_return *verdict.reason;
  co_return std::string(kNoReason);
}

boost::asio::awaitable<TurnEnd> propose_done(RunState& state, const AgentAction::Done& done) {
  if (done.intent && !platform::trim(*done.intent).empty()) state.publish(event_bus::Intent{*done.intent});

  // A first-turn finish has nothing to drift from; later ones are asked once to compare
  // the work with the request.
  if (!state.recheck_given && state.turns > 1) {
    state.recheck_given = true;
    refuse_finish(state, recheck_message(state.run.config.goal, done.summary), "Checking the whole request is covered");
    co_return std::nullopt;
  }

  if (!state.background_check_done) {
    state.background_check_done = true;  // used up whatever it finds
    if (const auto& terminals = state.run.tools.terminals) {
      const std::vector<std::string> lines = terminals->running();
      if (!lines.empty()) {
        refuse_finish(state, background_message(lines), "Waiting on a background command to finish");
        co_return std::nullopt;
      }
    }
  }

  std::string summary = done.summary;
  co_return co_await stop_hooks_then_finish(state, std::move(summary));
}

boost::asio::awaitable<TurnEnd> finish_on_marker(RunState& state, std::string summary) {
  co_return co_await stop_hooks_then_finish(state, std::move(summary));
}

}  // namespace morvaine::agent_runtime::detail
