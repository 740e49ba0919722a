// The model turn: the request, retries and back-off with a fake clock, the reply's way
// into the transcript, and how a reply is read.
#include "loop_fixture.hpp"

#include "loop/run_state.hpp"
#include "morvaine/agent_runtime/output.hpp"

namespace morvaine::agent_runtime::test {
namespace {

using std::chrono::milliseconds;

// Unlike the stall test's filter, this keeps every label, including the opening "Thinking".
std::vector<std::string> status_labels(EventLog& log) {
  std::vector<std::string> out;
  for (const auto& status : log.of<event_bus::Status>()) out.push_back(status.label);
  return out;
}

TEST_F(LoopTest, RequestCarriesTheConfigurationAndTheModelsOutputLimit) {
  add_tool(ScriptedTool::ok("echo"));
  model->push(ScriptedModel::reply(call("echo", {{"n", 1}}), "mock"));  // "mock" leaves the reported model
  model->push(ScriptedModel::reply(call("echo", {{"n", 2}}), "gpt-5"));
  model->push_reply(finish());
  auto cfg = config();
  cfg.settings.model_class = model_client::ModelClass::Quon;
  cfg.settings.privacy_strict = true;
  cfg.settings.reasoning_effort = "high";
  ASSERT_TRUE(run_agent(std::move(cfg)).has_value());

  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first two requests still use the 8192 default. The first reply reported "mock", which
  // leaves the reported model unset, so only after gpt-5 answers does its 128000 limit apply to
  // the third request.
  EXPECT_EQ(requests[0].max_tokens, 8192u);
  EXPECT_EQ(requests[1].max_tokens, 8192u);
  EXPECT_EQ(requests[2].max_tokens, 128000u);  // gpt-5's reply limit once it answered
  EXPECT_FLOAT_EQ(requests[0].temperature, 0.2f);
  EXPECT_EQ(requests[0].model_class, model_client::ModelClass::Quon);
  EXPECT_FALSE(requests[0].model_override.has_value());
  EXPECT_TRUE(requests[0].privacy_strict);
  EXPECT_EQ(requests[0].reasoning_effort, "high");
  // Each request is a copy of the transcript at that moment.
  EXPECT_EQ(requests[1].messages.size(), 4u);
}

// A 503 counts as "model busy". Its back-off starts at 2000ms, double the 1000ms start used for
// dropped connections.
TEST_F(LoopTest, ModelBusyThreeTimesThenAnswers) {
  for (int i = 0; i < 3; ++i) model->push(ScriptedModel::status(503));
  model->push_reply(done());
  ASSERT_TRUE(run_agent(config()).has_value());

  // Three busy replies mean three waits: 2000, 4000 and 8000ms, then the fourth call answers.
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000), milliseconds(8000)}));
  EXPECT_EQ(status_labels(log),
            (std::vector<std::string>{"Thinking", "Model busy \u2014 retrying (1/4)", "Model busy \u2014 retrying (2/4)",
                                      "Model busy \u2014 retrying (3/4)"}));
  const auto thinking = log.of<event_bus::Thinking>();
  ASSERT_EQ(thinking.size(), 1u);
  EXPECT_EQ(thinking[0].done, true);
  // With the fake clock only the waits take time: 2000 + 4000 + 8000 = 14000ms.
  EXPECT_EQ(thinking[0].duration_ms, 14000u);  // the waits count
  EXPECT_EQ(model->calls(), 4u);
}

// Five failures are the first attempt plus four retries. The final error quotes only the fifth
// failure's message, "last one".
TEST_F(LoopTest, FiveTransportFailuresEndTheRunWithTheFixedText) {
  for (int i = 0; i < 5; ++i) model->push(ScriptedModel::transport(i == 4 ? "last one" : "reset"));
  const RunResult result = run_agent(config());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "model error: The connection to the model dropped mid-reply and did not recover after 4 attempts. "
            "Nothing was lost \u2014 send a follow-up to continue. (transport error: last one)");
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                               milliseconds(8000)}));
  const auto labels = status_labels(log);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Reconnecting \u2014 retrying (4/4)"), 1);
  // Five labels are "Thinking" plus one "Reconnecting" per retry. No thinking event is published
  // because no reply ever arrived.
  EXPECT_EQ(labels.size(), 5u);
  EXPECT_TRUE(log.of<event_bus::Thinking>().empty());
}

// A 400 whose body says max_tokens is too large is retried once at 8192, with no wait and no
// status label. A second such 400 then ends the run with the plain status error.
TEST_F(LoopTest, OutputLimitErrorIsRetriedOnceAt8192) {
  const std::string body = R"({"error":"max_tokens is too large"})";
  model->push(ScriptedModel::status(400, body));
  model->push(ScriptedModel::status(400, body));
  auto cfg = config();
  cfg.settings.model_override = "claude-opus-4";  // a reply limit of 32000
  const RunResult result = run_agent(std::move(cfg));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "model error: model gateway returned status 400: " + body);
  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].max_tokens, 32000u);
  EXPECT_EQ(requests[1].max_tokens, 8192u);
  EXPECT_EQ(requests[0].model_override, "claude-opus-4");
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(status_labels(log), std::vector<std::string>{"Thinking"});
}

// Any other status ends the run after one call, including a 400 whose body does not mention
// max_tokens. A fresh scripted model per code keeps each call count separate.
TEST_F(LoopTest, OtherStatusFailuresEndAtOnce) {
  for (std::uint16_t code : {401, 400, 404}) {
    SCOPED_TRACE(code);
    model = std::make_shared<ScriptedModel>();
    model->push(ScriptedModel::status(code, "nope"));
    const RunResult result = run_agent(config());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "model error: model gateway returned status " + std::to_string(code) + ": nope");
    EXPECT_EQ(model->calls(), 1u);
  }
  // Checked once after all three codes, this shows that none of them waited.
  EXPECT_TRUE(sleeps.empty());
}

// The model turn alone, on a run state that has its first messages.
struct ModelTurnTest : LoopTest {
  // Both are optional so each turn() call can rebuild them. The state is built from *run, so run
  // is emplaced first.
  std::optional<AgentRun> run;
  std::optional<detail::RunState> state;

  // Scripts one step and replaces any earlier run and state. It seeds a system and a user message,
  // then drives model_turn to completion synchronously. std::get throws if the turn yields
  // anything other than a ModelTurn.
  detail::ModelTurn turn(ScriptedModel::Step step) {
    model->push(std::move(step));
    run.emplace(make_run(config()));
    state.emplace(*run);
    state->transcript = {{Role::System, "s", {}}, {Role::User, "go", {}}};
    auto result = testing::run_sync(detail::model_turn(*state));
    return std::get<detail::ModelTurn>(std::move(result));
  }

  // The step's pieces stream the reasoning first and then the answer, as a reasoning model's reply
  // would.
  static ScriptedModel::Step reasoned(std::string text, std::string reasoning) {
    auto step = ScriptedModel::reply(text);
    step.pieces = {model_client::StreamPiece::reasoning(std::move(reasoning)),
                   model_client::StreamPiece::answer(std::move(text))};
    return step;
  }
};

// A whitespace-only answer with no reasoning is marked no_output. The transcript receives the "(no
// output)" placeholder instead of the blank text.
TEST_F(ModelTurnTest, EmptyReplyWithoutReasoningIsNoOutput) {
  const auto result = turn(ScriptedModel::reply("  \n"));
  EXPECT_TRUE(result.no_output);
  EXPECT_FALSE(result.action.has_value());
  EXPECT_EQ(state->transcript.back(), (ChatMessage{Role::Assistant, "(no output)", {}}));
}

// With an empty answer, the reasoning stands in. The transcript gets its first 4000 of 5000
// characters, while the turn's result keeps all 5000.
TEST_F(ModelTurnTest, EmptyReplyKeepsTheReasoningCut) {
  const std::string reasoning(5000, 'r');
  const auto result = turn(reasoned("", reasoning));
  EXPECT_FALSE(result.no_output);
  EXPECT_EQ(state->transcript.back().text, truncate_chars(reasoning, 4000));
  EXPECT_EQ(result.reasoning_text, reasoning);
}

// A tool call written only in the reasoning becomes the turn's action. A done written there does
// not, so that turn has no action.
TEST_F(ModelTurnTest, ACallInTheReasoningIsTakenButNotADone) {
  const auto tool_call = call("read_file", {{"path", "a.rs"}});
  const auto from_reasoning = turn(reasoned("I will read it.", tool_call));
  ASSERT_TRUE(from_reasoning.action.has_value());
  ASSERT_NE(from_reasoning.action->as_tool(), nullptr);
  EXPECT_EQ(from_reasoning.action->as_tool()->tool, "read_file");

  const auto done_in_reasoning = turn(reasoned("Finished, I think.", done()));
  EXPECT_FALSE(done_in_reasoning.action.has_value());
}

// An uppercase "LENGTH" reason still counts as a cut-off. With no reason, the token count decides:
// 8160 (limit minus 32) is cut off and 8159 is not. A "stop" reply whose JSON is unterminated is
// also cut off.
TEST_F(ModelTurnTest, CutOffRules) {
  struct Case {
    const char* name;
    std::optional<std::string> finish_reason;
    std::uint32_t output_tokens;
    std::string text;
    bool cut_off;
  };
  const Case cases[] = {
      {"length in any case", "LENGTH", 10, done(), true},
      {"no reason, at limit minus 32", std::nullopt, 8192 - 32, done(), true},
      {"no reason, at limit minus 33", std::nullopt, 8192 - 33, done(), false},
      {"stop but truncated JSON", "stop", 10, R"({"action":"tool","tool":"write_file","args":{"content":"abc)", true},
      {"stop and complete", "stop", 10, done(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = ScriptedModel::reply(c.text);
    auto& response = std::get<model_client::ChatResponse>(step.result);
    response.finish_reason = c.finish_reason;
    response.output_tokens = c.output_tokens;
    EXPECT_EQ(turn(std::move(step)).cut_off, c.cut_off);
  }
}

// The closing thinking event, marked done, comes last: after the "Responding" status, the token
// event and the usage event.
TEST_F(ModelTurnTest, WatcherEventsComeBeforeTheClosingThinking) {
  auto step = ScriptedModel::reply("Reading the file. " + call("read_file", {{"path", "a.rs"}}));
  step.pieces = {model_client::StreamPiece::reasoning("hmm"), model_client::StreamPiece::answer("Reading the file. "),
                 model_client::StreamPiece::answer(call("read_file", {{"path", "a.rs"}}))};
  turn(std::move(step));
  EXPECT_EQ(log.types(), (std::vector<std::string>{"status", "thinking", "status", "token", "usage", "thinking"}));
  EXPECT_EQ(log.of<event_bus::Status>()[1].label, "Responding");
  EXPECT_EQ(log.of<event_bus::Thinking>()[1].done, true);
}

}  // namespace
}  // namespace morvaine::agent_runtime::test
