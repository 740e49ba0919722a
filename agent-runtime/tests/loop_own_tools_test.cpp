// The tools the loop answers itself: questions answered over the pending-request
// registry, the checklist, sub-agents run inside their parent, and the status of a wait
// on a background command.
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "loop_fixture.hpp"

#include "morvaine/agent_runtime/limits.hpp"
#include "morvaine/tool_host/terminal_manager.hpp"
#include "morvaine/testing/files.hpp"

namespace morvaine::agent_runtime::test {
namespace {

using tool_host::ToolOutput;

// The observation returned whenever launching is refused for the session itself, as opposed to a
// bad spec.
constexpr std::string_view kNotAvailable =
    "launch_subagent is not available in this session. Do the work yourself with the other tools.";
// The fixed ending of a "Pausing here until …" status label.
constexpr std::string_view kPauseTail =
    " finishes \u2014 not using the model while it waits, and picking straight back up when it is done";

using morvaine::testing::rethrow;

// One scripted model per agent, chosen by the goal in the request's first user message,
// so that agents running side by side each get their own script whatever the order of
// their calls.
class ModelPerGoal final : public model_client::ModelClient {
 public:
  // Creates the script on first use. Later calls with the same goal return the same model, so
  // scripting and inspection share it.
  std::shared_ptr<ScriptedModel> agent(const std::string& goal) {
    auto& model = models_[goal];
    if (!model) model = std::make_shared<ScriptedModel>();
    return model;
  }

  // Both entry points forward the request unchanged to the model routed by goal.
  boost::asio::awaitable<model_client::ModelResult> complete(model_client::ChatRequest request) override {
    ScriptedModel& model = route(request);
    co_return co_await model.complete(std::move(request));
  }
  boost::asio::awaitable<model_client::ModelResult> stream(
      model_client::ChatRequest request, platform::Sender<model_client::StreamPiece> pieces) override {
    ScriptedModel& model = route(request);
    co_return co_await model.stream(std::move(request), std::move(pieces));
  }

 private:
  // Reads the second message, the first one after the system message in these runs. at() throws if
  // there are fewer than two messages. The first goal whose "Goal: …" suffix matches wins, and an
  // unknown goal throws so the failure is visible.
  ScriptedModel& route(const model_client::ChatRequest& request) {
    const std::string& first = request.messages.at(1).text;
    for (auto& [goal, model] : models_) {
      if (first.ends_with("Goal: " + goal)) return *model;
    }
    throw std::logic_error("no script for the request: " + first);
  }

  // Goal to script, filled by agent() and read by route().
  std::map<std::string, std::shared_ptr<ScriptedModel>> models_;
};

struct OwnToolsTest : LoopTest {
  // Runs `run` to its end while answering its questions in the order they are published:
  // each answer is resolved over the pending registry by the question's id; nothing
  // drops the waiter instead.
  RunResult run_answering(const AgentRun& run, std::vector<std::optional<Json>> answers) {
    // Both coroutines share one io_context on this thread, so the answerer only runs while the
    // agent is suspended.
    boost::asio::io_context io;
    std::optional<RunResult> result;
    auto agent = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await run.run()); };
    auto answerer = [&]() -> boost::asio::awaitable<void> {
      // Questions from earlier runs are still in the log. Indexing from their count makes
      // answers[0] meet this run's first question.
      const std::size_t earlier = log.of<event_bus::Question>().size();  // of earlier runs
      for (std::size_t i = earlier; i < earlier + answers.size(); ++i) {
        // Wakes on the i-th question or on the run's end. If the run ended first, the loop stops
        // without answering.
        co_await testing::wait_until([&] { return result.has_value() || log.of<event_bus::Question>().size() > i; });
        const auto questions = log.of<event_bus::Question>();
        if (questions.size() <= i) co_return;
        if (const auto& answer = answers[i - earlier]) {
          EXPECT_TRUE(run.services.pending.resolve(questions[i].id, *answer));
        } else {
          // Removing the entry drops the waiter, which the loop reads as "(no response)".
          EXPECT_TRUE(run.services.pending.remove(questions[i].id));
        }
      }
    };
    boost::asio::co_spawn(io, agent(), rethrow);
    boost::asio::co_spawn(io, answerer(), rethrow);
    io.run();
    return std::move(*result);
  }

  // Returns the log's size when the type is absent, so an order check against a missing type fails
  // instead of reading past the end.
  std::size_t index_of(std::string_view type) {
    const auto types = log.types();
    return static_cast<std::size_t>(std::find(types.begin(), types.end(), type) - types.begin());
  }

  // The `explore_start` events of sub-agents (step groups publish the kind too).
  std::vector<event_bus::ExploreStart> subagent_starts() {
    std::vector<event_bus::ExploreStart> out;
    for (auto& start : log.of<event_bus::ExploreStart>()) {
      if (start.subagent) out.push_back(std::move(start));
    }
    return out;
  }
};

// The answers show the rules. Choice 1 picks the second option, "postgres". A custom text is used
// as given. An empty object reads as "(no response)".
TEST_F(OwnToolsTest, ThreeQuestionsAnsweredThroughTheRegistryReadAsNumberedAnswers) {
  add_tool(ScriptedTool::ok("read_file"));
  const auto shadow = add_tool(ScriptedTool::ok("ask_question"));
  const Json questions = Json::array({
      Json{{"question", "Which database?"},
           {"options", Json::array({Json{{"label", "sqlite"}}, Json{{"label", "postgres"}}})}},
      Json{{"question", "Favourite colour?"}},
      Json{{"question", "Anything else?"}, {"options", Json::array({"no"})}},
  });
  model->push_reply(call("read_file", {{"path", "a.rs"}}));
  model->push_reply(call("ask_question", {{"questions", questions}}));
  model->push_reply(finish());
  const Json answer{{"answers", Json::array({Json{{"choice", 1}}, Json{{"custom", "teal"}}, Json::object()})}};
  const RunResult result = run_answering(make_run(config()), {answer});
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(later_user_texts(result->transcript).at(1),
            "Observation from ask_question:\nThe user answered:\n1. postgres\n2. teal\n3. (no response)");
  const auto asked = log.of<event_bus::Question>();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].prompts.size(), 3u);
  // A question without options is published with an empty list and allow_custom set.
  EXPECT_EQ(asked[0].prompts[1],
            (Json{{"question", "Favourite colour?"}, {"options", Json::array()}, {"allow_custom", true}}));
  const auto answered = log.of<event_bus::QuestionAnswered>();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].id, asked[0].id);
  EXPECT_EQ(answered[0].answers, answer.at("answers"));
  // The open step group of the read is closed before the question; the registry is never used.
  EXPECT_LT(index_of("explore_end"), index_of("question"));
  // The only tool call published is the read. ask_question is answered by the loop, so the
  // registry's same-named tool is never called.
  EXPECT_EQ(log.of<event_bus::ToolCall>().size(), 1u);
  EXPECT_TRUE(shadow->calls().empty());
}

TEST_F(OwnToolsTest, SingleQuestionAnswers) {
  struct Case {
    std::string_view name;
    std::optional<Json> answer;
    std::string text;
    Json normalized;
  };
  // A bare "answer" is normalized to choice -1 with the text as custom. A dropped waiter is
  // normalized to null.
  const Case cases[] = {
      {"bare answer", Json{{"answer", "go ahead"}}, "The user answered: go ahead",
       Json::array({Json{{"choice", -1}, {"custom", "go ahead"}}})},
      {"choice by index", Json{{"answers", Json::array({Json{{"choice", 0}}})}}, "The user answered: yes",
       Json::array({Json{{"choice", 0}}})},
      {"dropped waiter", std::nullopt, "The user answered: (no response)", Json::array({nullptr})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->push_reply(call("ask_question", {{"question", "Proceed?"}, {"options", Json::array({"yes", "no"})}}));
    model->push_reply(finish());
    const RunResult result = run_answering(make_run(config()), {c.answer});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(later_user_texts(result->transcript).at(0), "Observation from ask_question:\n" + c.text);
    EXPECT_EQ(log.of<event_bus::Question>().back().prompts.size(), 1u);
    EXPECT_EQ(log.of<event_bus::QuestionAnswered>().back().answers, c.normalized);
  }
}

// Cancels as soon as the question is published. The run ends as Cancelled with no answer event,
// and the pending entry is removed.
TEST_F(OwnToolsTest, CancellingWhileAQuestionWaitsEndsTheRun) {
  model->push_reply(call("ask_question", {{"question", "Proceed?"}}));
  const AgentRun run = make_run(config());
  boost::asio::io_context io;
  std::optional<RunResult> result;
  auto agent = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await run.run()); };
  auto canceller = [&]() -> boost::asio::awaitable<void> {
    co_await testing::wait_until([&] { return !log.of<event_bus::Question>().empty(); });
    run.services.cancel.cancel();
  };
  boost::asio::co_spawn(io, agent(), rethrow);
  boost::asio::co_spawn(io, canceller(), rethrow);
  io.run();
  ASSERT_TRUE(result.has_value() && !result->has_value());
  EXPECT_EQ(result->error().kind, AgentError::Kind::Cancelled);
  EXPECT_TRUE(log.of<event_bus::QuestionAnswered>().empty());
  EXPECT_EQ(run.services.pending.size(), 0u);
}

// The loop answers update_todos itself. It counts completed items (1 of 2) and names the
// in-progress one, and it publishes no tool call or result events.
TEST_F(OwnToolsTest, UpdateTodosPublishesTheChecklistAndNeverReachesTheRegistry) {
  const auto shadow = add_tool(ScriptedTool::ok("update_todos"));
  const Json items =
      Json::array({Json{{"title", "a"}, {"status", "completed"}}, Json{{"title", "b"}, {"status", "in_progress"}}});
  model->push_reply(call("update_todos", {{"items", items}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(later_user_texts(result->transcript).at(0),
            "Observation from update_todos:\nChecklist updated (1/2 done). Now working on: b.");
  const auto todos = log.of<event_bus::Todos>();
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0].items, items);
  EXPECT_TRUE(shadow->calls().empty());
  EXPECT_TRUE(log.of<event_bus::ToolCall>().empty());
  EXPECT_TRUE(log.of<event_bus::ToolResult>().empty());
}

TEST_F(OwnToolsTest, TwoSubagentsOneFailingReportToTheirParent) {
  auto models = std::make_shared<ModelPerGoal>();
  const Json agents = Json::array(
      {Json{{"name", "Scout"}, {"goal", "map the repo"}}, Json{{"name", "Broken"}, {"goal", "break things"}}});
  // The lead launches both sub-agents in one call, then finishes after reading their reports.
  models->agent("lead")->push_reply(call("launch_subagent", {{"agents", agents}}));
  models->agent("lead")->push_reply(finish("lead done"));
  models->agent("map the repo")->push_reply(finish("repo mapped"));
  // One reply that costs tokens, then a failure: the failed run's tokens still count.
  models->agent("break things")->push_reply(call("update_todos", {{"todos", Json::array()}}));
  models->agent("break things")->push(ScriptedModel::status(401, "unauthorized"));
  const AgentConfig cfg = config("lead");
  AgentRun run = make_run(cfg);
  run.services.model = models;
  const RunResult result = run_agent(run);
  // The parent succeeds even though one sub-agent failed. The failure only shows in its section of
  // the report.
  ASSERT_TRUE(result.has_value()) << result.error();

  // The report has one "## name" section per sub-agent in launch order. A failed run's section is
  // its error prefixed with "FAILED: ".
  EXPECT_EQ(later_user_texts(result->transcript).at(0),
            "Observation from launch_subagent:\n## Scout\nrepo mapped\n\n## Broken\nFAILED: model error: model gateway "
            "returned status 401: unauthorized");

  const auto starts = subagent_starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].subagent, "Scout");
  EXPECT_EQ(starts[0].description, "map the repo");
  EXPECT_EQ(starts[0].model, model_id_for(cfg.settings));
  EXPECT_EQ(starts[1].subagent, "Broken");

  // Both starts, then the sub-agents' own events under their own ids, then both ends.
  std::vector<platform::Uuid> ids;
  // The test treats each sub-agent start's id as that sub-agent's agent id on its own events.
  for (const auto& start : starts) ids.push_back(*platform::parse_uuid(start.id));
  const auto& events = log.events();
  std::vector<std::size_t> start_at, own_at, end_at;
  // Records the positions of sub-agent starts, of their matching ends, and of events published
  // under either sub-agent's id.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const auto* s = std::get_if<event_bus::ExploreStart>(&events[i].kind); s && s->subagent) start_at.push_back(i);
    if (const auto* e = std::get_if<event_bus::ExploreEnd>(&events[i].kind);
        e && (e->id == starts[0].id || e->id == starts[1].id)) {
      end_at.push_back(i);
    }
    if (events[i].agent_id && (*events[i].agent_id == ids[0] || *events[i].agent_id == ids[1])) own_at.push_back(i);
  }
  ASSERT_EQ(end_at.size(), 2u);
  ASSERT_FALSE(own_at.empty());
  // Both starts come before any sub-agent event, and every sub-agent event comes before the first
  // end. Both are launched before either reports.
  EXPECT_LT(start_at.back(), own_at.front());
  EXPECT_LT(own_at.back(), end_at.front());
  // The ends follow launch order: Scout succeeded and Broken did not.
  EXPECT_EQ(std::get<event_bus::ExploreEnd>(events[end_at[0]].kind).ok, true);
  EXPECT_EQ(std::get<event_bus::ExploreEnd>(events[end_at[1]].kind).ok, false);
  EXPECT_EQ(std::get<event_bus::ExploreEnd>(events[end_at[0]].kind).id, starts[0].id);

  // Each sub-agent runs as an agent of its own, inside the same session.
  std::vector<event_bus::AgentSpawned> spawned;
  for (const auto& event : events) {
    // Events with no agent id compare unequal here, so only the sub-agents' own events are
    // checked.
    if (event.agent_id == ids[0] || event.agent_id == ids[1]) {
      EXPECT_EQ(event.session_id, session_id);
      if (const auto* s = std::get_if<event_bus::AgentSpawned>(&event.kind)) spawned.push_back(*s);
    }
  }
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[0].role, "subagent");

  // The parent's two replies, the finished sub-agent's one and the failed one's one.
  EXPECT_EQ(result->input_tokens, 400u);
  EXPECT_EQ(result->output_tokens, 40u);
}

// The answerer holds the question until Worker has completed. If the sub-agents ran one at a time
// with Asker first, Asker's unanswered question would keep Worker from starting.
TEST_F(OwnToolsTest, SubagentsRunSideBySideAndAskThroughTheParentsRegistry) {
  auto models = std::make_shared<ModelPerGoal>();
  const Json agents =
      Json::array({Json{{"name", "Asker"}, {"goal", "ask the user"}}, Json{{"name", "Worker"}, {"goal", "just work"}}});
  models->agent("lead")->push_reply(call("launch_subagent", {{"agents", agents}}));
  models->agent("lead")->push_reply(finish());
  models->agent("ask the user")->push_reply(call("ask_question", {{"question", "Which port?"}}));
  models->agent("ask the user")->push_reply(finish("port chosen"));
  models->agent("just work")->push_reply(finish("worked"));
  AgentRun run = make_run(config("lead"));
  run.services.model = models;

  // The question is answered only once the other sub-agent has finished: that happens
  // only when the two run at the same time.
  boost::asio::io_context io;
  std::optional<RunResult> result;
  auto agent = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await run.run()); };
  auto answerer = [&]() -> boost::asio::awaitable<void> {
    const bool worker_done = co_await testing::wait_until([&] {
      for (const auto& completed : log.of<event_bus::AgentCompleted>()) {
        if (completed.summary == "worked") return true;
      }
      return false;
    });
    // A false result from the wait is read as the sub-agents having run one after the other.
    EXPECT_TRUE(worker_done) << "the sub-agents ran one after the other";
    co_await testing::wait_until([&] { return !log.of<event_bus::Question>().empty(); });
    EXPECT_TRUE(run.services.pending.resolve(log.of<event_bus::Question>().at(0).id, Json{{"answer", "8080"}}));
  };
  boost::asio::co_spawn(io, agent(), rethrow);
  boost::asio::co_spawn(io, answerer(), rethrow);
  io.run();
  ASSERT_TRUE(result.has_value() && result->has_value());
  // Asker's second request ends with the answer routed through the parent's pending registry.
  EXPECT_EQ(models->agent("ask the user")->requests().at(1).messages.back().text,
            "Observation from ask_question:\nThe user answered: 8080");
  EXPECT_EQ(later_user_texts((*result)->transcript).at(0),
            "Observation from launch_subagent:\n## Asker\nport chosen\n\n## Worker\nworked");
}

// The nested launch is refused with the not-available text, so only the lead's one sub-agent start
// appears.
TEST_F(OwnToolsTest, ASubagentCannotLaunchSubagents) {
  auto models = std::make_shared<ModelPerGoal>();
  models->agent("lead")->push_reply(call("launch_subagent", {{"name", "Nested"}, {"goal", "dig deeper"}}));
  models->agent("lead")->push_reply(finish());
  models->agent("dig deeper")->push_reply(call("launch_subagent", {{"goal", "even deeper"}}));
  models->agent("dig deeper")->push_reply(finish("could not nest"));
  AgentRun run = make_run(config("lead"));
  run.services.model = models;
  const RunResult result = run_agent(run);
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(subagent_starts().size(), 1u);
  const auto nested = models->agent("dig deeper")->requests();
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[1].messages.back().text, "Observation from launch_subagent:\n" + std::string(kNotAvailable));
  EXPECT_EQ(later_user_texts(result->transcript).at(0), "Observation from launch_subagent:\n## Nested\ncould not nest");
}

TEST_F(OwnToolsTest, LaunchRefusals) {
  struct Case {
    std::string_view name;
    std::uint8_t depth;
    std::optional<std::string> model_override;
    Json args;
    std::string observation;
  };
  // Refusals come from a run at sub-agent depth, from the light model override, and from a spec
  // whose only goal is blank. The last gets guidance text instead of the not-available text.
  const Case cases[] = {
      {"sub-agent depth", 1, std::nullopt, Json{{"goal", "x"}}, std::string(kNotAvailable)},
      {"light model", 0, "velkor-velto-1.0", Json{{"goal", "x"}}, std::string(kNotAvailable)},
      {"no usable spec", 0, std::nullopt, Json{{"agents", Json::array({Json{{"name", "a"}, {"goal", "  "}}})}},
       "No sub-agent was started: pass {\"agents\":[{\"name\":\"\u2026\",\"goal\":\"\u2026\"}]} with a non-empty "
       "goal for each."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->push_reply(call("launch_subagent", c.args));
    model->push_reply(finish());
    AgentConfig cfg = config();
    cfg.depth = c.depth;
    cfg.settings.model_override = c.model_override;
    const RunResult result = run_agent(cfg);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(later_user_texts(result->transcript).at(0), "Observation from launch_subagent:\n" + c.observation);
  }
  EXPECT_TRUE(subagent_starts().empty());
  // Three cases at two replies each make six calls, so every call came from the parent.
  EXPECT_EQ(model->calls(), 6u);  // no sub-agent ever asked the model
}

// A pause status is published only for a whole, positive wait_s. A known terminal is named by its
// command, while an unknown or numeric id falls back to "a background command".
TEST_F(OwnToolsTest, CheckTerminalWaitStatus) {
  tools.terminals = tool_host::TerminalManager::create();
  tools.terminals->register_terminal("t1", "npm run dev", 1);
  add_tool(ScriptedTool::ok("check_terminal"));
  struct Case {
    std::string_view name;
    Json args;
    std::optional<std::string> waiting_on;  // nothing: no status
  };
  const Case cases[] = {
      {"known terminal", Json{{"id", "t1"}, {"wait_s", 120}}, "npm run dev"},
      {"unknown terminal", Json{{"id", "t9"}, {"wait_s", 5}}, "a background command"},
      {"numeric id", Json{{"id", 1}, {"wait_s", 5}}, "a background command"},
      {"no wait", Json{{"id", "t1"}, {"wait_s", 0}}, std::nullopt},
      {"fraction", Json{{"id", "t1"}, {"wait_s", 2.5}}, std::nullopt},
      {"negative", Json{{"id", "t1"}, {"wait_s", -3}}, std::nullopt},
      {"text", Json{{"id", "t1"}, {"wait_s", "120"}}, std::nullopt},
      {"absent", Json{{"id", "t1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status count before the run lets the check look only at this case's labels.
    const std::size_t before = log.of<event_bus::Status>().size();
    model->push_reply(call("check_terminal", c.args));
    model->push_reply(finish());
    ASSERT_TRUE(run_agent(config()).has_value());
    std::vector<std::string> pauses;
    const auto statuses = log.of<event_bus::Status>();
    for (std::size_t i = before; i < statuses.size(); ++i) {
      if (statuses[i].label.starts_with("Pausing")) pauses.push_back(statuses[i].label);
    }
    if (c.waiting_on) {
      EXPECT_EQ(pauses, std::vector<std::string>{"Pausing here until " + *c.waiting_on + std::string(kPauseTail)});
    } else {
      EXPECT_TRUE(pauses.empty());
    }
  }
  // The pause is announced between the call and its result.
  const auto types = log.types();
  // This finds the first tool call in the log, which belongs to the first case. That case pauses,
  // so its status must sit between the call and the result.
  const auto call_at = std::find(types.begin(), types.end(), "tool_call");
  EXPECT_EQ(*(call_at + 1), "status");
  EXPECT_EQ(*(call_at + 2), "tool_result");
}

}  // namespace
}  // namespace morvaine::agent_runtime::test
