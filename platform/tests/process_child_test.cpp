// Child processes driven through real /bin/sh and coreutils.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
using morvaine::testing::no_children_left;
using morvaine::testing::run_sync;

// Returns the whole file as text, or an empty string while the file does not exist yet, so the
// polling checks below can wait on a pid file that a child has not written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own scratch folder, named by process id and test name, for the pid and
    // marker files its shells write.
    dir_ = fs::temp_directory_path() /
           ("morvaine-process-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Checks that no child outlived the test before the scratch folder is removed.
    EXPECT_TRUE(no_children_left());
    fs::remove_all(dir_);
  }

  // Spawns on the fixture's io_context executor and records the spawn error's message as a test
  // failure when spawning fails.
  ChildProcess spawn(SpawnOptions options) {
    auto child = ChildProcess::spawn(io_.get_executor(), options);
    EXPECT_TRUE(child.has_value()) << child.error().message();
    return std::move(*child);
  }

  // Keeps calling read_some on the same string until it returns 0, which is taken here as end of
  // stream.
  asio::awaitable<std::string> read_all(PipeReader& reader) {
    std::string out;
    while (co_await reader.read_some(out) > 0) {
    }
    co_return out;
  }

  asio::io_context io_;
  fs::path dir_;
};

TEST_F(ChildProcessTest, ReportsExitCodesAndSignals) {
  struct Case {
    const char* command;
    ExitStatus expected;
  };
  // 255 is the top of the exit-code range; the kill cases make the shell signal itself through $$,
  // so the status must report the signal and not an exit code.
  const Case cases[] = {
      {"exit 0", ExitStatus::exited(0)},
      {"exit 3", ExitStatus::exited(3)},
      {"exit 255", ExitStatus::exited(255)},
      {"kill -TERM $$", ExitStatus::signaled(SIGTERM)},
      {"kill -KILL $$", ExitStatus::signaled(SIGKILL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ChildProcess child = spawn(SpawnOptions::shell(c.command));
    const ExitStatus status = run_sync(io_, child.wait());
    EXPECT_EQ(status, c.expected);
    // After wait has reaped the child, try_wait must still give the same status.
    EXPECT_EQ(child.try_wait(), c.expected);
  }
}

TEST_F(ChildProcessTest, StreamsLinesAndFramedMessagesBothWays) {
  SpawnOptions options;
  // cat copies stdin to stdout, so every line written comes back and is read in the same order.
  options.program = "cat";  // found along PATH
  options.stdin_mode = Stdio::pipe;
  ChildProcess child = spawn(options);
  auto talk = [&]() -> asio::awaitable<std::string> {
    std::string seen;
    EXPECT_FALSE(co_await child.stdin_pipe().write_all("first line\nsecond\n"));
    seen += *co_await child.stdout_pipe().read_line(1024) + "|";
    seen += *co_await child.stdout_pipe().read_line(1024) + "|";
    // A language server's framing: header lines, a blank line, then exactly N bytes.
    EXPECT_FALSE(co_await child.stdin_pipe().write_all("Content-Length: 7\r\n\r\n{\"a\":1}tail"));
    // read_line drops only the newline, so the carriage returns stay: the header comes back as
    // "Content-Length: 7\r" and the blank line as "\r".
    seen += *co_await child.stdout_pipe().read_line(1024) + "|";
    seen += *co_await child.stdout_pipe().read_line(1024) + "|";
    // read_exact takes exactly the seven body bytes and leaves "tail" for the next read.
    seen += *co_await child.stdout_pipe().read_exact(7) + "|";
    // Closing stdin ends cat's input, so cat exits and its stdout reaches end of stream.
    child.stdin_pipe().close();
    // The last line has no newline; then the stream ends.
    seen += *co_await child.stdout_pipe().read_line(1024) + "|";
    // At end of stream read_line gives nullopt rather than an empty line.
    EXPECT_EQ(co_await child.stdout_pipe().read_line(1024), std::nullopt);
    const auto status = co_await child.wait();
    EXPECT_TRUE(status.success());
    co_return seen;
  };
  EXPECT_EQ(run_sync(io_, talk()), "first line|second|Content-Length: 7\r|\r|{\"a\":1}|tail|");
}

TEST_F(ChildProcessTest, OverlongLineIsAnError) {
  ChildProcess child = spawn(SpawnOptions::shell("printf 'abcdefghij\\n'"));
  auto read = [&]() -> asio::awaitable<void> {
    // A ten-character line against a limit of 4 must throw system_error rather than hand back a
    // cut-off line.
    EXPECT_THROW(co_await child.stdout_pipe().read_line(4), boost::system::system_error);
  };
  run_sync(io_, read());
}

TEST_F(ChildProcessTest, StartsInItsOwnProcessGroup) {
  SpawnOptions options;
  options.program = "/bin/cat";
  options.stdin_mode = Stdio::pipe;
  ChildProcess child = spawn(options);
  std::ifstream stat("/proc/" + std::to_string(child.pid()) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name in /proc/<pid>/stat sits in parentheses and may hold spaces, so parsing
  // starts two characters after the last ')', where state, ppid and pgrp follow in that order.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state;
  int ppid = 0, pgrp = 0;
  fields >> state >> ppid >> pgrp;
  // A group id equal to the child's pid means the child leads a group of its own.
  EXPECT_EQ(pgrp, child.pid());
  EXPECT_EQ(ppid, ::getpid());
  // cat exits only once its stdin is closed, which lets wait finish.
  child.stdin_pipe().close();
  EXPECT_TRUE(run_sync(io_, child.wait()).success());
}

// Grandchildren go with their owner: one in the group, and one that moved to a session
// (and group) of its own while its shell still runs.
TEST_F(ChildProcessTest, DestroyingHandleKillsGrandchildren) {
  const fs::path pid_file = dir_ / "pid";
  // The grandchild writes its pid once it has moved.
  for (const char* start : {"", "setsid "}) {
    SCOPED_TRACE(start);
    fs::remove(pid_file);
    int leader = -1;
    {
      // The inner sh writes its own pid and then execs sleep, so the pid in the file is the
      // sleeping grandchild.
      SpawnOptions options = SpawnOptions::shell(std::string(start) + "sh -c 'echo $$ >pid; exec sleep 300' & cat");
      options.working_dir = dir_;
      options.stdin_mode = Stdio::pipe;
      ChildProcess child = spawn(options);
      leader = child.pid();
      // The trailing newline shows the pid has been written in full before it is parsed.
      ASSERT_TRUE(eventually([&] { return read_file(pid_file).ends_with("\n"); }));
    }
    // The handle left scope at the closing brace above; everything it owned must go with it.
    const int grandchild = std::stoi(read_file(pid_file));
    EXPECT_TRUE(eventually([&] { return !is_running(grandchild); }));
    // The leader is checked without polling, so it must already be gone once the handle's
    // destructor has returned.
    EXPECT_FALSE(is_running(leader));
  }
}

TEST_F(ChildProcessTest, TerminateWithinAsksFirstAndKillsWhatIsLeftAfterTheGrace) {
  struct Case {
    std::string_view name;
    std::string command;
    bool sees_term;  // the group's handler ran: SIGTERM came first
  };
  // First case: the trap writes "term" to seen and exits on SIGTERM. Second: the shell and its
  // background sleep both ignore SIGTERM. Third: the member runs in a session of its own and
  // ignores SIGTERM. Only the first can stop before the grace runs out.
  const Case cases[] = {
      {"a group that stops on SIGTERM", "trap 'echo term > seen; exit 0' TERM; echo $$ > pid; while :; do sleep 0.05; done",
       true},
      {"a group that ignores SIGTERM", "trap '' TERM; sleep 300 & echo $! > pid; wait", false},
      {"a grandchild in a session of its own that ignores SIGTERM",
       "setsid sh -c 'trap \"\" TERM; echo $$ > pid; while :; do sleep 0.05; done' & wait", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pid or seen file left by the previous case would satisfy the wait and the check at once.
    fs::remove(dir_ / "pid");
    fs::remove(dir_ / "seen");
    SpawnOptions options = SpawnOptions::shell(c.command);
    options.working_dir = dir_;
    // Nobody reads the output once the group is being ended: a shell that reports its
    // child's signal there would die of SIGPIPE before its handler runs.
    options.stdout_mode = Stdio::null;
    options.stderr_mode = Stdio::null;
    ChildProcess child = spawn(options);
    const int leader = child.pid();
    ASSERT_TRUE(eventually([&] { return read_file(dir_ / "pid").ends_with("\n"); }));
    const int member = std::stoi(read_file(dir_ / "pid"));
    child.terminate_within(200ms);  // returns at once; the reaper thread finishes the job
    EXPECT_TRUE(eventually([&] { return !is_running(member) && !is_running(leader); }));
    // seen exists only when the TERM trap ran; a missing file reads as an empty string, so the
    // cases that never see SIGTERM compare false.
    EXPECT_EQ(read_file(dir_ / "seen") == "term\n", c.sees_term);
  }
}

TEST_F(ChildProcessTest, KillGroupReachesTheWholeGroup) {
  SpawnOptions options = SpawnOptions::shell("sleep 300 & echo $! >pid; wait");
  options.working_dir = dir_;
  ChildProcess child = spawn(options);
  ASSERT_TRUE(eventually([&] { return read_file(dir_ / "pid").ends_with("\n"); }));
  const int grandchild = std::stoi(read_file(dir_ / "pid"));
  // kill_group signals the whole group, so both the shell, blocked in wait, and its background
  // sleep receive SIGTERM.
  child.kill_group(SIGTERM);
  // The shell has no TERM trap, so it dies of the signal, and the status reports that signal.
  EXPECT_EQ(run_sync(io_, child.wait()), ExitStatus::signaled(SIGTERM));
  EXPECT_TRUE(eventually([&] { return !is_running(grandchild); }));
}

TEST_F(ChildProcessTest, EnvironmentNeverCarriesTheSecrets) {
  ::setenv("VELKOR_MODELS_TOKEN", "model-secret", 1);
  ::setenv("MORVAINE_GATEWAY_TOKEN", "gateway-secret", 1);
  ::setenv("MORVAINE_PROCESS_TEST", "visible", 1);
  // ${VAR-unset} prints "unset" only when VAR is absent, not when it is empty, so each field shows
  // whether the child got the variable at all.
  const std::string probe =
      "echo \"${VELKOR_MODELS_TOKEN-unset}:${MORVAINE_GATEWAY_TOKEN-unset}:"
      "${MORVAINE_PROCESS_TEST-unset}\"";

  // The default environment: the daemon's, minus the secrets.
  ChildProcess inherited = spawn(SpawnOptions::shell(probe));
  EXPECT_EQ(run_sync(io_, read_all(inherited.stdout_pipe())), "unset:unset:visible\n");

  // An explicit environment that names a secret loses it too.
  SpawnOptions explicit_env = SpawnOptions::shell(probe);
  // The explicit list names the gateway token with the value x; the expected output shows it is
  // dropped while the listed test variable keeps its given value.
  explicit_env.env = {{"MORVAINE_GATEWAY_TOKEN=x", "MORVAINE_PROCESS_TEST=given"}};
  ChildProcess given = spawn(explicit_env);
  EXPECT_EQ(run_sync(io_, read_all(given.stdout_pipe())), "unset:unset:given\n");

  ::unsetenv("VELKOR_MODELS_TOKEN");
  ::unsetenv("MORVAINE_GATEWAY_TOKEN");
  ::unsetenv("MORVAINE_PROCESS_TEST");
}

TEST_F(ChildProcessTest, ChildGetsNoDaemonDescriptorsAndCleanSignals) {
  // A descriptor opened without O_CLOEXEC, as a careless library might.
  const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 117);
  ASSERT_EQ(leaked, 117);
  // SIGUSR1 is blocked in this thread and SIGUSR2 ignored process-wide, so the child can be
  // checked for a cleared mask and default dispositions.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  ::signal(SIGUSR2, SIG_IGN);

  ChildProcess fds = spawn(SpawnOptions::shell("ls /proc/$$/fd"));
  std::istringstream listing(run_sync(io_, read_all(fds.stdout_pipe())));
  std::string name;
  int count = 0;
  while (listing >> name) {
    EXPECT_NE(name, "117");
    ++count;
  }
  // The three standard streams, plus at most what the shell and ls open themselves.
  EXPECT_GE(count, 3);
  EXPECT_LE(count, 5);

  SpawnOptions status;
  status.program = "/bin/cat";
  status.args = {"/proc/self/status"};
  ChildProcess cat = spawn(status);
  const std::string text = run_sync(io_, read_all(cat.stdout_pipe()));
  // SigBlk is a hex mask of blocked signals; all zeros means the SIGUSR1 block did not carry over
  // into the child.
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
  // SIGPIPE, ignored by the daemon, and SIGUSR2 are back at their defaults. (glibc
  // itself leaves its two internal real-time signals ignored.)
  const auto ignored_at = text.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos);
  // The 16 hex digits after the 8-character "SigIgn:\t" label form a bitmask in which signal n is
  // bit n-1, so SIGPIPE, 13, is bit 12.
  const unsigned long long ignored = std::stoull(text.substr(ignored_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ((1ULL << (SIGPIPE - 1)) | (1ULL << (SIGUSR2 - 1))), 0U) << text;

  ::signal(SIGUSR2, SIG_DFL);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);
}

TEST_F(ChildProcessTest, RunsInTheGivenWorkingDirectory) {
  SpawnOptions options;
  options.program = "pwd";
  options.working_dir = dir_;
  ChildProcess child = spawn(options);
  EXPECT_EQ(run_sync(io_, read_all(child.stdout_pipe())), fs::canonical(dir_).string() + "\n");
}

// The folder given as a descriptor is the one the command runs in, even when its path
// names another folder by the time the child starts.
TEST_F(ChildProcessTest, RunsInTheFolderOpenAsItsWorkingDirectory) {
  fs::create_directories(dir_ / "checked");
  // O_PATH keeps a handle to the folder itself, so after the rename it follows the folder to
  // "moved" while a new "checked" takes the old path.
  const int fd = ::open((dir_ / "checked").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::rename(dir_ / "checked", dir_ / "moved");
  fs::create_directories(dir_ / "checked");
  SpawnOptions options;
  options.program = "pwd";
  // -P makes pwd print the physical path, which matches the form fs::canonical gives.
  options.args = {"-P"};
  // The path names the new "checked"; the expected output shows that the descriptor decides where
  // the child runs.
  options.working_dir = dir_ / "checked";
  options.working_dir_fd = fd;
  ChildProcess child = spawn(options);
  ::close(fd);
  EXPECT_EQ(run_sync(io_, read_all(child.stdout_pipe())), fs::canonical(dir_ / "moved").string() + "\n");
}

TEST_F(ChildProcessTest, SpawnFailuresAreErrors) {
  struct Case {
    const char* name;
    SpawnOptions options;
  };
  SpawnOptions missing_path;
  missing_path.program = "/nonexistent/program";
  SpawnOptions missing_name;
  missing_name.program = "morvaine-no-such-program";
  SpawnOptions missing_dir = SpawnOptions::shell("true");
  missing_dir.working_dir = dir_ / "absent";
  const Case cases[] = {{"missing path", missing_path},
                        {"missing name", missing_name},
                        {"missing working dir", missing_dir}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn(io_.get_executor(), c.options);
    ASSERT_FALSE(child.has_value());
    // All three failures, a missing working folder included, must come back from spawn as
    // no_such_file_or_directory rather than as a child that exits with an error code.
    EXPECT_EQ(child.error(), boost::system::errc::no_such_file_or_directory);
  }
}

TEST_F(ChildProcessTest, WritingToAChildThatLeftIsBrokenPipeNotDeath) {
  SpawnOptions options = SpawnOptions::shell("exit 0");
  options.stdin_mode = Stdio::pipe;
  ChildProcess child = spawn(options);
  auto write = [&]() -> asio::awaitable<boost::system::error_code> {
    co_await child.wait();
    // Waiting first makes sure the shell has exited and the read end of its stdin is closed, so
    // the 1 MiB write fails with EPIPE; it must come back as broken_pipe and not end the test
    // process with SIGPIPE.
    co_return co_await child.stdin_pipe().write_all(std::string(1 << 20, 'x'));
  };
  EXPECT_EQ(run_sync(io_, write()), boost::asio::error::broken_pipe);
}

}  // namespace

namespace {

// What the daemon's shutdown sends reaches an owned child's group, and the group a
// released child left behind after its leader was reaped.
TEST_F(ChildProcessTest, ShutdownSignalReachesOwnedAndLeftBehindGroups) {
  ChildProcess owned = spawn(SpawnOptions::shell("exec sleep 300"));
  // The shell backgrounds sleep, records its pid and exits at once, leaving the sleep behind in
  // the shell's group.
  SpawnOptions options = SpawnOptions::shell("sleep 300 & echo $! >pid");
  options.working_dir = dir_;
  ChildProcess released = spawn(options);
  const int shell = released.pid();
  ASSERT_TRUE(eventually([&] { return read_file(dir_ / "pid").ends_with("\n"); }));
  const int left_behind = std::stoi(read_file(dir_ / "pid"));
  // release gives up the handle; the wait below shows the shell still gets reaped afterwards.
  released.release();
  // waitpid failing with ECHILD means the shell has already been reaped elsewhere.
  ASSERT_TRUE(eventually([&] { return ::waitpid(shell, nullptr, WNOHANG) == -1 && errno == ECHILD; }));
  ASSERT_TRUE(is_running(left_behind));

  // One call must reach both the owned child's group and the group the released shell left behind.
  signal_child_groups(SIGKILL);
  EXPECT_EQ(run_sync(io_, owned.wait()), ExitStatus::signaled(SIGKILL));
  EXPECT_TRUE(eventually([&] { return !is_running(left_behind); }));
}

TEST_F(ChildProcessTest, ReleasedChildrenAreReapedEachWhenItExits) {
  // A long-running child given up first must not hold up the reaping of a later one.
  ChildProcess long_running = spawn(SpawnOptions::shell("exec sleep 300"));
  const int long_pid = long_running.pid();
  long_running.release();
  SpawnOptions options;
  options.program = "/bin/cat";
  options.stdin_mode = Stdio::pipe;
  ChildProcess short_lived = spawn(options);
  const int short_pid = short_lived.pid();
  short_lived.release();  // closes its stdin: cat ends
  // The later, short-lived child must be reaped while the earlier one still runs.
  EXPECT_TRUE(eventually([&] { return ::waitpid(short_pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }));
  EXPECT_TRUE(is_running(long_pid));
  ::kill(long_pid, SIGKILL);
}

}  // namespace
