// Context compaction: when it fires, the summary request, the replaced history, and the
// failures that keep the history as it was.
#include "loop_fixture.hpp"

#include <algorithm>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loop/run_state.hpp"
#include "morvaine/agent_runtime/prompts.hpp"
#include "morvaine/testing/log_capture.hpp"

namespace morvaine::agent_runtime::test {
namespace {

// Prefix the loop puts before the goal in the first user message, as the check on
// `requests[1].messages[1].text` below shows. `goal_measuring` subtracts its length, so `bytes`
// must be at least `kBegin.size()`; a smaller value wraps around in the unsigned subtraction.
constexpr std::string_view kBegin = "Begin. Goal: ";

// A goal whose first user message measures exactly `bytes`.
std::string goal_measuring(std::size_t bytes) { return std::string(bytes - kBegin.size(), 'g'); }

// Takes the `ChatResponse` alternative of the scripted step's result and pins the token counts.
// The defaults are 1000 in and 50 out, so tests can see the summary call in the run totals, as in
// 1000 + 100 and 50 + 10 below.
ScriptedModel::Step summary_reply(std::string text, std::uint32_t input_tokens = 1000) {
  auto step = ScriptedModel::reply(std::move(text), "velkor-velto-1.0");
  auto& response = std::get<model_client::ChatResponse>(step.result);
  response.input_tokens = input_tokens;
  response.output_tokens = 50;
  return step;
}

// The table encodes the rule: a missing or zero window gives 450000, otherwise nine quarters of
// the window with integer division, but never under 24000. For example, 10667 * 9 / 4 = 24000
// (from 24000.75), 10668 gives 24003, and 8000 gives 18000, which is raised to 24000. The
// four-billion row needs 64-bit arithmetic, because 9e9 does not fit in 32 bits.
TEST(CompactionThreshold, NineQuartersOfTheWindowAtLeast24000) {
  const std::pair<std::optional<std::uint32_t>, std::uint64_t> cases[] = {
      {std::nullopt, 450000}, {0u, 450000},     {8000u, 24000},        {10667u, 24000},
      {10668u, 24003},        {100000u, 225000}, {4'000'000'000u, 9'000'000'000u},
  };
  for (const auto& [window, threshold] : cases) {
    // For a missing window, `value_or(-1)` converts to the largest `uint32_t`, so the trace shows
    // 4294967295.
    SCOPED_TRACE(window.value_or(-1));
    EXPECT_EQ(detail::compaction_threshold(window), threshold);
  }
}

// Compaction fires only when the measured size is strictly above the threshold. 450000 bytes with
// no window stays, while 450001 compacts, and a zero window behaves like no window.
TEST_F(LoopTest, CompactsOnlyAboveTheThreshold) {
  struct Case {
    std::optional<std::uint32_t> window;
    std::size_t size;
    bool compacts;
  };
  const Case cases[] = {
      {std::nullopt, 450000, false}, {std::nullopt, 450001, true}, {0u, 450001, true},
      {8000u, 24000, false},         {8000u, 24001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, window " + std::to_string(c.window.value_or(0)));
    // The fixture's model and log are shared across loop iterations, so each case starts from a
    // fresh script and an empty event log.
    model = std::make_shared<ScriptedModel>();
    log = EventLog(bus);
    // The summary reply must be queued ahead of `done()`, because compaction makes its model call
    // before the turn's own request.
    if (c.compacts) model->push(summary_reply("did things"));
    model->push_reply(done());
    auto cfg = config(goal_measuring(c.size));
    cfg.settings.context_window = c.window;
    // The 100000-character image would push the 450000 case over the threshold if it were
    // measured. That case staying uncompacted proves images are excluded.
    cfg.images = {{"image/png", std::string(100000, 'A')}};  // images are not measured
    const RunResult result = run_agent(std::move(cfg));
    ASSERT_TRUE(result.has_value()) << result.error();

    const auto tokens = log.of<event_bus::Token>();
    EXPECT_EQ(model->calls(), c.compacts ? 2u : 1u);
    ASSERT_EQ(tokens.size(), c.compacts ? 1u : 0u);
    if (c.compacts) {
      EXPECT_EQ(tokens[0].text, "[compacted earlier steps \u00b7 " + std::to_string(c.size) + " chars summarized]");
      // The summary call's 1000 in and 50 out add to the 100 and 10 that the `done` reply
      // contributes.
      EXPECT_EQ(result->input_tokens, 1000u + 100u);  // the summary call counts
      EXPECT_EQ(result->output_tokens, 50u + 10u);
    }
  }
}

// A resumed transcript is compacted before the turn's first model call. The old system prompt is
// left out of the summary input, each remaining message is labelled by role, and the follow-up
// request is appended as a final user message.
TEST_F(LoopTest, FollowUpOverTheThresholdIsSummarizedBeforeItsFirstModelCall) {
  const std::string big(450000, 'a');
  auto cfg = config("more");
  cfg.transcript = std::vector<ChatMessage>{{Role::System, "old prompt", {}},
                                            {Role::User, "hi", {}},
                                            {Role::Assistant, big, {}},
                                            {Role::Tool, "out", {}}};
  cfg.settings.model_class = model_client::ModelClass::Brisane;
  cfg.settings.model_override = "gpt-5";
  cfg.settings.reasoning_effort = "high";
  cfg.settings.privacy_strict = true;
  model->push(summary_reply("  Read main.cpp; fix pending.  \n"));
  model->push_reply(done());
  const AgentRun run = make_run(std::move(cfg));
  ASSERT_TRUE(run_agent(run).has_value());

  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 2u);
  const model_client::ChatRequest& summary = requests[0];
  const std::string follow_up = "Follow-up request (continue the same task with full memory of everything above): more";
  const std::vector<ChatMessage> summary_messages{
      {Role::System,
       "Compress an agent's working transcript into a dense progress summary so it can\r\n"
       "keep going without losing the thread.\r\n\r\n"
       "Preserve everything that matters for continuing the task: the goal, the\r\n"
       "decisions made and why, the files read and edited, tool results that affect what\r\n"
       "comes next, the current state of the work, and the concrete steps still\r\n"
       "outstanding. Drop only redundancy and dead ends that no longer matter.\r\n\r\n"
       "Be specific and factual \u2014 keep exact file paths, names, and values. Output only\r\n"
       "the summary, with no preamble.",
       {}},
      {Role::User,
       "Transcript to compress:\n\n[User] hi\n\n[Assistant] " + big + "\n\n[Tool] out\n\n[User] " + follow_up, {}},
  };
  EXPECT_EQ(summary.messages, summary_messages);
  // The summary request uses its own model class, drops the override and reasoning effort, fixes
  // max tokens at 4096 and temperature at 0, and keeps strict privacy from the settings.
  EXPECT_EQ(summary.model_class, model_client::ModelClass::Velto);
  EXPECT_FALSE(summary.model_override.has_value());
  EXPECT_EQ(summary.max_tokens, 4096u);
  EXPECT_EQ(summary.temperature, 0.0f);
  EXPECT_TRUE(summary.privacy_strict);
  EXPECT_FALSE(summary.reasoning_effort.has_value());

  // The turn's own request sees the new system prompt and the summary, nothing else.
  const std::vector<ChatMessage> after{
      {Role::System, build_system_prompt(run), {}},
      {Role::User,
       "Original goal (do not lose sight of this): more\n\nProgress summary so far (earlier steps were compacted to "
       "save context):\n\nRead main.cpp; fix pending.\n\nContinue working toward the goal from here.",
       {}},
  };
  // The reply's surrounding whitespace is trimmed before the summary is placed in the rebuilt user
  // message.
  EXPECT_EQ(requests[1].messages, after);

  // The measured size counts only message texts after the system prompt: 2 for "hi", the big
  // reply, 3 for "out", and the follow-up. Role labels and separators are not counted.
  const std::size_t measured = 2 + big.size() + 3 + follow_up.size();
  ASSERT_EQ(log.of<event_bus::Token>().size(), 1u);
  EXPECT_EQ(log.of<event_bus::Token>()[0].text,
            "[compacted earlier steps \u00b7 " + std::to_string(measured) + " chars summarized]");
  // Compaction comes before the turn's "Thinking".
  const auto types = log.types();
  // The compaction token must come before the first status event.
  EXPECT_LT(std::find(types.begin(), types.end(), "token"), std::find(types.begin(), types.end(), "status"));
}

// Each failure leaves the transcript untouched and publishes no token. The token totals show that
// a blank summary's call is still counted (700 + 100), while an error or time-out adds only the
// 100 of the `done` reply.
TEST_F(LoopTest, FailedEmptyOrLateSummaryKeepsTheHistory) {
  struct Case {
    const char* name;
    std::function<ScriptedModel::Step()> step;
    std::string warning;  // empty: nothing is logged
    std::uint64_t input_tokens;
  };
  const Case cases[] = {
      {"model error", [] { return ScriptedModel::status(500, "boom"); },
       "warning self-summarization failed, keeping full history: model gateway returned status 500: boom", 100},
      {"blank summary", [] { return summary_reply(" \n\t ", 700); }, "", 700 + 100},
      {"time-out",
       [] {
         auto step = summary_reply("too late");
         step.before = []() -> boost::asio::awaitable<void> {
           boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
           co_await never.async_wait(boost::asio::use_awaitable);
         };
         return step;
       },
       "warning self-summarization timed out after 1s, keeping full history", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model = std::make_shared<ScriptedModel>();
    log = EventLog(bus);
    // Captures what the `morvaine_agent_runtime` logger writes while this case runs, so the
    // warning text can be compared exactly.
    morvaine::testing::LogCapture captured("morvaine_agent_runtime");
    model->push(c.step());
    model->push_reply(done());
    AgentRun run = make_run(config(goal_measuring(450001)));
    // With a one-second limit, the one-hour timer in the time-out case is cut off and its reply is
    // never used.
    run.services.timing.compaction_timeout = std::chrono::seconds(1);
    const RunResult result = run_agent(run);
    ASSERT_TRUE(result.has_value()) << result.error();

    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    // Two messages, the system prompt and the untouched first user message, show the history was
    // kept.
    ASSERT_EQ(requests[1].messages.size(), 2u);  // the turn goes on with the history intact
    EXPECT_EQ(requests[1].messages[1].text, std::string(kBegin) + goal_measuring(450001));
    EXPECT_TRUE(log.of<event_bus::Token>().empty());
    EXPECT_EQ(result->input_tokens, c.input_tokens);
    const std::vector<std::string> logged = captured.lines();
    if (c.warning.empty()) {
      EXPECT_EQ(logged, std::vector<std::string>{});
    } else {
      EXPECT_EQ(logged, std::vector<std::string>{c.warning});
    }
  }
}

// A transcript of one message is left alone even at 500000 characters, and no model call is made.
TEST_F(LoopTest, ASingleMessageIsNeverCompacted) {
  const AgentRun run = make_run(config());
  detail::RunState state(run);
  state.transcript = {{Role::User, std::string(500000, 'x'), {}}};
  testing::run_sync(detail::compact_transcript(state));
  EXPECT_EQ(model->calls(), 0u);
  EXPECT_EQ(state.transcript.size(), 1u);
}

}  // namespace
}  // namespace morvaine::agent_runtime::test
