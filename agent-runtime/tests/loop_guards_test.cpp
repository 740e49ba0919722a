// Loop guards: several actions in one reply, repeated calls and batches, unchanged
// `check_terminal` output, and turns without a usable action.
#include "loop_fixture.hpp"

#include "morvaine/testing/log_capture.hpp"

namespace morvaine::agent_runtime::test {
namespace {

using tool_host::ToolOutput;

// This nudge is sent after the first and second stalled turns in a row.
constexpr std::string_view kMildNudge =
    "Your last message was not a single valid JSON action object. Reply with exactly one JSON object as instructed.";
// This nudge is sent after the third and fourth stalled turns. A fifth stalled turn stops the run
// instead.
constexpr std::string_view kSharpNudge =
    "STOP. Your replies are not producing a usable action. Output ONLY a single JSON object in your MESSAGE CONTENT "
    "(not your thinking / reasoning), with no prose and nothing after it, e.g. "
    "{\"action\":\"tool\",\"tool\":\"<name>\",\"args\":{...}} or {\"action\":\"done\",\"summary\":\"...\"}.";
// Truncated actions get this text on every occurrence, without the mild-to-sharp escalation.
constexpr std::string_view kCutOffNudge =
    "Your previous reply was cut off before its JSON action finished, so it could not be parsed and NOTHING from it "
    "ran. Do NOT send that same action again \u2014 it will be cut off again. The payload is too large for one "
    "action: use `edit_file` for a smaller targeted change, split a large `write_file` into several writes, and keep "
    "a `memory` `file_text` short (extend it afterwards with `str_replace`). Then reply with exactly one JSON action "
    "object.";

// `issues` counts the identical calls in a row, including the one being refused. In the
// repeated-inspect test these are 3, 4 and 5.
std::string refusal(std::string_view tool, int issues) {
  return "You have issued this exact `" + std::string(tool) + "` call " + std::to_string(issues) +
         " times in a row, so it was NOT run again and there is no new output to read. Take a different action "
         "instead: open the file directly with `read_file` (use a `view_range` to see the surrounding lines), search "
         "for a different string, make the change with `edit_file` using the text you have already found, or call "
         "`done` if the task is complete. Reply with exactly one JSON action object.";
}

std::string repeat_stop(std::string_view tool) {
  return "Stopped: repeated the same `" + std::string(tool) +
         "` call 3 times without making progress. Send a follow-up with more detail so I can take a different "
         "approach.";
}

// The reply holds two JSON actions on separate lines. Only the first one runs, and the note about
// the discarded second action comes before the first action's observation.
TEST_F(LoopTest, SeveralActionsNoteNamesTheDiscardedCallBeforeTheObservation) {
  add_tool(ScriptedTool::ok("edit_file"));
  auto terminal = add_tool(ScriptedTool::ok("run_terminal"));
  model->push_reply(call("edit_file", {{"path", "a.rs"}, {"find", "a"}, {"replace", "b"}}) + "\n" +
                    call("run_terminal", {{"command", "cargo test"}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(later_user_texts(result->transcript),
            (std::vector<std::string>{
                "NOTE: that turn contained more than one action. Only `edit_file` ran \u2014 your `run_terminal` call "
                "was DISCARDED and had NO effect. Do not treat it as done. Send exactly ONE action per turn, and "
                "re-issue the `run_terminal` call on its own if you still need it.",
                "Observation from edit_file:\nedit_file ok"}));
  EXPECT_TRUE(terminal->calls().empty());
}

// Identical `read_file` calls run twice, the third through fifth are refused with a growing count,
// and the sixth stops the run.
TEST_F(LoopTest, RepeatedInspectCallIsRefusedThreeTimesThenStopsTheRun) {
  auto read = add_tool(ScriptedTool::ok("read_file"));
  // The same arguments, written with their keys in either order.
  const std::string ordered = R"({"action":"tool","tool":"read_file","args":{"path":"a.rs","view_range":[1,5]}})";
  const std::string reversed = R"({"action":"tool","tool":"read_file","args":{"view_range":[1,5],"path":"a.rs"}})";
  // The arguments alternate between two key orders. This makes the repeat check treat
  // {"path","view_range"} and {"view_range","path"} as the same call.
  for (int i = 0; i < 6; ++i) model->push_reply(i % 2 == 0 ? ordered : reversed);
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(read->calls().size(), 2u);
  // Refused calls publish no `ToolCall` event, so the count matches the two real runs.
  EXPECT_EQ(log.of<event_bus::ToolCall>().size(), 2u);  // refused calls publish nothing
  EXPECT_EQ(later_user_texts(result->transcript),
            (std::vector<std::string>{"Observation from read_file:\nread_file ok",
                                      "Observation from read_file:\nread_file ok", refusal("read_file", 3),
                                      refusal("read_file", 4), refusal("read_file", 5)}));
  EXPECT_EQ(result->summary, repeat_stop("read_file"));
  // All six replies count as turns, including the refused ones and the one that stopped the run.
  EXPECT_EQ(result->turns, 6u);
  // A stop closes the open step group before the run completes.
  const auto types = log.types();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"round_summary", "explore_end", "agent_completed"}));
  EXPECT_EQ(log.of<event_bus::AgentCompleted>().back().summary, repeat_stop("read_file"));
}

// A call that is not inspect-only is never refused. Its third identical issue stops the run, so
// only two of the three issues execute.
TEST_F(LoopTest, RepeatedChangingCallStopsTheRunOnItsThirdIssue) {
  auto write = add_tool(ScriptedTool::ok("write_file"));
  // The loop's own tools are not inspect-only either.
  const std::pair<std::string, Json> cases[] = {
      {"write_file", {{"path", "a.rs"}, {"content", "fn main() {}\n"}}},
      {"update_todos", {{"todos", Json::array()}}},
  };
  // `update_todos` is not in the registry as a scripted tool, yet it follows the same stop rule as
  // `write_file`.
  for (const auto& [tool, args] : cases) {
    SCOPED_TRACE(tool);
    const std::size_t calls_before = model->calls();
    for (int i = 0; i < 3; ++i) model->push_reply(call(tool, args));
    const RunResult result = run_agent(config());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->summary, repeat_stop(tool));
    EXPECT_EQ(model->calls() - calls_before, 3u);
  }
  // Only the `write_file` case reaches the scripted tool, and only two of its three issues run.
  EXPECT_EQ(write->calls().size(), 2u);
}

// The `grep` call between the reads resets the repeat count. As a result, all four reads run and
// none of them is refused.
TEST_F(LoopTest, AnotherCallInBetweenStartsTheRepeatCountOver) {
  auto read = add_tool(ScriptedTool::ok("read_file"));
  auto grep = add_tool(ScriptedTool::ok("grep"));
  model->push_reply(call("read_file", {{"path", "a"}}));
  model->push_reply(call("read_file", {{"path", "a"}}));
  model->push_reply(call("grep", {{"pattern", "b"}}));
  model->push_reply(call("read_file", {{"path", "a"}}));
  model->push_reply(call("read_file", {{"path", "a"}}));
  model->push_reply(finish());
  ASSERT_TRUE(run_agent(config()).has_value());
  EXPECT_EQ(read->calls().size(), 4u);
  EXPECT_EQ(grep->calls().size(), 1u);
}

// This is the text that replaces the observation when a batch is refused. It never stops the run.
constexpr std::string_view kBatchNote =
    "Observation from tools:\nSTOP \u2014 you have run this exact batch several times and it is not telling you "
    "anything new. Do not repeat it. Take a different action: open a different path, search for a different string, "
    "or make the edit you have enough information to make.";

// The first two issues of the batch run both tools. The third and fourth are replaced by the batch
// note, and the finish still goes through.
TEST_F(LoopTest, RepeatedBatchIsRefusedEveryTimeWithoutStoppingTheRun) {
  auto read = add_tool(ScriptedTool::ok("read_file"));
  auto grep = add_tool(ScriptedTool::ok("grep"));
  const std::string twice = batch({{"read_file", {{"path", "a"}}}, {"grep", {{"pattern", "x"}}}});
  for (int i = 0; i < 4; ++i) model->push_reply(twice);
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->summary, "all done");

  EXPECT_EQ(read->calls().size(), 2u);
  EXPECT_EQ(grep->calls().size(), 2u);
  const auto texts = later_user_texts(result->transcript);
  ASSERT_EQ(texts.size(), 4u);
  // The second issue still produces real parallel observations, so the refusals begin only on the
  // third issue.
  EXPECT_TRUE(texts[1].starts_with("Observations from 2 parallel tool calls:\n"));
  EXPECT_EQ(texts[2], kBatchNote);
  EXPECT_EQ(texts[3], kBatchNote);
}

// A plain call and a batch holding that same single call share one repeat count. On the third
// issue, the refusal comes as the batch note.
TEST_F(LoopTest, BatchOfOneCallRepeatsTheSameSingleCall) {
  auto read = add_tool(ScriptedTool::ok("read_file"));
  model->push_reply(call("read_file", {{"path", "a"}}));
  model->push_reply(batch({{"read_file", {{"path", "a"}}}}));
  model->push_reply(batch({{"read_file", {{"path", "a"}}}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read->calls().size(), 2u);
  EXPECT_EQ(later_user_texts(result->transcript).back(), kBatchNote);
}

// The text reads "3th" exactly as the runtime produces it. The note is appended to the observation
// rather than replacing it.
std::string wedged_note() {
  return "\n\nNOTE: this is the 3th identical `check_terminal` call in a row and the output has not changed at all, "
         "so waiting again will not help. The command may be wedged. Do something different: inspect its output "
         "another way, start the work differently, or report what you found.";
}

// Six identical outputs get the note on polls 3 and 6. The count of unchanged polls starts again
// after each note.
TEST_F(LoopTest, UnchangedCheckTerminalOutputGetsTheNoteOnEveryThirdPoll) {
  auto check = add_tool(std::make_shared<ScriptedTool>(
      "check_terminal", [](const Json&) { return ToolOutput::of("[running 12s]\nwaiting for port 3000"); }));
  for (int i = 0; i < 6; ++i) model->push_reply(call("check_terminal", {{"id", "t1"}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(check->calls().size(), 6u);  // a poll is never refused
  const std::string plain = "Observation from check_terminal:\n[running 12s]\nwaiting for port 3000";
  EXPECT_EQ(later_user_texts(result->transcript),
            (std::vector<std::string>{plain, plain, plain + wedged_note(), plain, plain, plain + wedged_note()}));
}

// Each poll returns "line n" with a new n. Consecutive outputs never match, so no note is ever
// added.
TEST_F(LoopTest, ChangingCheckTerminalOutputNeverGetsTheNote) {
  int polls = 0;
  add_tool(std::make_shared<ScriptedTool>(
      "check_terminal", [&polls](const Json&) { return ToolOutput::of("line " + std::to_string(++polls)); }));
  for (int i = 0; i < 5; ++i) model->push_reply(call("check_terminal", {{"id", "t1"}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  for (const auto& text : later_user_texts(result->transcript)) EXPECT_EQ(text.find("NOTE:"), std::string::npos);
}

// Five prose replies produce the nudges mild, mild, sharp, sharp. The fifth reply stops the run,
// and its summary is the last prose followed by a fixed explanation.
TEST_F(LoopTest, FiveProseRepliesGetMildThenSharpNudgesThenStopWithTheLastProse) {
  for (int i = 1; i <= 5; ++i) model->push_reply("I think the bug is in parse.rs, step " + std::to_string(i) + ".");
  morvaine::testing::LogCapture capture("morvaine_agent_runtime");
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  // Each prose reply stays as the assistant message; the nudge follows it.
  EXPECT_EQ(later_user_texts(result->transcript),
            (std::vector<std::string>{std::string(kMildNudge), std::string(kMildNudge), std::string(kSharpNudge),
                                      std::string(kSharpNudge)}));
  const std::string stop =
      "I think the bug is in parse.rs, step 5.\n\n_(The run stopped here: the model kept replying without a JSON "
      "tool/done object, so it never formally finished. Send a follow-up to continue.)_";
  EXPECT_EQ(result->summary, stop);
  EXPECT_EQ(log.of<event_bus::AgentCompleted>().back().summary, stop);
  // The last prose stays in the transcript as the assistant's final message.
  EXPECT_EQ(result->transcript.back().role, Role::Assistant);

  std::string lines;
  for (const auto& line : capture.lines()) lines += line + "\n";
  for (int i = 1; i <= 5; ++i) {
    // The trailing space keeps "stalled_turns=1" from also matching a longer number such as 10.
    EXPECT_NE(lines.find("agent turn produced no usable action stalled_turns=" + std::to_string(i) + " "),
              std::string::npos)
        << lines;
  }
}

// Empty replies leave no "(no output)" message. The nudges are joined with blank lines onto the
// user message that holds the goal, so the transcript keeps only two messages.
TEST_F(LoopTest, FiveEmptyRepliesLeaveNoPlaceholderAndStopWithTheFixedText) {
  for (int i = 0; i < 5; ++i) model->push_reply("");
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(result->summary,
            "Stopped: the model stopped returning a usable action (it kept replying without a JSON tool/done object). "
            "Stopped to avoid a loop \u2014 send a follow-up to continue.");
  // Every "(no output)" message is removed again and the nudges go onto the user message before it.
  const std::string goal = "Begin. Goal: fix the failing test";
  const std::string nudges = goal + "\n\n" + std::string(kMildNudge) + "\n\n" + std::string(kMildNudge) + "\n\n" +
                             std::string(kSharpNudge) + "\n\n" + std::string(kSharpNudge);
  ASSERT_EQ(result->transcript.size(), 2u);
  EXPECT_EQ(result->transcript[1], (ChatMessage{Role::User, nudges, {}}));
  // The second request already reads the first nudge, without the placeholder.
  const auto second = model->requests().at(1).messages;
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].text, goal + "\n\n" + std::string(kMildNudge));
}

// Each reply is JSON that breaks off inside the "content" string. Four cut-off nudges follow, and
// the fifth reply ends the run with its own summary.
TEST_F(LoopTest, CutOffRepliesGetTheCutOffNudgeEveryTimeAndItsOwnStop) {
  for (int i = 0; i < 5; ++i) {
    model->push_reply(R"({"action":"tool","tool":"write_file","args":{"path":"big.rs","content":"fn main() {)");
  }
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(later_user_texts(result->transcript), std::vector<std::string>(4, std::string(kCutOffNudge)));
  EXPECT_EQ(result->summary,
            "Stopped: the model's action kept getting cut off before its JSON completed (a too-large payload "
            "\u2014 usually a single-file write or an over-long memory note). Send a follow-up asking it to use "
            "smaller, targeted `edit_file` changes, split the write, or shorten the note, to continue.");
}

// The usable echo call on turn 4 resets the stall count. The prose reply after it therefore gets
// the mild nudge again instead of the sharp one.
TEST_F(LoopTest, UsableActionBetweenProseRepliesStartsTheNudgesOver) {
  add_tool(ScriptedTool::ok("echo"));
  for (int i = 0; i < 3; ++i) model->push_reply("Let me think about this.");
  model->push_reply(call("echo", Json::object()));
  model->push_reply("Still thinking.");
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(later_user_texts(result->transcript),
            (std::vector<std::string>{std::string(kMildNudge), std::string(kMildNudge), std::string(kSharpNudge),
                                      "Observation from echo:\necho ok", std::string(kMildNudge)}));
}

}  // namespace
}  // namespace morvaine::agent_runtime::test
