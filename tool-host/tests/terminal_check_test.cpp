// check_terminal with real background commands, and the terminal tools as a session's
// registry offers them.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "morvaine/tool_host/host.hpp"
#include "terminal_test_support.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GroupReaper;
using testing::ProgressLog;
using morvaine::testing::TempDir;

class CheckTerminalTest : public ::testing::Test {
 protected:
  static CheckTimings fast() {
    CheckTimings t;
    t.second = 100ms;  // one unit of wait_s
    t.poll_period = 20ms;
    t.tick_period = 20ms;
    t.idle_limit = 5s;
    t.extension = 200ms;
    return t;
  }

  //! Starts a background command under `id` and returns its process group.
  long background(const std::string& id, const std::string& command) {
    auto result = testing::run_until_done(
        io, start_background_command(id, 50ms, command, dir.path(), manager, 20ms));
    EXPECT_TRUE(result);
    long pgid = result ? testing::number_after(result->text, ", pid ") : 0;
    reaper.add(pgid);
    return pgid;
  }

  ToolResult check(Json args, CheckTimings timings = fast()) {
    CheckTerminalTool tool(manager, timings);
    return testing::run_until_done(io, tool.call(std::move(args)));
  }
  ToolOutput checked(Json args, CheckTimings timings = fast()) {
    auto result = check(std::move(args), timings);
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? *result : ToolOutput{};
  }

  boost::asio::io_context io;
  TempDir dir;
  std::shared_ptr<TerminalManager> manager = TerminalManager::create();
  GroupReaper reaper;
};

TEST_F(CheckTerminalTest, ListingAndUnknownIds) {
  for (Json args : {Json::object(), Json{{"id", nullptr}}, Json{{"id", ""}}, Json{{"id", "   "}}}) {
    SCOPED_TRACE(args.dump());
    auto o = checked(args);
    EXPECT_EQ(o.text, "no background commands are running");
    EXPECT_TRUE(o.ok);
  }
  background("term-7", "exec tail -f /dev/null");
  auto unknown = checked({{"id", " term-7"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_TRUE(unknown.text.starts_with("no background command with id  term-7. Known:\nterm-7  [running after "))
      << unknown.text;

  EXPECT_EQ(check({{"wait_s", -1}}).error().to_string(),
            "invalid arguments: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(check({{"id", 5}}).error().to_string(),
            "invalid arguments: invalid type: integer `5`, expected a string");
  EXPECT_EQ(check({{"wait_s", 1.5}}).error().to_string(),
            "invalid arguments: invalid type: floating point `1.5`, expected u64");
}

TEST_F(CheckTerminalTest, WithoutWaitReportsAtOnceWithNewOutputOnly) {
  const fs::path go = dir.path() / "go";
  background("t", "echo first; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; echo second; exit 4");
  auto now = checked({{"id", "t"}, {"wait_s", 0}});
  EXPECT_TRUE(now.running);
  EXPECT_TRUE(now.ok);
  EXPECT_TRUE(now.text.starts_with("echo first; ")) << now.text;
  EXPECT_NE(now.text.find(" — still running after "), std::string::npos) << now.text;
  EXPECT_EQ(now.text.find("(waited"), std::string::npos);

  testing::write_text(go, "");
  auto done = checked({{"id", "t"}, {"wait_s", 600}});
  EXPECT_FALSE(done.running);
  EXPECT_FALSE(done.ok);
  EXPECT_NE(done.text.find(" — exit 4 after "), std::string::npos) << done.text;
  const std::string part = done.text.substr(done.text.find('\n') + 1);
  EXPECT_TRUE(part == "second" || part == "first\nsecond") << done.text;
  // What this call reported is read and announced for good.
  const std::string again = checked({{"id", "t"}}).text;
  EXPECT_TRUE(again.ends_with("s\n")) << again;
  EXPECT_TRUE(manager->take_finished_notices().empty());
}

TEST_F(CheckTerminalTest, SilentCommandIsHandedBackAtTheAskedDeadline) {
  background("quiet", "exec tail -f /dev/null");
  auto o = checked({{"id", "quiet"}, {"wait_s", 3}});
  EXPECT_TRUE(o.running);
  ASSERT_NE(o.text.find("s), and it has printed nothing"), std::string::npos) << o.text;
  // One unit is 100 ms here and each extension 200 ms: a silent command is not kept
  // past what was asked for (the actual time is reported, not the asked one).
  const long waited = testing::number_after(o.text, " (waited ");
  EXPECT_GE(waited, 3);
  EXPECT_LT(waited, 50);
  EXPECT_TRUE(o.text.ends_with(
      "await it again with check_terminal {\"id\":\"quiet\",\"wait_s\":1800} (free — a command that keeps "
      "producing output is awaited for as long as it keeps talking). If it is wedged, stop it and take another "
      "route. Either way you are told automatically when it finishes. Do not use sleep."));
}

TEST_F(CheckTerminalTest, TalkingCommandIsAwaitedPastTheDeadlineAndStreamed) {
  background("chatty", "i=0; while [ $i -lt 30 ]; do echo line$i; sleep 0.05; i=$((i+1)); done");
  auto [sender, receiver] = platform::make_channel<ToolProgress>();
  // Each line extends the wait; the extension is generous so that a loaded machine's
  // slow `sleep` between two lines does not end the wait early.
  CheckTimings timings = fast();
  timings.extension = 3s;
  CheckTerminalTool tool(manager, timings);
  auto result = testing::run_until_done(io, tool.call_with_progress({{"id", "chatty"}, {"wait_s", 1}}, sender));
  ASSERT_TRUE(result);
  // Printing for about 1.5 s, the command outlives the 100 ms asked for; every line
  // after what the background start already showed arrives, in order.
  EXPECT_TRUE(result->ok);
  EXPECT_FALSE(result->running);
  EXPECT_TRUE(result->text.ends_with("line27\nline28\nline29")) << result->text;
  ProgressLog log;
  log.drain(receiver);
  EXPECT_EQ(log.stdout_text, result->text.substr(result->text.find('\n') + 1) + "\n");
  EXPECT_GE(log.ticks, 1);
}

TEST_F(CheckTerminalTest, DroppedOutputIsMarked) {
  // The pause keeps the output out of what the start itself reports, however fast the
  // machine, so that all of it is left for the check.
  background("big", "sleep 0.3; head -c 400000 /dev/zero | tr '\\0' x; echo; echo tail-end");
  auto o = checked({{"id", "big"}, {"wait_s", 600}});
  EXPECT_TRUE(o.text.find("\n[earlier output dropped — buffer limit]\n") != std::string::npos) << o.text.substr(0, 200);
  EXPECT_TRUE(o.text.ends_with("xxx\ntail-end"));
  EXPECT_LT(o.text.size(), kTerminalOutputCap + 300);
}

//! The scenario of a development server: moved to the background, listed, read, and its
//! end announced once after it is stopped.
TEST(TerminalToolsInARegistry, PythonHttpServerRunsInTheBackground) {
  if (std::system("python3 -c 'import http.server' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  TempDir dir;
  morvaine::testing::ScopedEnv state("MORVAINE_STATE_DIR", (dir.path() / "state").c_str());
  morvaine::testing::ScopedEnv unbuffered("PYTHONUNBUFFERED", "1");
  auto policy = std::make_shared<SessionPolicy>();
  policy->level = AutonomyLevel::FullAuto;
  boost::asio::io_context io;
  GroupReaper reaper;
  ToolRegistry host = ToolRegistry::create({dir.path()}, policy, testing::blocking_pool());
  auto execute = [&](std::string tool, Json args) {
    auto result = testing::run_until_done(io, host.execute(std::move(tool), std::move(args)));
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? *result : ToolOutput{};
  };

  auto started = execute("run_terminal", {{"command", "python3 -m http.server 0 --bind 127.0.0.1"}});
  const long pid = testing::number_after(started.text, ", pid ");
  reaper.add(pid);
  ASSERT_TRUE(started.running) << started.text;
  const std::string id = "term-" + std::to_string(testing::number_after(started.text, "terminal id term-"));

  EXPECT_NE(execute("check_terminal", Json::object()).text.find(id + "  [running after "), std::string::npos);
  std::string output = started.text;
  ASSERT_TRUE(testing::drive_until(io, [&] {
    output += execute("check_terminal", {{"id", id}}).text;
    return output.find("Serving HTTP on 127.0.0.1 port ") != std::string::npos;
  })) << output;

  ::kill(-static_cast<pid_t>(pid), SIGTERM);
  ASSERT_TRUE(testing::drive_until(io, [&] { return host.terminals->contains(id) == TerminalState::exited; }));
  // The end is announced once, after the next call of another tool.
  auto next = execute("memory", {{"command", "view"}});
  EXPECT_NE(next.text.find(std::string(kFinishedCommandsHeading) + "Background command " + id +
                           " finished (exit unknown) after "),
            std::string::npos)
      << next.text;
  EXPECT_EQ(execute("memory", {{"command", "view"}}).text, "/memories/ is empty");
  EXPECT_TRUE(host.terminals->running().empty());
}

}  // namespace
}  // namespace morvaine::tool_host
