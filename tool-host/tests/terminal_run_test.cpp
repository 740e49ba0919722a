// run_terminal with a real /bin/sh.
#include <filesystem>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/terminal_io.hpp"
#include "morvaine/tool_host/command_screening.hpp"
#include "terminal_test_support.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GroupReaper;
using testing::ProgressLog;
using testing::read_text;
using morvaine::testing::TempDir;

class RunTerminalTest : public ::testing::Test {
 protected:
  // Most tests skip the autonomy gate; the gate tests set their own level.
  RunTerminalTest() { policy->level = AutonomyLevel::BypassApprovals; }

  // Each call builds a new tool from the current `policy` pointer, so a test that reassigns
  // `policy` affects only tools built afterwards.
  RunTerminalTool tool(TerminalTimings timings = fast()) {
    return RunTerminalTool(std::make_shared<const fs::path>(dir.path()), policy, manager, timings);
  }
  // Shortened waits keep background and server tests quick; the limits they test are set by the
  // tests themselves.
  static TerminalTimings fast() {
    TerminalTimings t;
    t.pump_grace = 300ms;
    t.background_wait = 2s;
    t.server_wait = 2s;
    t.poll_period = 20ms;
    return t;
  }

  // call is not const, hence the cast; run_until_done drives `io` on this thread until the call
  // ends.
  ToolResult run(const RunTerminalTool& t, Json args) {
    return testing::run_until_done(io, const_cast<RunTerminalTool&>(t).call(std::move(args)));
  }
  // A failed call is recorded and an empty output returned, so a loop over cases goes on to the
  // next case.
  ToolOutput out(Json args, TerminalTimings timings = fast()) {
    auto t = tool(timings);
    auto result = run(t, std::move(args));
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? *result : ToolOutput{};
  }

  boost::asio::io_context io;
  TempDir dir;
  std::shared_ptr<SessionPolicy> policy = std::make_shared<SessionPolicy>();
  std::shared_ptr<TerminalManager> manager = TerminalManager::create();
  // Declared last, the reaper is destroyed first, so leftover process groups are killed before the
  // manager and the temporary directory go.
  GroupReaper reaper;
};

TEST_F(RunTerminalTest, ForegroundStatusLineAndOutput) {
  struct Case {
    std::string_view command;
    std::string_view text;
    bool ok;
  };
  // Cases: stdout comes before stderr, each after a line feed; leading blank lines stay and
  // trailing ones go; a signal death has no code; an invalid byte comes out as the three-byte
  // sequence shown.
  constexpr Case kCases[] = {
      {"true", "exit 0\n", true},
      {"exit 3", "exit 3 — THIS COMMAND FAILED\n", false},
      {"echo a >&2; echo b", "exit 0\nb\na", true},
      {"printf '\\n\\nx\\n\\ny\\n\\n\\n'", "exit 0\n\n\nx\n\ny", true},
      {"kill -9 $$", "terminated by signal — THIS COMMAND FAILED\n", false},
      {"echo é; printf '\\377'", "exit 0\né\n\xEF\xBF\xBD", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    auto o = out({{"command", c.command}});
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_FALSE(o.running);
  }
  // The workspace root is the working directory.
  EXPECT_EQ(out({{"command", "pwd"}}).text, "exit 0\n" + fs::canonical(dir.path()).string());
}

TEST_F(RunTerminalTest, GatesInOrderDenyThenAutonomyThenHooks) {
  const fs::path hook_log = dir.path() / "hook-input";
  HookDef logging_hook;
  logging_hook.command = "cat > '" + hook_log.string() + "'";
  HookDef blocking_hook;
  blocking_hook.command = "echo 'not today' >&2; exit 2";
  blocking_hook.matcher = "blockme";

  struct Case {
    std::string_view name;
    AutonomyLevel level;
    std::vector<std::string> allow, deny;
    bool approve;
    std::string command;
    std::string_view text;  // a prefix of the answer
    bool hook_ran;
  };
  const std::string deny_text = "blocked: command matches the session deny list";
  const std::string level_text = "blocked: command execution is not permitted at this autonomy level";
  // Order shown by the cases: the deny list is checked first, with entries trimmed and blank ones
  // ignored, case-sensitive and stronger than the allow list. At DefaultApprovals an allow entry
  // or an approval is needed, and "echo" does not cover "echo hi; id". BypassApprovals skips that
  // gate. Hooks run last, and one that exits 2 blocks with its stderr as the answer.
  const Case kCases[] = {
      {"deny_before_everything", AutonomyLevel::FullAuto, {"sudo"}, {"  rm -rf  "}, false,
       "sudo rm -rf /tmp/x", deny_text, false},
      {"deny_of_spaces_blocks_nothing", AutonomyLevel::FullAuto, {}, {"   "}, false, "echo ok", "exit 0\nok", true},
      {"deny_is_case_sensitive", AutonomyLevel::FullAuto, {}, {"rm -rf"}, false, "echo RM -RF", "exit 0\nRM -RF", true},
      {"deny_even_when_allowed", AutonomyLevel::DefaultApprovals, {"echo"}, {"secret"}, false, "echo secret",
       deny_text, false},
      {"level0_needs_allow_or_approval", AutonomyLevel::DefaultApprovals, {}, {}, false, "echo hi", level_text, false},
      {"level0_allow_list", AutonomyLevel::DefaultApprovals, {"echo"}, {}, false, "echo hi", "exit 0\nhi", true},
      {"level0_allow_list_safe_form", AutonomyLevel::DefaultApprovals, {"echo"}, {}, false, "echo hi; id",
       level_text, false},
      {"level0_approval", AutonomyLevel::DefaultApprovals, {}, {}, true, "echo hi", "exit 0\nhi", true},
      {"level1_skips_the_gate", AutonomyLevel::BypassApprovals, {}, {}, false, "echo hi", "exit 0\nhi", true},
      {"hook_blocks_last", AutonomyLevel::FullAuto, {}, {}, false, "echo blockme", "not today", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(hook_log);
    auto p = std::make_shared<SessionPolicy>();
    p->level = c.level;
    p->allow = c.allow;
    p->deny = c.deny;
    p->hooks.root = dir.path();
    p->hooks.hooks["beforeShellExecution"] = {logging_hook, blocking_hook};
    // The approval goes to the new policy before it replaces the fixture's, because out() builds
    // its tool from `policy`.
    if (c.approve) p->approvals->approve_command(c.command);
    policy = p;
    auto o = out({{"command", c.command}});
    EXPECT_TRUE(o.text.starts_with(c.text)) << o.text;
    // A call counts as ok exactly when its answer begins with "exit 0".
    EXPECT_EQ(o.ok, c.text.starts_with("exit 0"));
    EXPECT_EQ(fs::exists(hook_log), c.hook_ran);
    if (c.hook_ran) {
      // The logging hook saved its stdin: a JSON object with the command and the event name.
      EXPECT_EQ(read_text(hook_log),
                "{\"command\":\"" + c.command + "\",\"hook_event_name\":\"beforeShellExecution\"}");
    }
  }
}

// At DefaultApprovals a matching approval is used up by the call it lets through; at FullAuto it
// is left in place for later.
TEST_F(RunTerminalTest, ApprovalsAreConsumedOnlyAtLevelZero) {
  policy->level = AutonomyLevel::DefaultApprovals;
  policy->approvals->approve_command("echo once");
  EXPECT_TRUE(out({{"command", "echo once"}}).ok);
  EXPECT_EQ(out({{"command", "echo once"}}).text,
            "blocked: command execution is not permitted at this autonomy level");

  policy->level = AutonomyLevel::FullAuto;
  policy->approvals->approve_command("echo kept");
  EXPECT_TRUE(out({{"command", "echo kept"}}).ok);
  policy->level = AutonomyLevel::DefaultApprovals;
  EXPECT_TRUE(out({{"command", "echo kept"}}).ok);  // the approval was still there
}

TEST_F(RunTerminalTest, ProgressStreamsOutputInOrderAndTicks) {
  auto [sender, receiver] = platform::make_channel<ToolProgress>();
  auto timings = fast();
  timings.tick_period = 20ms;
  auto t = tool(timings);
  // The command waits until the test has seen a tick, so the tick is not left to timing.
  const fs::path flag = dir.path() / "ticked";
  const std::string command = "echo one; echo err >&2; echo two; while [ ! -e '" + flag.string() +
                              "' ]; do sleep 0.02; done; echo three";
  ProgressLog log;
  // The watcher creates the flag on its first tick, which lets the command finish, and ends when
  // recv returns nothing after the channel closes.
  auto watcher = [&]() -> boost::asio::awaitable<void> {
    while (auto item = co_await receiver.recv()) {
      if (std::holds_alternative<ToolProgress::Tick>(item->item) && !fs::exists(flag))
        testing::write_text(flag, "");
      if (auto* o = std::get_if<ToolProgress::Output>(&item->item)) {
        (o->stream == "stdout" ? log.stdout_text : log.stderr_text) += o->chunk;
      } else {
        ++log.ticks;
      }
    }
  };
  boost::asio::co_spawn(io, watcher(), boost::asio::detached);
  auto result = testing::run_until_done(io, t.call_with_progress({{"command", command}}, std::move(sender)));
  ASSERT_TRUE(result);
  // The final text keeps stdout before stderr; the progress chunks keep each stream in its own
  // order.
  EXPECT_EQ(result->text, "exit 0\none\ntwo\nthree\nerr");
  // The call released its sender: the watcher sees the channel close.
  EXPECT_TRUE(testing::drive_until(io, [&] { return receiver.is_closed(); }));
  EXPECT_EQ(log.stdout_text, "one\ntwo\nthree\n");
  EXPECT_EQ(log.stderr_text, "err\n");
  EXPECT_GE(log.ticks, 1);
}

TEST_F(RunTerminalTest, TimeLimitKillsTheWholeGroupAndDropsTheOutput) {
  auto timings = fast();
  timings.foreground_limit = 1s;
  const fs::path pid_file = dir.path() / "grandchild";
  // The shell waits on a background tail; past the 1s limit the answer holds no output at all, and
  // the grandchild must die too.
  auto o = out({{"command", "echo started; tail -f /dev/null & echo $! > '" + pid_file.string() + "'; wait"}}, timings);
  EXPECT_EQ(o.text,
            "command timed out after 1s and was terminated. If this is a long-running server, start it "
            "in the background instead.");
  EXPECT_FALSE(o.ok);
  const long grandchild = std::stol(read_text(pid_file));
  EXPECT_TRUE(morvaine::testing::eventually([&] { return !morvaine::testing::is_running(grandchild); }));
  EXPECT_TRUE(morvaine::testing::no_children_left());
}

TEST_F(RunTerminalTest, AbandonedCallKillsTheWholeGroup) {
  const fs::path pid_file = dir.path() / "grandchild";
  auto t = tool();
  boost::asio::cancellation_signal cancel;
  bool finished = false;
  boost::asio::co_spawn(
      io, t.call({{"command", "tail -f /dev/null & echo $! > '" + pid_file.string() + "'; wait"}}),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, ToolResult) { finished = true; }));
  ASSERT_TRUE(testing::drive_until(io, [&] { return !read_text(pid_file).empty(); }));
  const long grandchild = std::stol(read_text(pid_file));
  // Terminal cancellation still lets the completion handler run, and the whole process group,
  // grandchild included, must be gone afterwards.
  cancel.emit(boost::asio::cancellation_type::terminal);
  ASSERT_TRUE(testing::drive_until(io, [&] { return finished; }));
  EXPECT_TRUE(morvaine::testing::eventually([&] { return !morvaine::testing::is_running(grandchild); }));
  EXPECT_TRUE(morvaine::testing::no_children_left());
}

TEST_F(RunTerminalTest, GrandchildHoldingThePipeDoesNotHoldTheCall) {
  const fs::path pid_file = dir.path() / "grandchild";
  // The background tail inherits the output pipe, yet the call returns once the shell has exited.
  auto o = out({{"command", "tail -f /dev/null & echo $! > '" + pid_file.string() + "'; echo done"}});
  EXPECT_EQ(o.text, "exit 0\ndone");
  const long grandchild = std::stol(read_text(pid_file));
  // The reaper gets the grandchild's pid so the fixture cleans it up.
  reaper.add(grandchild);
  // A command that ended by itself keeps what it deliberately started in the background.
  EXPECT_TRUE(morvaine::testing::is_running(grandchild));
}

TEST_F(RunTerminalTest, EndlessOutputKeepsHeadAndTail) {
  auto timings = fast();
  timings.capture_head_bytes = 1000;
  timings.capture_tail_bytes = 1000;
  auto o = out({{"command", "yes | head -c 3000000; echo END"}}, timings);
  // "y\n" repeated: the head ends in a line feed, the tail ends with "END".
  std::string head;
  for (int i = 0; i < 500; ++i) head += "y\n";
  // The head of 1000 bytes is 500 "y\n" pairs, followed by a line feed and the drop marker.
  ASSERT_TRUE(o.text.starts_with("exit 0\n" + head + "\n[… ")) << o.text.substr(0, 1100);
  // 3,000,004 bytes in all, 1,000 kept at each end.
  EXPECT_NE(o.text.find("\n[… 2998004 bytes of output dropped here …]\n"), std::string::npos)
      << o.text.substr(1000, 200);
  EXPECT_TRUE(o.text.ends_with("y\ny\nEND"));
  // About 1000 bytes from each end plus the status line and marker: under 2200 in all.
  EXPECT_LT(o.text.size(), 2200u);
}

TEST(BoundedCaptureTest, CutsOnCharacterBoundaries) {
  BoundedCapture capture(10, 10);
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "€";  // 3 bytes each
  // 100 euro signs are 300 bytes; the 7-byte piece ends inside the third character.
  capture.append(euros.substr(0, 7));  // pieces cut inside characters
  capture.append(euros.substr(7));
  // Head: 10 bytes cut back to 9 (three whole characters); tail: 10 bytes, the partial
  // first character skipped (9 bytes).
  EXPECT_EQ(capture.text(), "€€€\n[… 282 bytes of output dropped here …]\n€€€");

  BoundedCapture small(10, 10);
  small.append(euros.substr(0, 20));
  // 20 bytes fit in 10 + 10; the two bytes of the cut seventh character come out as the three
  // bytes shown.
  EXPECT_EQ(small.text(), euros.substr(0, 18) + "\xEF\xBF\xBD");  // nothing dropped: decoded whole
}

// Both modes must pass on the variables in kCommandEnvironment, with TERM among them replacing the
// inherited value, and must leave out the two token variables set here.
TEST_F(RunTerminalTest, CommandsGetTheColourEnvironmentButNoSecrets) {
  morvaine::testing::ScopedEnv models("VELKOR_MODELS_TOKEN", "sk-models-secret");
  morvaine::testing::ScopedEnv gateway("MORVAINE_GATEWAY_TOKEN", "gw-secret");
  morvaine::testing::ScopedEnv term("TERM", "dumb");
  for (bool background : {false, true}) {
    SCOPED_TRACE(background);
    auto o = out({{"command", "env"}, {"background", background}});
    EXPECT_EQ(o.text.find("secret"), std::string::npos);
    for (auto [name, value] : kCommandEnvironment) {
      // The line feeds on both sides make the pair match a whole line of `env` output.
      EXPECT_NE(o.text.find("\n" + std::string(name) + "=" + std::string(value) + "\n"), std::string::npos)
          << name;
    }
    EXPECT_EQ(o.text.find("TERM=dumb"), std::string::npos);
  }
}

TEST_F(RunTerminalTest, SleepGuardAndTerminalIds) {
  auto refused = out({{"command", "sleep 61"}});
  EXPECT_FALSE(refused.ok);
  // 61 seconds of plain sleep is refused before anything runs.
  EXPECT_EQ(refused.text, sleep_refusal_text(61));

  // Every call past the gates takes an id, a foreground one too.
  const long before = testing::number_after(next_terminal_id(), "term-");
  EXPECT_TRUE(out({{"command", "true"}}).ok);
  EXPECT_TRUE(out({{"command", "true"}, {"terminal_id", "mine"}}).ok);  // no effect in the foreground
  auto background = out({{"command", "sleep 120"}, {"background", true}});
  EXPECT_TRUE(background.running);
  // Counting from `before`, the two foreground calls take two numbers, so the background call is
  // expected at before + 2; "mine" is never registered.
  const std::string id = "term-" + std::to_string(before + 2);
  EXPECT_NE(background.text.find("(terminal id " + id + ", pid "), std::string::npos) << background.text;
  reaper.add(testing::number_after(background.text, ", pid "));
  EXPECT_EQ(manager->contains(id), TerminalState::running);
  EXPECT_EQ(manager->contains("mine"), TerminalState::unknown);
}

TEST_F(RunTerminalTest, ServersAndOpenersMoveToTheBackground) {
  // Only the shell comment mentions "npm run dev", and that is enough to move the command to the
  // background under the id given.
  auto o = out({{"command", "sh -c 'echo serving; exec sleep 300' # npm run dev"}, {"terminal_id", "srv"}});
  reaper.add(testing::number_after(o.text, ", pid "));
  EXPECT_TRUE(o.running);
  EXPECT_TRUE(o.text.starts_with("Started in the background (terminal id srv, pid ")) << o.text;
  // The answer ends with the output seen while waiting.
  EXPECT_TRUE(o.text.ends_with("\nOutput so far:\nserving")) << o.text;
  EXPECT_EQ(manager->contains("srv"), TerminalState::running);
}

TEST_F(RunTerminalTest, ArgumentErrorsAndStartFailures) {
  auto t = tool();
  EXPECT_EQ(run(t, {{"background", true}}).error().to_string(), "invalid arguments: missing field `command`");
  EXPECT_EQ(run(t, {{"command", 5}}).error().to_string(),
            "invalid arguments: invalid type: integer `5`, expected a string");
  EXPECT_EQ(run(t, {{"command", "x"}, {"background", nullptr}}).error().to_string(),
            "invalid arguments: invalid type: null, expected a boolean");
  // An array of arguments is accepted.
  EXPECT_TRUE(run(t, Json::array({"true"})));

  // A workspace root that does not exist makes the start fail.
  RunTerminalTool nowhere(std::make_shared<const fs::path>(dir.path() / "missing"), policy, manager, fast());
  EXPECT_EQ(run(nowhere, {{"command", "true"}}).error().to_string(),
            "execution error: No such file or directory");
  EXPECT_EQ(run(nowhere, {{"command", "true"}, {"background", true}, {"terminal_id", "bad"}}).error().to_string(),
            "execution error: No such file or directory");
  // A background start that failed registers no terminal.
  EXPECT_EQ(manager->contains("bad"), TerminalState::unknown);
  EXPECT_EQ(t.name(), "run_terminal");
}

}  // namespace
}  // namespace morvaine::tool_host
