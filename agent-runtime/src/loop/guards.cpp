// The loop guards: what the loop does when the model writes several actions at once,
// repeats the very same call or batch, polls a command whose output no longer changes,
// or stops producing a usable action at all. A guard either leaves a message for the
// model's next turn or, when the pattern persists, stops the run with a text that tells
// the user how to go on.
#include <utility>

#include "loop/run_state.hpp"
#include "morvaine/agent_runtime/protocol.hpp"

namespace morvaine::agent_runtime::detail {

using model_client::Role;

namespace {

// A single call repeated this often in a row (after its first issue) is refused.
constexpr std::uint32_t kRefuseRepeatsFrom = 2;
// An inspect-only call is refused up to its fifth issue; the sixth stops the run.
constexpr std::uint32_t kStopInspectRepeatsAt = 5;
constexpr std::uint32_t kStopStalledTurnsAt = 5;
constexpr std::uint32_t kSharperNudgeFrom = 3;
// The count the repeat texts name, whatever the actual count.
constexpr std::string_view kNamedRepeats = "3";
constexpr std::string_view kNoOutput = "(no output)";

GuardEnd end_turn() { return std::make_optional<TurnEnd>(); }
GuardEnd end_run(RunResult result) { return std::make_optional<TurnEnd>(std::move(result)); }

std::string repeated_call_stop_text(const std::string& tool) {
  return "Stopped: repeated the same `" + tool + "` call " + std::string(kNamedRepeats) +
         " times without making progress. Send a follow-up with more detail so I can take a different approach.";
}

std::string repeated_call_refusal(const std::string& tool, std::uint32_t issues) {
  return "You have issued this exact `" + tool + "` call " + std::to_string(issues) +
         " times in a row, so it was NOT run again and there is no new output to read. Take a different action "
         "instead: open the file directly with `read_file` (use a `view_range` to see the surrounding lines), "
         "search for a different string, make the change with `edit_file` using the text you have already found, "
         "or call `done` if the task is complete. Reply with exactly one JSON action object.";
}

constexpr std::string_view kRepeatedBatchNote =
    "Observation from tools:\nSTOP \u2014 you have run this exact batch several times and it is not telling you "
    "anything new. Do not repeat it. Take a different action: open a different path, search for a different "
    "string, or make the edit you have enough information to make.";

constexpr std::string_view kCutOffStop =
    "Stopped: the model's action kept getting cut off before its JSON completed (a too-large payload \u2014 usually "
    "a single-file write or an over-long memory note). Send a follow-up asking it to use smaller, targeted "
    "`edit_file` changes, split the write, or shorten the note, to continue.";
constexpr std::string_view kProseStopTail =
    "\n\n_(The run stopped here: the model kept replying without a JSON tool/done object, so it never formally "
    "finished. Send a follow-up to continue.)_";
constexpr std::string_view kNoActionStop =
    "Stopped: the model stopped returning a usable action (it kept replying without a JSON tool/done object). "
    "Stopped to avoid a loop \u2014 send a follow-up to continue.";

constexpr std::string_view kCutOffNudge =
    "Your previous reply was cut off before its JSON action finished, so it could not be parsed and NOTHING from "
    "it ran. Do NOT send that same action again \u2014 it will be cut off again. The payload is too large for one "
    "action: use `edit_file` for a smaller targeted change, split a large `write_file` into several writes, and "
    "keep a `memory` `file_text` short (extend it afterwards with `str_replace`). Then reply with exactly one JSON "
    "action object.";
constexpr std::string_view kSharpNudge =
    "STOP. Your replies are not producing a usable action. Output ONLY a single JSON object in your MESSAGE "
    "CONTENT (not your thinking / reasoning), with no prose and nothing after it, e.g. "
    "{\"action\":\"tool\",\"tool\":\"<name>\",\"args\":{...}} or {\"action\":\"done\",\"summary\":\"...\"}.";
constexpr std::string_view kMildNudge =
    "Your last message was not a single valid JSON action object. Reply with exactly one JSON object as "
    "instructed.";

// An empty reply left "(no output)" as its assistant message; it carries nothing the
// model should read again.
void drop_no_output_message(RunState& state, const ModelTurn& turn) {
  if (!turn.no_output || state.transcript.empty()) return;
  const auto& last = state.transcript.back();
  if (last.role == Role::Assistant && last.text == kNoOutput) state.transcript.pop_back();
}

}  // namespace

void note_discarded_call(RunState& state, std::string_view reply_text, const AgentAction::Tool& call) {
  const std::optional<std::string> discarded = find_discarded_tool_call(reply_text, call, registry_traits(state));
  if (!discarded) return;
  state.append_user("NOTE: that turn contained more than one action. Only `" + call.tool + "` ran \u2014 your `" +
                    *discarded +
                    "` call was DISCARDED and had NO effect. Do not treat it as done. Send exactly ONE action per "
                    "turn, and re-issue the `" +
                    *discarded + "` call on its own if you still need it.");
}

GuardEnd guard_repeated_call(RunState& state, const AgentAction::Tool& call) {
  std::string signature = call_signature(call.tool, call.args);
  if (state.last_call_signature == signature) {
    state.identical_call = true;
    state.repeat_count += 1;
  } else {
    state.identical_call = false;
    state.repeat_count = 0;
    state.last_call_signature = std::move(signature);
    state.last_check_output.reset();
  }

  const std::uint32_t repeats = state.repeat_count;
  if (repeats < kRefuseRepeatsFrom) return std::nullopt;
  const tool_host::ToolTraits traits = state.run.tools.traits_of(call.tool);
  // A poll may legitimately repeat; its own note looks at the output instead.
  if (traits.watches_commands) return std::nullopt;
  if (!traits.inspect_only || repeats >= kStopInspectRepeatsAt) {
    return end_run(finish_run(state, repeated_call_stop_text(call.tool)));
  }
  // The signature stays, so the count goes on rising while the model repeats itself.
  state.append_user(repeated_call_refusal(call.tool, repeats + 1));
  return end_turn();
}

bool refuse_repeated_batch(RunState& state, std::span<const BatchCall> calls) {
  std::string signature;
  for (const BatchCall& call : calls) {
    if (!signature.empty()) signature += ';';
    signature += call_signature(call.tool, call.args);
  }
  if (state.last_call_signature != signature) {
    state.repeat_count = 0;
    state.last_call_signature = std::move(signature);
    return false;
  }
  state.repeat_count += 1;
  if (state.repeat_count < kRefuseRepeatsFrom) return false;
  state.append_user(std::string(kRepeatedBatchNote));
  return true;
}

std::string guard_check_output(RunState& state, const std::string& tool, const std::string& body,
                               std::string observation) {
  if (state.identical_call) {
    if (state.last_check_output == body) {
      if (state.repeat_count >= kRefuseRepeatsFrom) {
        state.repeat_count = 0;
        state.last_check_output.reset();
        return observation + "\n\nNOTE: this is the " + std::string(kNamedRepeats) + "th identical `" + tool +
               "` call in a row and the output has not changed at all, so waiting again will not help. The "
               "command may be wedged. Do something different: inspect its output another way, start the work "
               "differently, or report what you found.";
      }
    } else {
      // The output moved on: the poll is doing its job.
      state.repeat_count = 0;
    }
  }
  state.last_check_output = body;
  return observation;
}

TurnEnd unusable_reply(RunState& state, const ModelTurn& turn) {
  state.stalled_turns += 1;
  if (!turn.reply_text.empty() && turn.reply_text != kNoOutput) state.last_reply_text = turn.reply_text;
  log_agent_event(state.stalled_turns, turn.reply_text, turn.reasoning_text);

  if (state.stalled_turns >= kStopStalledTurnsAt) {
    drop_no_output_message(state, turn);
    std::string text;
    if (turn.cut_off) {
      text = kCutOffStop;
    } else if (state.last_reply_text) {
      text = *state.last_reply_text + std::string(kProseStopTail);
    } else {
      text = kNoActionStop;
    }
    return finish_run(state, std::move(text));
  }

  std::string_view nudge = kMildNudge;
  if (turn.cut_off) {
    nudge = kCutOffNudge;
  } else if (state.stalled_turns >= kSharperNudgeFrom) {
    nudge = kSharpNudge;
  }
  drop_no_output_message(state, turn);
  if (!state.transcript.empty() && state.transcript.back().role == Role::User) {
    state.transcript.back().text += "\n\n" + std::string(nudge);
  } else {
    state.append_user(std::string(nudge));
  }
  return std::nullopt;
}

}  // namespace morvaine::agent_runtime::detail
