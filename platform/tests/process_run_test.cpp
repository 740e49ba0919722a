// run_process: input, output and the time limit together, with real children.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "morvaine/platform/process.hpp"
#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/run_sync.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvaine::platform;
using namespace std::chrono_literals;

namespace {

using morvaine::testing::eventually;
using morvaine::testing::is_running;
using morvaine::testing::run_sync;

// Each test gets its own io_context and scratch folder; run drives run_process on that context
// until its result is ready and returns it.
class RunProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep folders apart between test programs running
    // at once and between the tests of one program.
    dir_ = fs::temp_directory_path() /
           ("morvaine-run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // waitpid(-1, ..., WNOHANG) fails with ECHILD only once this process has no child left,
    // running or unreaped; eventually retries, so a test that leaves a child behind fails here.
    EXPECT_TRUE(
        eventually([] { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }));
    fs::remove_all(dir_);
  }

  ProcessOutput run(SpawnOptions options, std::string input, RunLimits limits) {
    return run_sync(io_, run_process(std::move(options), std::move(input), limits));
  }

  static SpawnOptions shell(const char* command) {
    SpawnOptions options = SpawnOptions::shell(command);
    // Every test writes to the child's standard input, so it is set to a pipe.
    options.stdin_mode = Stdio::pipe;
    return options;
  }

  asio::io_context io_;
  fs::path dir_;
};

TEST_F(RunProcessTest, LargeInputAndBothLargeOutputsDoNotDeadlock) {
  // The child echoes 4 MiB while it writes 3 MB to stderr: any order of whole writes and
  // whole reads would stall on a full pipe.
  std::string input(4 << 20, 'i');
  // Stamping a letter every 4096 bytes lets the comparison catch lost or repeated blocks, not just
  // a wrong length: at i = 4096, 4096 % 26 = 14, so that byte is 'o'.
  for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);
  // head writes to stderr in the background while cat echoes stdin, and wait reaps head before the
  // shell exits.
  const auto out =
      run(shell("head -c 3000000 /dev/zero >&2 & cat; wait"), input, RunLimits{60s});
  EXPECT_FALSE(out.error) << out.error.message();
  EXPECT_FALSE(out.timed_out);
  ASSERT_TRUE(out.status);
  EXPECT_TRUE(out.status->success());
  EXPECT_EQ(out.stdout_text, input);
  EXPECT_EQ(out.stderr_text.size(), 3000000U);
}

TEST_F(RunProcessTest, OutputBeyondTheCapIsReadAndDropped) {
  RunLimits limits{60s};
  limits.output_cap = 1000;
  // At 300000 bytes each stream goes far past the cap of 1000, and the exit code 4 can only arrive
  // if the runner keeps draining both pipes past the cap.
  const auto out = run(shell("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 4"),
                       "", limits);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.status->code(), 4);
  EXPECT_EQ(out.stdout_text.size(), 1000U);
  EXPECT_EQ(out.stderr_text.size(), 1000U);
  EXPECT_TRUE(out.stdout_truncated);
  EXPECT_TRUE(out.stderr_truncated);
}

TEST_F(RunProcessTest, ChildThatExitsWithoutReadingItsInputIsFine) {
  // One MiB of input is more than this child ever reads, since it exits at once; the run must
  // still report success rather than an error from the unread input.
  const auto out = run(shell("echo done; exit 0"), std::string(1 << 20, 'x'), RunLimits{60s});
  EXPECT_FALSE(out.error) << out.error.message();
  ASSERT_TRUE(out.status);
  EXPECT_TRUE(out.status->success());
  EXPECT_EQ(out.stdout_text, "done\n");
}

TEST_F(RunProcessTest, TimeLimitKillsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* command;
    std::size_t input_size;
  };
  // A grandchild that keeps the output open after the shell has left, and a child that
  // neither reads its large input nor exits.
  const Case cases[] = {{"grandchild holds output", "sleep 300 & echo $! >pid; cat", 10},
                        {"never reads input", "echo $$ >pid; exec sleep 300", 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pid file left by the previous case would let the read below succeed with a stale pid.
    fs::remove(dir_ / "pid");
    SpawnOptions options = shell(c.command);
    options.working_dir = dir_;
    // Both commands would run for 300 seconds, so only the 1500 ms limit can end them.
    const auto out = run(options, std::string(c.input_size, 'x'), RunLimits{1500ms});
    EXPECT_TRUE(out.timed_out);
    EXPECT_FALSE(out.status);
    std::ifstream pid_file(dir_ / "pid");
    int pid = 0;
    ASSERT_TRUE(pid_file >> pid);
    // The recorded process is the background sleep in the first case and the shell turned into
    // sleep by exec in the second; its death shows the kill reached it.
    EXPECT_TRUE(eventually([&] { return !is_running(pid); }));
  }
}

TEST_F(RunProcessTest, ProgramThatCannotStartIsAnError) {
  SpawnOptions options;
  // The path is the program itself, with no shell in between, so the failure to start surfaces as
  // ENOENT in out.error.
  options.program = "/nonexistent/hook";
  const auto out = run(options, "", RunLimits{60s});
  EXPECT_EQ(out.error, boost::system::errc::no_such_file_or_directory);
  EXPECT_FALSE(out.status);
  EXPECT_FALSE(out.timed_out);
}

}  // namespace
