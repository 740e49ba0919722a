// Usage and spend: the cost estimate, the `usage` figures after every reply, and the
// question to the user at every multiple of the spend budget.
#include "loop_fixture.hpp"

#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "loop/run_state.hpp"
#include "morvaine/agent_runtime/catalogue.hpp"
#include "morvaine/agent_runtime/output.hpp"

namespace morvaine::agent_runtime::test {
namespace {

using model_client::ModelClass;

// A tool call reply whose only cost is `output_tokens` (class 0: $2.50 per million).
// Each call has its own arguments, so no repeat guard steps in.
ScriptedModel::Step costly_call(std::uint32_t output_tokens) {
  static int calls = 0;
  auto step = ScriptedModel::reply(LoopTest::call("echo", {{"n", ++calls}}));
  auto& response = std::get<model_client::ChatResponse>(step.result);
  response.input_tokens = 0;
  response.output_tokens = output_tokens;
  return step;
}

struct SpendTest : LoopTest {
  // Runs `body` while answering the n-th `iterate_request` with `answers[n]` as soon as
  // it appears (a null answer drops the request instead). When the body is still waiting
  // once the answers are used up, the session is cancelled so a stray question fails
  // the test instead of hanging it.
  template <class T>
  T answering(const AgentRun& run, boost::asio::awaitable<T> body, std::vector<std::optional<Json>> answers) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    auto wrapper = [&](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<void> {
      result.emplace(co_await std::move(inner));
    };
    auto answerer = [&]() -> boost::asio::awaitable<void> {
      for (std::size_t i = 0; i < answers.size(); ++i) {
        if (!co_await testing::wait_until([&] { return log.of<event_bus::IterateRequest>().size() > i; })) break;
        const std::string id = log.of<event_bus::IterateRequest>()[i].id;
        if (answers[i]) {
          run.services.pending.resolve(id, *answers[i]);
        } else {
          run.services.pending.remove(id);
        }
      }
      if (!co_await testing::wait_until([&] { return result.has_value(); })) run.services.cancel.cancel();
    };
    boost::asio::co_spawn(io, wrapper(std::move(body)), [&](std::exception_ptr e) { failure = e; });
    boost::asio::co_spawn(io, answerer(), boost::asio::detached);
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
};

TEST_F(SpendTest, AsksAtEveryMultipleOfTheBudgetAndPausesOnPause) {
  add_tool(ScriptedTool::ok("echo"));
  model->push(costly_call(2'000'000));  // $5.00: equal to the budget counts
  model->push(costly_call(920'000));    // $7.30: below the raised threshold of $10
  model->push(costly_call(1'080'000));  // $10.00
  model->push(costly_call(2'000'000));  // $15.00
  const AgentRun run = make_run(config());  // the default budget of $5
  const RunResult result = answering(run, run.run(),
                                     {Json{{"choice", "continue"}}, Json{{"choice", "Pause"}},
                                      Json{{"choice", "pause"}}});
  ASSERT_TRUE(result.has_value()) << result.error();

  const auto requests = log.of<event_bus::IterateRequest>();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].reason, "Worked through about $5.00 on this prompt so far.");
  EXPECT_EQ(requests[1].reason, "Worked through about $10.00 on this prompt so far.");
  EXPECT_EQ(requests[2].reason, "Worked through about $15.00 on this prompt so far.");
  const auto resolved = log.of<event_bus::IterateResolved>();
  ASSERT_EQ(resolved.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(platform::parse_uuid(requests[i].id).has_value());
    EXPECT_EQ(resolved[i].id, requests[i].id);
  }
  EXPECT_EQ(resolved[0].choice, "continue");
  EXPECT_EQ(resolved[1].choice, "Pause");  // only the exact word pauses
  EXPECT_EQ(resolved[2].choice, "pause");

  const std::string summary = "Paused at ~$15.00 this prompt. Send a follow-up to continue.";
  EXPECT_EQ(result->summary, summary);
  EXPECT_EQ(result->turns, 4u);  // the fifth turn asked and never reached the model
  EXPECT_EQ(model->calls(), 4u);
  EXPECT_EQ(result->output_tokens, 6'000'000u);
  EXPECT_EQ(run.services.pending.size(), 0u);

  const auto types = log.types();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"iterate_request", "iterate_resolved", "agent_completed"}));
  EXPECT_EQ(log.of<event_bus::AgentCompleted>().back().summary, summary);

  std::vector<double> spends;
  for (const auto& usage : log.of<event_bus::Usage>()) spends.push_back(usage.spend_usd);
  ASSERT_EQ(spends.size(), 4u);
  EXPECT_DOUBLE_EQ(spends[0], 5.0);
  EXPECT_NEAR(spends[1], 7.3, 1e-9);
  EXPECT_DOUBLE_EQ(spends[2], 10.0);
  EXPECT_DOUBLE_EQ(spends[3], 15.0);
}

TEST_F(SpendTest, EveryAnswerButExactlyPauseGoesOn) {
  struct Case {
    const char* name;
    std::optional<Json> answer;  // nothing: the request is dropped without an answer
    std::string choice;
  };
  const Case cases[] = {
      {"continue", Json{{"choice", "continue"}}, "continue"},
      {"other word", Json{{"choice", "keep going"}}, "keep going"},
      {"choice not a string", Json{{"choice", true}}, "continue"},
      {"bare string", Json("pause"), "continue"},
      {"empty object", Json::object(), "continue"},
      {"dropped", std::nullopt, "continue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log = EventLog(bus);
    const AgentRun run = make_run(config());
    detail::RunState state(run);
    state.spend_chunk = 5.0;
    state.pause_threshold = 5.0;
    state.totals.output = 2'920'000;  // $7.30
    const detail::TurnEnd end = answering(run, detail::spend_check(state), {c.answer});
    EXPECT_FALSE(end.has_value());
    EXPECT_DOUBLE_EQ(state.pause_threshold, 10.0);  // the next multiple above the spend
    ASSERT_EQ(log.of<event_bus::IterateResolved>().size(), 1u);
    EXPECT_EQ(log.of<event_bus::IterateResolved>()[0].choice, c.choice);
  }
}

TEST_F(SpendTest, NoBudgetNeverAsks) {
  for (double budget : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(budget);
    model = std::make_shared<ScriptedModel>();
    add_tool(ScriptedTool::ok("echo"));
    model->push(costly_call(400'000'000));  // $1000
    model->push_reply(done());
    model->push_reply(done());  // a finish proposed after turn 1 may be sent back for one re-check
    auto cfg = config();
    cfg.settings.spend_budget_usd = budget;
    const RunResult result = run_agent(std::move(cfg));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->summary, "all done");
  }
  EXPECT_TRUE(log.of<event_bus::IterateRequest>().empty());
}

TEST_F(SpendTest, CancellingWhileAskedEndsTheRunAsCancelled) {
  const AgentRun run = make_run(config());
  detail::RunState state(run);
  state.spend_chunk = state.pause_threshold = 5.0;
  state.totals.output = 2'000'000;
  state.transcript = {{Role::System, "s", {}}, {Role::User, "go", {}}};
  auto body = [&]() -> boost::asio::awaitable<detail::TurnEnd> {
    co_return co_await detail::spend_check(state);
  };
  auto cancel = [&]() -> boost::asio::awaitable<void> {
    if (co_await testing::wait_until([&] { return !log.of<event_bus::IterateRequest>().empty(); })) {
      run.services.cancel.cancel();
    }
  };
  boost::asio::io_context io;
  std::optional<detail::TurnEnd> end;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e, detail::TurnEnd value) {
    ASSERT_FALSE(e);
    end = std::move(value);
  });
  boost::asio::co_spawn(io, cancel(), boost::asio::detached);
  io.run();
  ASSERT_TRUE(end.has_value() && end->has_value());
  ASSERT_FALSE((*end)->has_value());
  EXPECT_EQ((*end)->error().kind, AgentError::Kind::Cancelled);
  EXPECT_EQ((*end)->error().transcript.size(), 2u);
  EXPECT_EQ(run.services.pending.size(), 0u);
  EXPECT_TRUE(log.of<event_bus::IterateResolved>().empty());
}

TEST(SpendEstimate, PricesAndCacheFigures) {
  struct Case {
    const char* name;
    ModelClass model_class;
    detail::TokenTotals totals;
    double expected;
  };
  constexpr double p = 0.6 / 1e6;  // class 0 and 1 input price per token
  const Case cases[] = {
      {"class 2 plain", ModelClass::Brisane, {1'000'000, 100'000, 0, 0, 0}, 3.0 + 1.5},
      {"class 3 plain", ModelClass::Quon, {1'000'000, 1'000'000, 0, 0, 0}, 2.0 + 8.0},
      {"class 1 plain", ModelClass::Velto, {1'000'000, 1'000'000, 0, 0, 0}, 0.6 + 2.5},
      {"cache figures", ModelClass::Vant, {10'000, 0, 2'000, 3'000, 1'000},
       2'000 * p * 0.1 + 5'000 * p + 2'000 * p * 1.25 + 1'000 * p * 2.0},
      // One-hour writes are capped at all writes; cached above the input leaves no uncached.
      {"caps", ModelClass::Vant, {1'000, 0, 800, 400, 1'000}, 800 * p * 0.1 + 400 * p * 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(detail::estimate_spend(c.totals, c.model_class), c.expected, 1e-12);
  }
}

TEST(UsageFigures, SharesOfTheInputTokens) {
  model_client::ChatResponse response;
  response.input_tokens = 1000;
  response.output_tokens = 200;
  const TranscriptBreakdown breakdown{3000, 1000, 2000, 3000, 1000};
  const event_bus::Usage usage = detail::usage_figures(response, breakdown, 5000, 8192, 1.25);
  EXPECT_EQ(usage.system_tokens, 300u);
  EXPECT_EQ(usage.tool_def_tokens, 100u);
  EXPECT_EQ(usage.tool_result_tokens, 300u);
  EXPECT_EQ(usage.file_tokens, 100u);
  EXPECT_EQ(usage.message_tokens, 400u);
  EXPECT_EQ(usage.context_tokens, 1200u);
  EXPECT_EQ(usage.total_tokens, 5000u);
  EXPECT_EQ(usage.reserved_tokens, 8192u);
  EXPECT_DOUBLE_EQ(usage.spend_usd, 1.25);

  // Nothing to share by: the output alone is the conversation's.
  const event_bus::Usage empty = detail::usage_figures(response, TranscriptBreakdown{}, 0, 8192, 0.0);
  EXPECT_EQ(empty.system_tokens + empty.tool_def_tokens + empty.tool_result_tokens + empty.file_tokens, 0u);
  EXPECT_EQ(empty.message_tokens, 200u);

  // Byte totals whose product with the tokens passes 64 bits are still shared exactly.
  response.input_tokens = 4'000'000'000u;
  response.output_tokens = 0;
  const std::uint64_t half = std::uint64_t{1} << 40;
  const event_bus::Usage big = detail::usage_figures(response, TranscriptBreakdown{half, 0, 0, 0, half}, 0, 0, 0.0);
  EXPECT_EQ(big.system_tokens, 2'000'000'000u);
  EXPECT_EQ(big.file_tokens, 2'000'000'000u);
  EXPECT_EQ(big.message_tokens, 0u);
}

TEST_F(SpendTest, UsageAfterEveryReply) {
  add_tool(ScriptedTool::ok("echo"));
  model->push(ScriptedModel::reply(call("echo", Json::object()), "mock"));
  model->push(ScriptedModel::reply(done(), "velkor-brisane-1.0"));
  model->push(ScriptedModel::reply(done(), "velkor-brisane-1.0"));  // a possible re-check of the finish
  const AgentRun run = make_run(config());
  ASSERT_TRUE(run_agent(run).has_value());

  const auto usages = log.of<event_bus::Usage>();
  ASSERT_GE(usages.size(), 2u);  // one per reply
  EXPECT_FALSE(usages[0].model.has_value());
  EXPECT_EQ(usages[0].context_window, 128000u);
  EXPECT_EQ(usages[1].model, "velkor-brisane-1.0");
  EXPECT_EQ(usages[1].context_window, 200000u);
  EXPECT_EQ(usages[0].total_tokens, 110u);
  EXPECT_EQ(usages[1].total_tokens, 220u);
  EXPECT_EQ(usages[0].reserved_tokens, 8192u);
  // Priced by the configured class (0), not by the model that answered.
  EXPECT_NEAR(usages[1].spend_usd, 200 * 0.6 / 1e6 + 20 * 2.5 / 1e6, 1e-12);

  // Shared by the transcript the model was sent, before the reply joined it.
  const auto requests = model->requests();
  const TranscriptBreakdown before =
      budget_observation_messages(requests[1].messages, tool_catalogue_text(run).size());
  const auto answered = std::get<model_client::ChatResponse>(ScriptedModel::reply(done()).result);
  const auto expected = detail::usage_figures(answered, before, 0, 0, 0.0);
  EXPECT_EQ(usages[1].system_tokens, expected.system_tokens);
  EXPECT_EQ(usages[1].tool_result_tokens, expected.tool_result_tokens);
  EXPECT_GT(usages[1].tool_def_tokens, 0u);

  // Each `usage` comes right before its reply's closing `thinking`.
  const auto types = log.types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i] == "usage") {
      ASSERT_LT(i + 1, types.size());
      EXPECT_EQ(types[i + 1], "thinking");
    }
  }
}

}  // namespace
}  // namespace morvaine::agent_runtime::test
