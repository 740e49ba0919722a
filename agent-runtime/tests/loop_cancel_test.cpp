// Cancelling a session ends the work in progress at once, whatever the run waits on: a
// foreground command (its process group is ended), a `check_terminal` wait, a model
// request that never gets an answer, a back-off, a compaction call, or a reply that
// finishes. No row makes a further model request, and every row ends cancelled.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "loop_fixture.hpp"

#include "morvaine/model_client/openai.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "morvaine/testing/processes.hpp"
#include "morvaine/tool_host/policy.hpp"
#include "morvaine/tool_host/terminal_manager.hpp"
#include "morvaine/tool_host/terminal_tools.hpp"
#include "morvaine/testing/files.hpp"

namespace morvaine::agent_runtime::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a row may take from the cancel to the run's end: generous for a loaded
// machine, while the work itself would go on for `kWorkLength`, so a cancel that does not
// reach it fails the row instead of passing late.
constexpr auto kCancelBound = 10s;
constexpr auto kWorkLength = 60s;

using morvaine::testing::read_file;

struct Arranged {
  //! Holds once the work the row cancels is under way.
  std::function<bool()> in_progress;
  //! The row's own checks once the run has ended.
  std::function<void()> verify = [] {};
};

struct CancelTest;

struct CancelRow {
  std::string name;
  //! The model is the scripted server (a real HTTP client) rather than `ScriptedModel`.
  bool served = false;
  std::function<Arranged(CancelTest&, AgentRun&)> arrange;
};

boost::asio::awaitable<void> cancel_when(CancelFlag flag, std::function<bool()> ready, Clock::time_point& at) {
  const bool seen = co_await testing::wait_until(std::move(ready), kWorkLength);
  EXPECT_TRUE(seen) << "the work never got under way";
  at = Clock::now();
  flag.cancel();
}

boost::asio::awaitable<RunResult> run_cancelling(const AgentRun& run, std::function<bool()> in_progress,
                                                 Clock::time_point& cancelled_at) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto canceller = platform::spawn(executor, cancel_when(run.services.cancel, std::move(in_progress), cancelled_at));
  RunResult result = co_await run.run();
  co_await canceller.join();
  co_return result;
}

struct CancelTest : LoopTest, ::testing::WithParamInterface<CancelRow> {
  fs::path root = fs::temp_directory_path() / ("loop-cancel-" + platform::to_string(platform::new_uuid_v4()));
  std::shared_ptr<tool_host::TerminalManager> terminals = tool_host::TerminalManager::create();
  testing::ScriptedHttpServer server;

  CancelTest() {
    fs::create_directories(root);
    auto policy = std::make_shared<tool_host::SessionPolicy>();
    policy->level = tool_host::AutonomyLevel::FullAuto;
    tools.policy = policy;
    tools.root = std::make_shared<const fs::path>(root);
    tools.terminals = terminals;
    tool_host::TerminalTimings timings;
    timings.foreground_limit = kWorkLength;
    timings.cancel_grace = 200ms;
    tools.register_tool(std::make_shared<tool_host::RunTerminalTool>(tools.root, tools.policy, terminals, timings));
    tool_host::CheckTimings check;
    check.tick_period = 10ms;
    check.poll_period = 10ms;
    tools.register_tool(std::make_shared<tool_host::CheckTerminalTool>(terminals, check));
    server.on_request([](const testing::ReceivedRequest&) { return testing::ScriptedReply::silence(); });
  }
  ~CancelTest() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // The real OpenAI-compatible client against the server, which never answers.
  void use_server(AgentRun& run) {
    auto http = platform::HttpClient::create();
    ASSERT_TRUE(http);
    auto client = std::make_shared<model_client::OpenAiClient>(server.url("/v1"), "", *http);
    client->stall_limit = kWorkLength;
    run.services.model = client;
  }

  std::size_t model_requests(bool served) const { return served ? server.requests().size() : model->calls(); }
};

const CancelRow kRows[] = {
    {"ForegroundCommand", false,
     [](CancelTest& t, AgentRun&) {
       // The command ignores SIGTERM: only the kill after the grace ends it.
       t.model->push_reply(LoopTest::call(
           "run_terminal", {{"command", "trap '' TERM; echo $$ > pid; while :; do sleep 1; done"}}));
       const fs::path pid_file = t.root / "pid";
       return Arranged{[pid_file] { return read_file(pid_file).ends_with('\n'); },
                       [pid_file] {
                         const int group = std::stoi(read_file(pid_file));
                         EXPECT_TRUE(testing::eventually([group] { return !testing::process_exists(-group); },
                                                         kCancelBound))
                             << "the command's process group outlived the cancel";
                       }};
     }},
    {"CheckTerminalWait", false,
     [](CancelTest& t, AgentRun&) {
       (void)t.terminals->register_terminal("t1", "make soak", 0);
       t.model->push_reply(LoopTest::call("check_terminal", {{"id", "t1"}, {"wait_s", 600}}));
       // A keep-alive tick of the wait reaches the bus as a `terminal` event.
       return Arranged{[&t] { return !t.log.of<event_bus::Terminal>().empty(); }};
     }},
    {"ModelRequestWithoutHeaders", true,
     [](CancelTest& t, AgentRun& run) {
       t.use_server(run);
       return Arranged{[&t] { return !t.server.requests().empty(); },
                       [&t] { EXPECT_TRUE(t.server.wait_for_disconnects(1, kCancelBound)) << "the request goes on"; }};
     }},
    {"TransientBackoff", false,
     [](CancelTest& t, AgentRun& run) {
       t.model->push(ScriptedModel::status(503));
       run.services.timing.sleep = [](std::chrono::milliseconds) { return LoopTiming::real().sleep(kWorkLength); };
       return Arranged{[&t] { return t.log.of<event_bus::Status>().size() >= 2; }};  // "Thinking", then the retry
     }},
    {"Compaction", true,
     [](CancelTest& t, AgentRun& run) {
       // The first turn already holds more than the smallest window keeps.
       run.config.goal = std::string(30'000, 'x');
       run.config.settings.context_window = 1000;
       t.use_server(run);
       return Arranged{[&t] { return !t.server.requests().empty(); },
                       [&t] { EXPECT_TRUE(t.server.wait_for_disconnects(1, kCancelBound)) << "the request goes on"; }};
     }},
    {"DoneReply", false,
     [](CancelTest& t, AgentRun& run) {
       // The cancel comes while the model answers; the answer finishes the task.
       auto step = ScriptedModel::reply(LoopTest::done());
       step.before = [flag = run.services.cancel]() -> boost::asio::awaitable<void> {
         flag.cancel();
         co_return;
       };
       t.model->push(std::move(step));
       return Arranged{[flag = run.services.cancel] { return flag.is_cancelled(); }};
     }},
};

TEST_P(CancelTest, EndsTheWorkInProgressAtOnce) {
  const CancelRow& row = GetParam();
  AgentRun run = make_run(config());
  const Arranged arranged = row.arrange(*this, run);

  Clock::time_point cancelled_at{};
  const RunResult result = testing::run_sync(run_cancelling(run, arranged.in_progress, cancelled_at));
  const auto after_cancel = Clock::now() - cancelled_at;

  ASSERT_FALSE(result) << "the run finished: " << result->summary;
  EXPECT_EQ(result.error().kind, AgentError::Kind::Cancelled);
  EXPECT_LT(after_cancel, kCancelBound);
  EXPECT_EQ(model_requests(row.served), 1u) << "a model request after the cancel";
  EXPECT_EQ(log.of<event_bus::ExploreStart>().size(), log.of<event_bus::ExploreEnd>().size());
  arranged.verify();
}

INSTANTIATE_TEST_SUITE_P(Rows, CancelTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<CancelRow>& info) { return info.param.name; });

}  // namespace
}  // namespace morvaine::agent_runtime::test
