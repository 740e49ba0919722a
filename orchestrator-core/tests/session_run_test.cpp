// The session run: waves in dependency order, the events of a session, concurrency
// measured under the limit, plans refused up front, cancellation and crashed agents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "morvaine/model_client/mock.hpp"
#include "morvaine/orchestrator/orchestrator.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/testing/agent_loop.hpp"

namespace morvaine::orchestrator {
namespace {

using model_client::ChatMessage;
using model_client::Role;
using platform::Json;
using testing::EventLog;
using testing::ScriptedModel;

// Builds the JSON text a model sends to end an agent, e.g. done("a finished") gives
// {"action":"done","summary":"a finished"} as one string, which the scripted models hand back as a
// reply.
std::string done(std::string summary) { return Json{{"action", "done"}, {"summary", std::move(summary)}}.dump(); }

// The name and goal are derived from the key, and the tests match on those forms: key "a" yields
// name "Agent a" and goal "goal of a", and the first user message becomes "Begin. Goal: goal of
// a".
AgentPlan agent(std::string key, std::vector<std::string> depends_on = {}) {
  AgentPlan plan;
  plan.key = key;
  plan.name = "Agent " + key;
  plan.role = "coder";
  plan.goal = "goal of " + key;
  plan.depends_on = std::move(depends_on);
  return plan;
}

// One bus is shared by the whole test: `log` subscribes to it before any session is built, so it
// records every event from session_started onward. `plan` starts with no agents, and each test
// fills plan.agents before calling run.
struct SessionRunTest : ::testing::Test {
  // A single blocking thread, used only by the real tool registry in the end-to-end test.
  platform::BlockingPool pool{1};
  event_bus::EventBus bus = event_bus::EventBus::create(4096);
  EventLog log{bus};
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  tool_host::ToolRegistry tools;
  SessionPlan plan{"the session goal", {}, platform::new_uuid_v4()};

  // Each call builds fresh PendingRequests and a fresh CancelFlag, so a cancel in one test reaches
  // only the Orchestrator built there. Any wait made through timing.sleep returns at once, so a
  // run never pauses. The tool source is built from `tools` here, so the tests set `tools` up
  // before calling this.
  Orchestrator session(std::shared_ptr<model_client::ModelClient> client, std::size_t max_concurrency = 4) {
    agent_runtime::AgentServices services(std::move(client), bus, event_bus::PendingRequests(),
                                          agent_runtime::CancelFlag());
    services.timing.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
    return Orchestrator::create({}, std::move(services), std::make_shared<CopyToolSource>(tools), max_concurrency);
  }
  // Uses the fixture's ScriptedModel, so replies pushed onto `model` are what the agents receive.
  Orchestrator session(std::size_t max_concurrency = 4) { return session(model, max_concurrency); }

  // Waits for the run of the fixture's `plan` to end and returns its outcome, either a result or
  // the refusal error.
  SessionRunOutcome run(const Orchestrator& o) { return testing::run_sync(o.run(plan)); }

  // The events the session run publishes itself (no agent id), as "type" or "type:name".
  std::vector<std::string> session_events() {
    std::vector<std::string> out;
    for (const auto& event : log.events()) {
      // Events carrying an agent id come from inside an agent and are left out; the session run
      // publishes its own events without one.
      if (event.agent_id) continue;
      std::string text(event.type());
      // For example, an AgentCompleted whose name is "a" becomes "agent_completed:a".
      if (const auto* c = std::get_if<event_bus::AgentCompleted>(&event.kind)) text += ":" + c->name;
      if (const auto* f = std::get_if<event_bus::AgentFailed>(&event.kind)) text += ":" + f->name;
      if (const auto* h = std::get_if<event_bus::Handoff>(&event.kind)) text += ":" + h->from + ">" + h->to;
      if (const auto* s = std::get_if<event_bus::ExploreStart>(&event.kind)) text += ":" + *s->subagent;
      // For example, merged 1 and rejected 1 give "session_completed:1/1".
      if (const auto* c = std::get_if<event_bus::SessionCompleted>(&event.kind)) {
        text += ":" + std::to_string(c->merged) + "/" + std::to_string(c->rejected);
      }
      out.push_back(text);
    }
    return out;
  }
};

// A real registry over a temporary workspace, the scripted mock backend, one agent.
TEST_F(SessionRunTest, SingleAgentSessionEndToEnd) {
  // The session id makes the directory unique to this run.
  const auto root = std::filesystem::temp_directory_path() / ("session-e2e-" + platform::to_string(plan.session_id));
  std::filesystem::create_directories(root / "state");
  ::setenv("MORVAINE_STATE_DIR", (root / "state").c_str(), 1);
  { std::ofstream(root / "notes.txt") << "remember the milk\n"; }
  // The registry is confined to `root`, so the model's relative path "notes.txt" resolves to the
  // file written just above.
  tools = tool_host::ToolRegistry::create({root}, std::make_shared<tool_host::SessionPolicy>(), pool);
  auto mock = std::make_shared<model_client::MockModelClient>(std::vector<std::string>{
      R"({"action":"tool","tool":"read_file","args":{"path":"notes.txt"},"intent":"Reading the notes"})",
      done("The notes say to remember the milk.")});
  plan.agents = {agent("main")};
  Orchestrator o = session(mock);
  // This is a single-agent plan, so the steer message is taken, which shows up as the "steered"
  // event; a multi-agent plan leaves it in the inbox.
  o.steer_inbox = std::make_shared<agent_runtime::SteerInbox>();
  o.steer_inbox->push("be brief");

  const SessionRunOutcome outcome = run(o);
  ::unsetenv("MORVAINE_STATE_DIR");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();

  // The done of turn 2 is sent back once to re-check the request; the repeated done of
  // turn 3 is accepted.
  EXPECT_EQ(log.types(), (std::vector<std::string>{
                             "session_started", "agent_spawned", "section_title", "checkpoint", "steered", "status",
                             "usage", "thinking", "intent", "explore_start", "tool_call", "tool_result", "status",
                             "usage", "thinking", "status", "status", "usage", "thinking", "round_summary",
                             "explore_end", "agent_completed", "agent_completed", "session_completed"}));
  // Indices follow the list above: 0 is session_started, 11 is tool_result, 15 is the status of
  // the re-check after turn 2's thinking, 21 is the agent's own agent_completed, 22 is the
  // session's, and 23 is session_completed.
  const auto& events = log.events();
  EXPECT_EQ(std::get<event_bus::SessionStarted>(events[0].kind).goal, "the session goal");
  const auto agent_id = events[1].agent_id;
  ASSERT_TRUE(agent_id.has_value());
  // With 24 events, i runs from 1 to 21, so every event between session_started and the last two
  // carries the agent's id. Here explore_start and explore_end are the agent's own events as well.
  for (std::size_t i = 1; i + 2 < events.size(); ++i) EXPECT_EQ(events[i].agent_id, agent_id) << i;
  for (const auto& event : events) EXPECT_EQ(event.session_id, plan.session_id);
  EXPECT_FALSE(events[0].agent_id.has_value());
  EXPECT_FALSE(events[22].agent_id.has_value());
  EXPECT_EQ(std::get<event_bus::AgentCompleted>(events[21].kind).name, "Agent main");
  // The session-level completion carries the plan key, while the agent's own completion carries
  // the display name.
  EXPECT_EQ(std::get<event_bus::AgentCompleted>(events[22].kind).name, "main");
  EXPECT_EQ(std::get<event_bus::AgentCompleted>(events[22].kind).summary, "The notes say to remember the milk.");
  EXPECT_EQ(std::get<event_bus::Status>(events[15].kind).label, "Checking the whole request is covered");
  const auto completed = std::get<event_bus::SessionCompleted>(events[23].kind);
  EXPECT_EQ(completed.merged, 1u);
  EXPECT_EQ(completed.rejected, 0u);
  EXPECT_TRUE(std::get<event_bus::ToolResult>(events[11].kind).ok);

  const SessionRunResult& result = *outcome;
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(result.session_id, plan.session_id);
  ASSERT_EQ(result.outcomes.size(), 1u);
  const AgentOutcome& main = result.outcomes[0];
  EXPECT_TRUE(main.ok);
  EXPECT_EQ(main.key, "main");
  EXPECT_EQ(main.agent_id, *agent_id);
  // The read file reached the model as an observation.
  const auto observation = std::find_if(main.transcript.begin(), main.transcript.end(), [](const ChatMessage& m) {
    return m.text.starts_with("Observation from read_file:\n");
  });
  ASSERT_NE(observation, main.transcript.end());
  EXPECT_NE(observation->text.find("remember the milk"), std::string::npos);
  // This is reached only if every ASSERT above held; a failed assertion leaves the directory
  // behind.
  std::filesystem::remove_all(root);
}

TEST_F(SessionRunTest, DependentAgentRunsAfterItsInputWithHandoff) {
  // Replies are consumed in call order, and a runs first, so a gets "a finished" and b gets "b
  // finished".
  model->push_reply(done("a finished"));
  model->push_reply(done("b finished"));
  // b is listed first, yet the expected events show a running first: the dependencies set the
  // order, not the plan's order.
  plan.agents = {agent("b", {"a"}), agent("a")};
  const SessionRunOutcome outcome = run(session());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(session_events(),
            (std::vector<std::string>{"session_started", "explore_start:Agent a", "explore_end", "agent_completed:a",
                                      "handoff:Agent a>Agent b", "explore_start:Agent b", "explore_end",
                                      "agent_completed:b", "session_completed:2/0"}));
  EXPECT_EQ(log.of<event_bus::Handoff>()[0].reason, "Agent b is ready now that its inputs are complete");
  // b's whole run comes after a's session-level end.
  const auto types = log.types();
  const auto handoff = std::find(types.begin(), types.end(), "handoff");
  // Exactly one agent is spawned before the handoff and one after it, so b is not spawned until
  // a's session-level end.
  EXPECT_EQ(std::count(types.begin(), handoff, "agent_spawned"), 1);
  EXPECT_EQ(std::count(handoff, types.end(), "agent_spawned"), 1);
  const auto starts = log.of<event_bus::ExploreStart>();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].description, "goal of a");
  // With no model override in the settings, ExploreStart reports this model name.
  EXPECT_EQ(starts[0].model, "velkor-vant-1.0");
  EXPECT_EQ(outcome->outcomes[0].key, "a");
  // The id in ExploreStart is the string form of the agent's uuid, and outcomes[0] is a, the first
  // agent to start.
  EXPECT_EQ(platform::to_string(outcome->outcomes[0].agent_id), starts[0].id);
  EXPECT_EQ(log.of<event_bus::ExploreEnd>()[0].ok, true);
}

TEST_F(SessionRunTest, FailedAgentStillLetsItsDependentStart) {
  // a's first model call gets status 401, so a fails, yet its dependent b still starts and
  // succeeds, which gives 1 merged and 1 rejected.
  model->push(ScriptedModel::status(401, "denied"));
  model->push_reply(done("b finished"));
  plan.agents = {agent("a"), agent("b", {"a"})};
  const SessionRunOutcome outcome = run(session());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(session_events(),
            (std::vector<std::string>{"session_started", "explore_start:Agent a", "explore_end", "agent_failed:a",
                                      "handoff:Agent a>Agent b", "explore_start:Agent b", "explore_end",
                                      "agent_completed:b", "session_completed:1/1"}));
  EXPECT_EQ(log.of<event_bus::AgentFailed>()[0].error, "model error: model gateway returned status 401: denied");
  EXPECT_EQ(log.of<event_bus::ExploreEnd>()[0].ok, false);
  const AgentOutcome& a = outcome->outcomes[0];
  EXPECT_FALSE(a.ok);
  // The agent was spawned before the model call failed, so its id is set, unlike an agent that
  // crashed or never started.
  EXPECT_FALSE(a.agent_id.is_nil());
  EXPECT_EQ(a.transcript.size(), 2u);  // the error hands the transcript back
}

TEST_F(SessionRunTest, InvalidPlansRunNothing) {
  struct Case {
    const char* name;
    std::vector<AgentPlan> agents;
    std::string error;
  };
  // In the third case a can run, but b and c depend on each other, and the error names b. Each
  // case's error text must match exactly.
  const Case cases[] = {
      {"unknown dependency", {agent("a"), agent("b", {"x"})},
       "invalid plan: agent 'b' depends on 'x', which is not in the plan"},
      {"self dependency", {agent("a"), agent("b", {"b"})}, "invalid plan: the dependencies of agent 'b' form a cycle"},
      {"cycle behind a runnable agent", {agent("a"), agent("b", {"a", "c"}), agent("c", {"b"})},
       "invalid plan: the dependencies of agent 'b' form a cycle"},
      {"duplicate key", {agent("a"), agent("b"), agent("a")}, "invalid plan: agent key 'a' is used more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case collects only that case's events. A refused plan publishes
    // session_started and nothing after it.
    EventLog fresh(bus);
    plan.agents = c.agents;
    const SessionRunOutcome outcome = run(session());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(), c.error);
    EXPECT_EQ(fresh.types(), std::vector<std::string>{"session_started"});
  }
  // Summed over all four cases, the model was never called.
  EXPECT_EQ(model->calls(), 0u);
}

// A model that counts the agents inside it at once. Each call waits until `wanted`
// agents are inside (or every agent still to come is), so the limit is reached whenever
// the session allows it, then lingers a few milliseconds more, so that an agent the
// limit should hold back would be caught inside.
struct CountingModel final : model_client::ModelClient {
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<int> finished{0};
  int wanted;
  int total;
  std::mutex mutex;
  std::vector<std::string> order;
  CountingModel(int w, int t) : wanted(w), total(t) {}

  boost::asio::awaitable<model_client::ModelResult> complete(model_client::ChatRequest request) override {
    // `now` is the count of agents inside, including this one.
    const int now = inside.fetch_add(1) + 1;
    // Raises `peak` to `now` unless another call has already set it as high or higher. On failure
    // compare_exchange_weak reloads `seen` and the loop checks again. For example, peak 2 and now
    // 3 stores 3, while peak 3 and now 2 ends at once.
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    {
      std::lock_guard lock(mutex);
      // messages[1] is the "Begin. Goal: ..." text, so `order` records which agent entered, in the
      // order they entered.
      order.push_back(request.messages.at(1).text);
    }
    // The second condition covers a last wave smaller than the limit. With 7 agents and a limit of
    // 3, the last agent enters when 6 have finished, and 6 + 1 reaches the total of 7, so it does
    // not wait forever for a third.
    co_await testing::wait_until([this] { return inside.load() >= wanted || finished.load() + inside.load() >= total; });
    // Stay inside a little longer, so that an agent the limit should hold back would be
    // seen entering if the session let it.
    int ticks = 0;
    // The predicate is false on its first three checks, so this call stays inside for at least
    // that many checks after the limit is reached.
    co_await testing::wait_until([&ticks] { return ++ticks > 3; });
    inside.fetch_sub(1);
    finished.fetch_add(1);
    model_client::ChatResponse response;
    // Every call ends its agent with done on its first turn.
    response.text = R"({"action":"done","summary":"done"})";
    co_return response;
  }
};

TEST_F(SessionRunTest, ConcurrencyNeverExceedsTheLimit) {
  // Agents run on four threads, so more than `limit` could enter at once if the session let them.
  platform::Runtime runtime(4);
  for (const std::size_t limit : {2u, 3u}) {
    SCOPED_TRACE(limit);
    auto counting = std::make_shared<CountingModel>(static_cast<int>(limit), 7);
    plan.agents.clear();
    for (int i = 0; i < 7; ++i) plan.agents.push_back(agent("k" + std::to_string(i)));
    Orchestrator o = session(counting, limit);
    o.agent_executor = [&runtime] { return runtime.executor(); };
    const SessionRunOutcome outcome = run(o);
    ASSERT_TRUE(outcome.has_value());
    // The peak must equal the limit: CountingModel makes the limit be reached, and the session
    // must never exceed it.
    EXPECT_EQ(counting->peak.load(), static_cast<int>(limit));
    ASSERT_EQ(outcome->outcomes.size(), 7u);
    for (int i = 0; i < 7; ++i) {
      // Outcomes come back in plan order, which here is also the order the agents start.
      EXPECT_EQ(outcome->outcomes[i].key, "k" + std::to_string(i));  // collected in start order
      EXPECT_TRUE(outcome->outcomes[i].ok);
    }
  }
}

TEST_F(SessionRunTest, ConcurrencyZeroRunsOneAtATimeInPlanOrder) {
  platform::Runtime runtime(4);
  auto counting = std::make_shared<CountingModel>(1, 3);
  plan.agents = {agent("x"), agent("y"), agent("z")};
  // A limit of 0 is treated as 1, as RunPlannedAgent.CancelledSessionStartsNothing checks
  // directly.
  Orchestrator o = session(counting, 0);
  o.agent_executor = [&runtime] { return runtime.executor(); };
  const SessionRunOutcome outcome = run(o);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(counting->peak.load(), 1);
  // With one agent at a time and no dependencies, agents enter in plan order.
  EXPECT_EQ(counting->order, (std::vector<std::string>{"Begin. Goal: goal of x", "Begin. Goal: goal of y",
                                                       "Begin. Goal: goal of z"}));
  EXPECT_EQ(outcome->outcomes.size(), 3u);
  EXPECT_EQ(outcome->outcomes[2].key, "z");
}

TEST_F(SessionRunTest, CancelDuringTheFirstWaveStartsNoFurtherWave) {
  Orchestrator o = session();
  auto finishing = ScriptedModel::reply(done("a finished"));
  // `before` runs ahead of the reply, so the cancel comes while a's model is still answering.
  finishing.before = [cancel = o.services.cancel]() -> boost::asio::awaitable<void> {
    cancel.cancel();
    co_return;
  };
  model->push(std::move(finishing));
  plan.agents = {agent("a"), agent("b", {"a"})};
  const SessionRunOutcome outcome = run(o);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->cancelled);
  ASSERT_EQ(outcome->outcomes.size(), 1u);  // b never started and has no outcome
  // The reply that finished came after the cancel: a cancelled run is never a success.
  EXPECT_FALSE(outcome->outcomes[0].ok);
  EXPECT_TRUE(outcome->outcomes[0].cancelled);
  // a counts as rejected even though its reply was done, and b adds nothing since it never
  // started.
  EXPECT_EQ(session_events().back(), "session_completed:0/1");
  EXPECT_EQ(model->calls(), 1u);
}

TEST_F(SessionRunTest, CancelStopsARunningAgentAndTheSessionStillCompletes) {
  // The tool returns at once; only its call count matters here.
  auto slow = std::make_shared<testing::ScriptedTool>(
      "slow", [](const Json&) { return tool_host::ToolOutput::of("worked for an hour"); });
  tools.register_tool(slow);
  Orchestrator o = session();
  for (int i = 0; i < 2; ++i) {
    auto step = ScriptedModel::reply(R"({"action":"tool","tool":"slow","args":{"n":)" + std::to_string(i) + "}}");
    // Only the second reply cancels, so the first tool call runs and the second one does not.
    if (i == 1) {
      step.before = [cancel = o.services.cancel]() -> boost::asio::awaitable<void> {
        cancel.cancel();  // the user cancels while the model answers
        co_return;
      };
    }
    model->push(std::move(step));
  }
  plan.agents = {agent("a")};
  const SessionRunOutcome outcome = run(o);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_EQ(slow->calls().size(), 1u);  // the second call never ran
  ASSERT_EQ(outcome->outcomes.size(), 1u);
  EXPECT_EQ(outcome->outcomes[0].summary, "cancelled while running");
  // The second reply is still recorded in the transcript, even though its tool call never runs.
  EXPECT_EQ(outcome->outcomes[0].transcript.back().role, Role::Assistant);
  EXPECT_EQ(session_events(), (std::vector<std::string>{"session_started", "agent_failed:a", "session_completed:0/1"}));
}

TEST_F(SessionRunTest, AgentWaitingForAPermitWhenCancelledEndsCancelledBeforeStart) {
  // A limit of 1 leaves b waiting for the permit that a holds while a's model is answering.
  Orchestrator o = session(1);
  auto finishing = ScriptedModel::reply(done("a finished"));
  finishing.before = [cancel = o.services.cancel]() -> boost::asio::awaitable<void> {
    cancel.cancel();
    co_return;
  };
  model->push(std::move(finishing));
  plan.agents = {agent("a"), agent("b")};
  const SessionRunOutcome outcome = run(o);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->outcomes.size(), 2u);
  const AgentOutcome& b = outcome->outcomes[1];
  EXPECT_EQ(b.summary, "cancelled before start");
  // b never got as far as being spawned, so it has a nil id and no explore_start event.
  EXPECT_TRUE(b.agent_id.is_nil());
  EXPECT_EQ(log.of<event_bus::AgentFailed>().at(1).error, "cancelled before start");
  // b still gets an agent_failed event from the session, right after a's.
  EXPECT_EQ(session_events(), (std::vector<std::string>{"session_started", "explore_start:Agent a", "explore_end",
                                                        "agent_failed:a", "agent_failed:b", "session_completed:0/2"}));
  EXPECT_TRUE(outcome->cancelled);
}

TEST_F(SessionRunTest, CrashedAgentTaskBecomesAFailedOutcome) {
  struct CrashingModel final : model_client::ModelClient {
    std::atomic<int> calls{0};
    boost::asio::awaitable<model_client::ModelResult> complete(model_client::ChatRequest) override {
      // fetch_add returns the previous count, so only the very first call, a's, throws.
      if (calls.fetch_add(1) == 0) throw std::runtime_error("backend exploded");
      model_client::ChatResponse response;
      response.text = R"({"action":"done","summary":"b finished"})";
      co_return response;
    }
  };
  plan.agents = {agent("a"), agent("b", {"a"})};
  const SessionRunOutcome outcome = run(session(std::make_shared<CrashingModel>()));
  ASSERT_TRUE(outcome.has_value());
  const AgentOutcome& a = outcome->outcomes.at(0);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.summary, "agent 'Agent a' crashed: backend exploded");
  // After a crash, a's outcome has a nil id and an empty transcript.
  EXPECT_TRUE(a.agent_id.is_nil());
  EXPECT_TRUE(a.transcript.empty());
  EXPECT_EQ(log.of<event_bus::AgentFailed>().at(0).error, "agent 'Agent a' crashed: backend exploded");
  // The crash counts as a failed dependency, and a failed dependency still lets b start, so b
  // succeeds.
  EXPECT_TRUE(outcome->outcomes.at(1).ok);
  EXPECT_EQ(session_events().back(), "session_completed:1/1");
}

TEST_F(SessionRunTest, SessionSettingsReachEveryAgent) {
  model->push_reply(done("ok"));
  model->push_reply(done("ok"));
  Orchestrator o = session();
  o.settings.model_override = "gpt-5";
  o.settings.reasoning_effort = "low";
  o.settings.privacy_strict = true;
  o.settings.model_class = model_client::ModelClass::Brisane;
  o.steer_inbox = std::make_shared<agent_runtime::SteerInbox>();
  // This is a two-agent plan, so the steer message is not taken and is still in the inbox at the
  // end.
  o.steer_inbox->push("only a single-agent session takes this");
  plan.agents = {agent("a"), agent("b")};
  // Only a's plan carries an image, and the test expects the first request seen to be a's.
  plan.agents[0].images = {{"image/png", "AAAA"}};
  ASSERT_TRUE(run(o).has_value());
  for (const auto& request : model->requests()) {
    EXPECT_EQ(request.model_override, "gpt-5");
    EXPECT_EQ(request.reasoning_effort, "low");
    EXPECT_TRUE(request.privacy_strict);
    EXPECT_EQ(request.model_class, model_client::ModelClass::Brisane);
    EXPECT_EQ(request.messages.size(), 2u);  // no steering in a multi-agent plan
  }
  EXPECT_EQ(model->requests()[0].messages[1].images.size(), 1u);
  EXPECT_TRUE(model->requests()[1].messages[1].images.empty());
  EXPECT_EQ(log.of<event_bus::ExploreStart>()[0].model, "gpt-5");
  EXPECT_FALSE(o.steer_inbox->empty());
}

TEST(RunPlannedAgent, CancelledSessionStartsNothing) {
  auto bus = event_bus::EventBus::create(16);
  EventLog log(bus);
  agent_runtime::AgentServices services(std::make_shared<ScriptedModel>(), bus, event_bus::PendingRequests(),
                                        agent_runtime::CancelFlag());
  // There is no tool source, and a limit of 0 becomes 1, as the next line checks.
  Orchestrator o = Orchestrator::create({}, std::move(services), nullptr, 0);
  EXPECT_EQ(o.max_concurrency, 1u);
  o.services.cancel.cancel();
  platform::AsyncSemaphore permits(1);
  // This takes the semaphore's only permit, which is then moved into the call.
  auto permit = permits.try_acquire();
  ASSERT_TRUE(permit.has_value());
  const AgentOutcome outcome = testing::run_sync(
      run_planned_agent(o, agent("a"), platform::new_uuid_v4(), {}, std::move(*permit), true));
  EXPECT_EQ(outcome.summary, "cancelled before start");
  EXPECT_FALSE(outcome.ok);
  // Called directly, a cancelled agent publishes nothing at all, not even agent_failed.
  EXPECT_TRUE(log.types().empty());
  // The permit is back in the semaphore after the call returns.
  EXPECT_EQ(permits.available(), 1u);  // the permit came back
}

}  // namespace
}  // namespace morvaine::orchestrator
