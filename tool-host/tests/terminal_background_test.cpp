// Background commands with a real /bin/sh: start_background_command, the reader task and
// what the TerminalManager records.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/terminal_io.hpp"
#include "terminal_test_support.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GroupReaper;
using morvaine::testing::TempDir;
using morvaine::testing::eventually;
using morvaine::testing::is_running;

class BackgroundTest : public ::testing::Test {
 protected:
  ToolResult start(std::string id, std::string command, std::chrono::milliseconds wait = 2s) {
    return testing::run_until_done(
        io, start_background_command(std::move(id), wait, std::move(command), dir.path(), manager, 20ms));
  }
  ToolOutput started(std::string id, std::string command, std::chrono::milliseconds wait = 2s) {
    auto result = start(std::move(id), std::move(command), wait);
    EXPECT_TRUE(result) << result.error().to_string();
    if (!result) return {};
    if (result->running) reaper.add(testing::number_after(result->text, ", pid "));
    return *result;
  }
  bool ended(const std::string& id) {
    return testing::drive_until(io, [&] { return manager->contains(id) == TerminalState::exited; });
  }

  boost::asio::io_context io;
  TempDir dir;
  std::shared_ptr<TerminalManager> manager = TerminalManager::create();
  GroupReaper reaper;
};

TEST_F(BackgroundTest, QuickExitIsReportedAtOnceAndCountsAsRead) {
  auto o = started("t1", "printf 'hello\\n\\n'");
  EXPECT_EQ(o.text, "exit 0 after 0s\nhello");
  EXPECT_TRUE(o.ok);
  EXPECT_FALSE(o.running);
  EXPECT_TRUE(manager->take_finished_notices().empty());
  EXPECT_EQ(manager->snapshot("t1")->new_output, "");

  auto failed = started("t2", "exit 2");
  EXPECT_EQ(failed.text, "exit 2 after 0s\n");
  EXPECT_FALSE(failed.ok);
}

// Stopping the manager ends the commands it still reads, with everything they started
// in their group, and records their end; a command that ended by itself keeps its record.
TEST_F(BackgroundTest, StopEndsTheCommandsStillReadAndTheirGroups) {
  started("quick", "echo done");
  EXPECT_TRUE(testing::drive_until(io, [&] { return manager->running_readers() == 0; }));
  auto slow = started("slow", "sleep 300 & echo child $!; sleep 300", 300ms);
  ASSERT_TRUE(slow.running);
  const long shell = testing::number_after(slow.text, ", pid ");
  const long child = testing::number_after(slow.text, "child ");
  ASSERT_GT(child, 0) << slow.text;
  EXPECT_EQ(manager->running_readers(), 1u);

  testing::run_until_done(io, [](std::shared_ptr<TerminalManager> m) -> boost::asio::awaitable<bool> {
    co_await m->stop();
    co_return true;
  }(manager));
  EXPECT_EQ(manager->running_readers(), 0u);
  EXPECT_TRUE(eventually([&] { return !is_running(shell) && !is_running(child); })) << shell << " " << child;
  EXPECT_EQ(manager->contains("slow"), TerminalState::exited);
  auto notices = manager->take_finished_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("Background command slow finished (exit unknown) after ")) << notices[0];
  EXPECT_EQ(manager->snapshot("quick")->exit_code, 0);

  // A command started once the manager stopped does not outlive its reader. Its record
  // sorts first, so the first pid listed is its own.
  started("late", "exec sleep 300", 300ms);
  ASSERT_TRUE(ended("late"));
  const long late = testing::number_after(manager->list_text(), "pid ");
  EXPECT_EQ(manager->running_readers(), 0u);
  EXPECT_TRUE(eventually([&] { return !is_running(late); })) << late;
}

// A reader that ends without the manager's stop (its executor shut down) gives its
// command up: the command runs on and its record still says running.
TEST_F(BackgroundTest, ReaderEndedWithoutStopLeavesTheCommandRunning) {
  long pid = 0;
  {
    boost::asio::io_context own;
    auto result = testing::run_until_done(
        own, start_background_command("kept", 200ms, "exec tail -f /dev/null", dir.path(), manager, 20ms));
    ASSERT_TRUE(result && result->running);
    pid = testing::number_after(result->text, ", pid ");
    reaper.add(pid);
    EXPECT_EQ(manager->running_readers(), 1u);
  }
  EXPECT_EQ(manager->running_readers(), 0u);
  EXPECT_TRUE(is_running(pid));
  EXPECT_EQ(manager->contains("kept"), TerminalState::running);
}

TEST_F(BackgroundTest, StillRunningAnswerWithAndWithoutOutput) {
  auto silent = started("quiet", "exec tail -f /dev/null", 200ms);
  const long pid = testing::number_after(silent.text, ", pid ");
  EXPECT_TRUE(silent.running);
  EXPECT_TRUE(silent.ok);
  EXPECT_EQ(silent.text,
            "Started in the background (terminal id quiet, pid " + std::to_string(pid) +
                "). It is still running and is NOT blocking you.\nDo not poll it with sleep — either get on "
                "with other work, or wait for it in one call:\n  "
                "{\"action\":\"tool\",\"tool\":\"check_terminal\",\"args\":{\"id\":\"quiet\",\"wait_s\":1800}}\n"
                "That returns the moment it exits and costs nothing while it waits.");

  auto talking = started("talk", "printf 'ready\\n\\n'; exec tail -f /dev/null");
  EXPECT_TRUE(talking.text.ends_with("costs nothing while it waits.\nOutput so far:\nready")) << talking.text;
  EXPECT_EQ(manager->snapshot("talk")->new_output, "");  // shown once, never again
}

TEST_F(BackgroundTest, StandardErrorOfEveryCommandIsCaptured) {
  // A list, a pipeline and a trailing comment: the shell's own standard error is the
  // pipe, so nothing depends on where a redirection would land in the text.
  auto o = started("e", "echo one >&2 && echo two >&2 | cat; echo three >&2 # comment");
  EXPECT_EQ(o.text, "exit 0 after 0s\none\ntwo\nthree");
}

TEST_F(BackgroundTest, OutputIsDecodedAcrossReadsAndLineEndsFolded) {
  // 3,000 three-byte characters cross several 4,096-byte reads inside a character.
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += "€";
  auto o = started("utf8", "i=0; while [ $i -lt 3000 ]; do printf '€'; i=$((i+1)); done; printf 'a\\r\\nb\\rc\\r\\n'");
  EXPECT_EQ(o.text, "exit 0 after 0s\n" + expected + "a\nb\rc");
}

TEST(TerminalTextDecoderTest, SplitCharactersAndSplitCrLf) {
  TerminalTextDecoder decoder;
  EXPECT_EQ(decoder.feed("a\xE2\x82"), "a");
  EXPECT_EQ(decoder.feed("\xAC\r"), "€");  // the CR waits for what follows it
  EXPECT_EQ(decoder.feed("\nb\r"), "\nb");
  std::string rest = decoder.feed("c\xFF");
  rest += decoder.feed("\xE2");
  rest += decoder.finish();
  EXPECT_EQ(rest, "\rc\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(normalize_newlines("a\r\r\nb\r\n\r"), "a\r\nb\n\r");
}

TEST_F(BackgroundTest, ReusedIdIsNotFedByTheEarlierCommand) {
  const fs::path go = dir.path() / "go";
  auto first = started("same", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; echo late-old", 100ms);
  const long old_pid = testing::number_after(first.text, ", pid ");
  ASSERT_TRUE(first.running);
  auto second = started("same", "echo new; exec tail -f /dev/null", 100ms);
  ASSERT_TRUE(second.running);

  testing::write_text(go, "");
  // The earlier command's reader is done once its shell is reaped.
  ASSERT_TRUE(testing::drive_until(io, [&] { return !testing::process_exists(old_pid); }));
  EXPECT_EQ(manager->contains("same"), TerminalState::running);
  auto snap = manager->snapshot("same");
  EXPECT_EQ(snap->new_output, second.text.ends_with("new") ? "" : "new\n");
  EXPECT_EQ(manager->list_text().find("late-old"), std::string::npos);
  EXPECT_TRUE(manager->take_finished_notices().empty());
}

TEST_F(BackgroundTest, DescendantHoldingThePipeKeepsTheRecordRunning) {
  auto o = started("d", "tail -f /dev/null & echo spawned", 300ms);
  const long pgid = testing::number_after(o.text, ", pid ");
  ASSERT_TRUE(o.running);
  // The shell has exited, but its descendant still holds the output pipe.
  ASSERT_TRUE(morvaine::testing::eventually([&] { return !morvaine::testing::is_running(pgid); }));
  EXPECT_EQ(manager->contains("d"), TerminalState::running);
  ::kill(-static_cast<pid_t>(pgid), SIGTERM);
  ASSERT_TRUE(ended("d"));
  auto notices = manager->take_finished_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("Background command d finished (exit 0) after ")) << notices[0];
}

TEST_F(BackgroundTest, StartFailureLeavesNoRecord) {
  auto result = testing::run_until_done(
      io, start_background_command("x", 100ms, "true", dir.path() / "missing", manager, 20ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "execution error: No such file or directory");
  EXPECT_EQ(manager->list_text(), "no background commands are running");
}

}  // namespace
}  // namespace morvaine::tool_host
