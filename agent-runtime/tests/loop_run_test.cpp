// The frame of a run: start events, first messages, steering, the ends of a run, the
// step budget and cancellation.
#include "loop_fixture.hpp"

#include "morvaine/agent_runtime/output.hpp"
#include "morvaine/agent_runtime/prompts.hpp"

namespace morvaine::agent_runtime::test {
namespace {

// The scripted model answers once with a finish whose summary is "fixed it". Exactly one request
// reaching the model shows that a finish on the first turn is accepted without being sent back.
TEST_F(LoopTest, FreshRunStartsWithSystemPromptAndGoalAndFinishesOnDone) {
  model->push_reply(done("fixed it"));
  // The image given in the config must end up on the goal message only. The system message carries
  // no images.
  auto cfg = config().with_images({{"image/png", "AAAA"}});
  const AgentRun run = make_run(std::move(cfg));
  const RunResult result = run_agent(run);
  ASSERT_TRUE(result.has_value()) << result.error();

  const auto requests = model->requests();
  // One request means one model call. The request's messages are the system prompt built from this
  // same run, followed by the goal line with the attached image.
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<ChatMessage> expected{
      {Role::System, build_system_prompt(run), {}},
      {Role::User, "Begin. Goal: fix the failing test", {{"image/png", "AAAA"}}},
  };
  EXPECT_EQ(requests[0].messages, expected);

  // This is the full event order for a single finishing turn: the start events, the one
  // checkpoint, the "Thinking" status, then that reply's usage and its closing thinking, and
  // finally the completion.
  EXPECT_EQ(log.types(), (std::vector<std::string>{"agent_spawned", "section_title", "checkpoint", "status",
                                                   "usage", "thinking", "agent_completed"}));
  EXPECT_EQ(log.of<event_bus::AgentSpawned>()[0].name, "Ada");
  EXPECT_EQ(log.of<event_bus::AgentSpawned>()[0].role, "coder");
  EXPECT_EQ(log.of<event_bus::SectionTitle>()[0].text, section_title_from_goal("fix the failing test"));
  EXPECT_EQ(log.of<event_bus::Checkpoint>()[0].label, "Turn start");
  // The checkpoint id is checked only for being a well-formed UUID, since its value differs on
  // every run.
  EXPECT_TRUE(platform::parse_uuid(log.of<event_bus::Checkpoint>()[0].id).has_value());
  EXPECT_EQ(log.of<event_bus::Status>()[0].label, "Thinking");
  EXPECT_EQ(log.of<event_bus::AgentCompleted>()[0].summary, "fixed it");
  // Every published event, whatever its type, must carry the fixture's session id and this run's
  // agent id.
  for (const auto& event : log.events()) {
    EXPECT_EQ(event.session_id, session_id);
    EXPECT_EQ(event.agent_id, run.config.agent_id);
  }

  const RunReport& report = *result;
  EXPECT_EQ(report.summary, "fixed it");
  EXPECT_EQ(report.turns, 1u);
  EXPECT_EQ(report.agent_id, run.config.agent_id);
  // These token counts are the scripted reply's figures, passed through unchanged for a single
  // turn.
  EXPECT_EQ(report.input_tokens, 100u);
  EXPECT_EQ(report.output_tokens, 10u);
  // The transcript holds three entries: system, goal, and the assistant reply. That reply is
  // stored as the whole done text, not just its summary.
  ASSERT_EQ(report.transcript.size(), 3u);
  EXPECT_EQ(report.transcript[2], (ChatMessage{Role::Assistant, done("fixed it"), {}}));
}

// A prior transcript is continued, not restarted. Any old system message gives way to a freshly
// built system prompt at the front, empty or whitespace-only messages are dropped, and the
// follow-up request is appended. With no prior messages, the goal line is used as on a fresh run.
TEST_F(LoopTest, FollowUpTranscripts) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> prior;
    std::vector<std::string> expected_after_system;  // user/assistant texts after the new system message
  };
  // The goal given to config() is "more", so it appears at the end of this request line.
  const std::string request = "Follow-up request (continue the same task with full memory of everything above): more";
  const Case cases[] = {
      {"blank messages dropped",
       {{Role::System, "old", {}}, {Role::User, "hi", {}}, {Role::Assistant, "", {}}, {Role::User, "  ", {}}},
       {"hi", request}},
      {"system inserted in front", {{Role::User, "hi", {}}, {Role::Assistant, "hello", {}}}, {"hi", "hello", request}},
      {"empty prior is a fresh run", {}, {"Begin. Goal: more"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new model, so requests().at(0) is the first request of this case.
    model = std::make_shared<ScriptedModel>();
    model->push_reply(done());
    auto cfg = config("more");
    cfg.transcript = c.prior;
    const AgentRun run = make_run(std::move(cfg));
    ASSERT_TRUE(run_agent(run).has_value());
    const auto messages = model->requests().at(0).messages;
    // The extra 1 is the new system message, which the expected list leaves out.
    ASSERT_EQ(messages.size(), c.expected_after_system.size() + 1);
    EXPECT_EQ(messages[0], (ChatMessage{Role::System, build_system_prompt(run), {}}));
    for (std::size_t i = 0; i < c.expected_after_system.size(); ++i) {
      EXPECT_EQ(messages[i + 1].text, c.expected_after_system[i]);
    }
  }
}

// This text is prepended to every steering message the loop adds to the transcript.
const std::string kPreamble =
    "The user sent this while you were working. Take it into account from this step on; it does not cancel the task "
    "unless it says so.\n\n";

// Messages already in the inbox are read in push order, before the first model call. Each becomes
// a user message after the goal and publishes a steered event.
TEST_F(LoopTest, SteeringMessagesAreTakenInOrderBeforeTheModelCall) {
  model->push_reply(done());
  auto cfg = config();
  cfg.steer_inbox = std::make_shared<SteerInbox>();
  cfg.steer_inbox->push("use the new API");
  cfg.steer_inbox->push("and add a test");
  ASSERT_TRUE(run_agent(std::move(cfg)).has_value());

  const auto messages = model->requests().at(0).messages;
  // The four messages are system, goal, and the two steering messages.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2], (ChatMessage{Role::User, kPreamble + "use the new API", {}}));
  EXPECT_EQ(messages[3], (ChatMessage{Role::User, kPreamble + "and add a test", {}}));
  const auto types = log.types();
  // Events 0 to 2 are agent_spawned, section_title and checkpoint. The inbox is therefore read
  // after the checkpoint and before the "Thinking" status.
  EXPECT_EQ(std::vector<std::string>(types.begin() + 3, types.begin() + 6),
            (std::vector<std::string>{"steered", "steered", "status"}));
  EXPECT_EQ(log.of<event_bus::Steered>()[1].message, "and add a test");
}

// When the run ends, the inbox is closed, and push() returns false from then on. The message
// pushed before the run was consumed, so the inbox is left empty.
TEST_F(LoopTest, TheInboxRefusesMessagesOnceTheLoopHasEnded) {
  model->push_reply(done());
  auto cfg = config();
  auto inbox = std::make_shared<SteerInbox>();
  cfg.steer_inbox = inbox;
  EXPECT_TRUE(inbox->push("read before the first turn"));
  ASSERT_TRUE(run_agent(std::move(cfg)).has_value());
  EXPECT_TRUE(inbox->is_closed());
  EXPECT_FALSE(inbox->push("too late: no turn is left to read this"));
  EXPECT_TRUE(inbox->empty());
}

// The message is pushed from the step's before hook, that is, while the model is producing the
// last turn's reply. A finish is put off until a further turn has read it. A failure instead
// returns it in the error's transcript.
TEST_F(LoopTest, AMessageSentDuringTheLastTurnIsDelivered) {
  struct Case {
    std::string_view name;
    ScriptedModel::Step last;  // the turn during which the message arrives
    bool finishes;
  };
  const std::vector<Case> cases = {
      // The finish waits for a turn that reads the message.
      {"a finishing turn", ScriptedModel::reply(done("first")), true},
      // No turn is left: the message joins the transcript a follow-up continues.
      {"a failing turn", ScriptedModel::status(401, "bad token"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The model is shared across cases, so request indexes are offset by the calls made so far.
    // Index calls_before + 1 is the turn after the one in which the message arrived.
    const std::size_t calls_before = model->calls();
    auto inbox = std::make_shared<SteerInbox>();
    ScriptedModel::Step last = c.last;
    last.before = [inbox]() -> boost::asio::awaitable<void> {
      EXPECT_TRUE(inbox->push("also update the changelog"));
      co_return;
    };
    model->push(std::move(last));
    if (c.finishes) {
      model->push_reply(done("second"));  // sent back for the re-check
      model->push_reply(done("second"));
    }
    auto cfg = config();
    cfg.steer_inbox = inbox;
    const RunResult result = run_agent(std::move(cfg));

    // The transcript is taken from whichever side of the result is present, so both cases run the
    // same checks.
    const auto& transcript = result ? result->transcript : result.error().transcript;
    const std::string steering = kPreamble + "also update the changelog";
    const auto texts = later_user_texts(transcript);
    // The steering message must appear exactly once, neither lost nor added a second time.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), steering), 1);
    EXPECT_EQ(log.of<event_bus::Steered>().back().message, "also update the changelog");
    EXPECT_EQ(result.has_value(), c.finishes);
    if (c.finishes) {
      EXPECT_EQ(result->summary, "second");
      EXPECT_EQ(model->requests().at(calls_before + 1).messages.back().text, steering) << "the next turn reads it";
    } else {
      EXPECT_EQ(texts.back(), steering);
    }
    EXPECT_FALSE(inbox->push("after the end")) << "accepted, but no turn is left to read it";
  }
}

// After a tool call, both a step-budget end and a model failure must publish explore_end as the
// very last event.
TEST_F(LoopTest, EveryEndClosesTheOpenStepGroup) {
  add_tool(ScriptedTool::ok("read_file"));
  struct Case {
    std::string_view name;
    std::uint64_t max_steps;
    std::optional<ScriptedModel::Step> second;
  };
  const std::vector<Case> cases = {
      {"step budget", 1, std::nullopt},
      {"model failure", 5, ScriptedModel::status(401, "bad token")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->push_reply(call("read_file", {{"path", "a.txt"}}));
    if (c.second) model->push(*c.second);
    auto cfg = config();
    cfg.max_steps = c.max_steps;
    // The event log accumulates across cases, so only the increase is counted.
    const std::size_t ends_before = log.of<event_bus::ExploreEnd>().size();
    ASSERT_FALSE(run_agent(std::move(cfg)).has_value());
    EXPECT_EQ(log.of<event_bus::ExploreEnd>().size(), ends_before + 1);
    EXPECT_EQ(log.types().back(), "explore_end");
  }
}

// Two turns still produce one checkpoint. The tool's output comes back as the last user message,
// in the form "Observation from <tool>:\n<output>".
TEST_F(LoopTest, CheckpointOncePerRunAndObservationFeedsTheNextTurn) {
  add_tool(ScriptedTool::ok("echo"));
  model->push_reply(call("echo", {{"x", 1}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->turns, 2u);
  EXPECT_EQ(log.of<event_bus::Checkpoint>().size(), 1u);
  EXPECT_EQ(log.of<event_bus::Status>().size(), 3u);  // "Thinking" per turn, "Responding" for the finishing prose
  const auto second = model->requests().at(1).messages;
  EXPECT_EQ(second.back(), (ChatMessage{Role::User, "Observation from echo:\necho ok", {}}));
}

// The first reply calls a tool that was never added, and the run goes on regardless. The second
// reply finishes because it carries the marker, with the text before the marker, trimmed, becoming
// the summary.
TEST_F(LoopTest, DoneMarkerFinishesWithTheReplyAsSummary) {
  model->push_reply(call("missing", Json::object()));  // any turn: the marker path has no re-check
  model->push_reply("All tests pass.\n<<DONE>>");
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->summary, "All tests pass.");
  EXPECT_EQ(log.of<event_bus::AgentCompleted>().back().summary, "All tests pass.");
}

// A model failure returns the transcript built up so far, with error kind Model. The loop itself
// publishes neither a completion nor a failure event.
TEST_F(LoopTest, ModelFailureHandsBackTheTranscriptAndPublishesNothingOfItsOwn) {
  add_tool(ScriptedTool::ok("echo"));
  model->push_reply(call("echo", Json::object()));
  model->push(ScriptedModel::status(401, "bad token"));
  const RunResult result = run_agent(config());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AgentError::Kind::Model);
  // The error text is made of the kind's prefix, the gateway status and its message.
  EXPECT_EQ(result.error().to_string(), "model error: model gateway returned status 401: bad token");
  ASSERT_EQ(result.error().transcript.size(), 4u);  // system, goal, the call, its observation
  EXPECT_EQ(result.error().transcript[3].text, "Observation from echo:\necho ok");
  EXPECT_TRUE(log.of<event_bus::AgentCompleted>().empty());
  EXPECT_TRUE(log.of<event_bus::AgentFailed>().empty());
}

// With a budget of 3 and three tool-call replies, the model is called exactly three times. The run
// then stops instead of asking for a fourth reply, which was never queued.
TEST_F(LoopTest, StepBudgetEndsTheRunBeforeAFurtherTurn) {
  add_tool(ScriptedTool::ok("echo"));
  for (int i = 0; i < 3; ++i) model->push_reply(call("echo", {{"i", i}}));
  auto cfg = config();
  cfg.max_steps = 3;
  const RunResult result = run_agent(std::move(cfg));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AgentError::Kind::StepBudget);
  EXPECT_EQ(result.error().to_string(), "step budget (3) exhausted before completion");
  EXPECT_EQ(model->calls(), 3u);
  EXPECT_EQ(result.error().transcript.back().text, "Observation from echo:\necho ok");
}

// The tool cancels the run partway through, yet still finishes. Its observation joins the
// transcript, and cancellation takes effect before the next model call.
TEST_F(LoopTest, CancelStopsTheRunAtTheNextTurnBoundary) {
  const AgentRun* running = nullptr;
  // The lambda captures `running` by reference and only reads it once the tool runs, after it has
  // been set below.
  add_tool(std::make_shared<ScriptedTool>("slow", [&](const Json&) {
    running->services.cancel.cancel();  // the user cancels while the tool works
    return tool_host::ToolOutput::of("finished anyway");
  }));
  model->push_reply(call("slow", Json::object()));
  const AgentRun run = make_run(config());
  running = &run;
  const RunResult result = run_agent(run);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AgentError::Kind::Cancelled);
  EXPECT_EQ(model->calls(), 1u);  // no further model call
  EXPECT_EQ(result.error().transcript.back().text, "Observation from slow:\nfinished anyway");
  EXPECT_TRUE(log.of<event_bus::AgentCompleted>().empty());
}

// Cancellation while the model is answering means the tool call in that reply is never run and no
// tool_call event is published.
TEST_F(LoopTest, CancelBeforeAToolCallRunsNothing) {
  auto tool = add_tool(ScriptedTool::ok("echo"));
  const AgentRun* running = nullptr;
  auto step = ScriptedModel::reply(call("echo", Json::object()));
  step.before = [&]() -> boost::asio::awaitable<void> {
    running->services.cancel.cancel();  // while the model is answering
    co_return;
  };
  model->push(std::move(step));
  const AgentRun run = make_run(config());
  running = &run;
  const RunResult result = run_agent(run);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AgentError::Kind::Cancelled);
  EXPECT_TRUE(tool->calls().empty());
  EXPECT_TRUE(log.of<event_bus::ToolCall>().empty());
}

// A run cancelled before it starts returns Cancelled without making any model call.
TEST_F(LoopTest, AlreadyCancelledRunNeverCallsTheModel) {
  const AgentRun run = make_run(config());
  run.services.cancel.cancel();
  const RunResult result = run_agent(run);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AgentError::Kind::Cancelled);
  EXPECT_EQ(model->calls(), 0u);
}

}  // namespace
}  // namespace morvaine::agent_runtime::test
