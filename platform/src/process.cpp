/*
 * Starts child processes with posix_spawn and tracks them until they are reaped. spawn wires each
 * standard stream to a pipe, /dev/null or, for stderr, stdout, puts the child in a new process
 * group with default signal handling and no inherited descriptors past 2, registers it with its
 * pipes' inode numbers, and opens a pidfd to watch for its exit. try_wait and wait only observe
 * the exit; terminate, terminate_within and release end the child's tracking, reaping now or
 * handing the pid to a background reaper. run_process builds on this to feed input, collect capped
 * output and enforce a time limit.
 */
#include "morvaine/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child_groups.hpp"
#include "pipes.hpp"

namespace morvaine::platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::once_flag g_signals_once;

std::optional<ExitStatus> status_from_siginfo(const siginfo_t& info) {
  // si_pid stays 0 when WNOHANG finds no exited child, so this means it is still running.
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  // Every other code, killed or dumped, is read as a signal, with si_status holding its number.
  return ExitStatus::signaled(info.si_status);
}

// Owns the file-actions object for one spawn and destroys it on every return path; copying is
// deleted because the object is initialised in place.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

error_code from_errno(int err) { return error_code(err, boost::system::system_category()); }

}  // namespace

// ---------------------------------------------------------------------------------------
// ChildProcess

struct ChildProcess::Impl {
  Impl(const asio::any_io_executor& ex, pid_t p, int pidfd) : pid(p), exit_watch(ex, pidfd) {}
  pid_t pid;
  // The pidfd: readable once the child has exited.
  asio::posix::stream_descriptor exit_watch;
  std::optional<ExitStatus> status;
  bool reaped = false;
};

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held until now is killed and reaped first, so assigning over a live child never
    // leaves it running unowned.
    terminate();
    impl_ = std::move(other.impl_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

// Destroying a ChildProcess kills its child; only release lets one outlive it.
ChildProcess::~ChildProcess() { terminate(); }

int ChildProcess::pid() const { return impl_ ? impl_->pid : -1; }

boost::system::result<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& executor,
                                                        const SpawnOptions& options) {
  std::call_once(g_signals_once, init_process_signals);

  std::vector<std::string> env =
      options.env ? scrub_environment(*options.env) : child_environment();
  const auto program = resolve_program(options.program, env);
  // A program that cannot be resolved is reported as ENOENT without trying to spawn.
  if (!program) return from_errno(ENOENT);

  FileActions actions;
  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stdio::pipe) {
      // stdin: the child reads, the daemon writes; stdout and stderr the other way.
      auto ec = target == 0 ? detail::make_pipe(child_ends[0], parent_ends[0])
                            : detail::make_pipe(parent_ends[target], child_ends[target]);
      if (ec) return ec;
      // The pipe end sits above descriptor 2, so installing it on its target cannot overwrite a
      // standard stream installed just before.
      if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_ends[target].get(), target))
        return from_errno(rc);
    } else if (target == 2 && modes[target] == Stdio::same_as_stdout) {
      // File actions run in order: descriptor 1 is already the child's standard output.
      if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), 1, 2)) return from_errno(rc);
    } else {
      // Any other mode, including same_as_stdout on stdin or stdout, gets /dev/null, read-only for
      // stdin and write-only otherwise.
      const int flags = target == 0 ? O_RDONLY : O_WRONLY;
      if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0))
        return from_errno(rc);
    }
  }
  // A working-directory descriptor takes precedence over a path; with neither the child starts in
  // the daemon's directory.
  if (options.working_dir_fd >= 0) {
    if (int rc = ::posix_spawn_file_actions_addfchdir_np(actions.get(), options.working_dir_fd))
      return from_errno(rc);
  } else if (!options.working_dir.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir.c_str()))
      return from_errno(rc);
  }
  // Nothing of the daemon's beyond the three standard streams reaches the child, even a
  // descriptor another thread opened without O_CLOEXEC.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3)) return from_errno(rc);

  SpawnAttributes attributes;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_default;
  sigfillset(&all_default);
  sigdelset(&all_default, SIGKILL);
  sigdelset(&all_default, SIGSTOP);
  // The child leads a new process group (pgid 0 means its own pid), starts with no signals blocked
  // and every signal's action reset to default; SIGKILL and SIGSTOP are left out because their
  // action cannot be changed. Any failing step aborts the spawn.
  int rc = ::posix_spawnattr_setflags(
      attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all_default);
  if (rc != 0) return from_errno(rc);

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  // argv[0] is the program as given, not the resolved path; the strings live in options and env
  // until posix_spawn returns, and the casts only satisfy its char* signature.
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // The pipes identify what the child leaves behind: a process that holds one of them
  // is the child's, whatever group or session it moved to.
  std::vector<ino_t> pipes;
  for (const auto& end : parent_ends) {
    struct stat st {};
    // Both ends of a pipe share one inode, so recording the daemon's ends also identifies the
    // child's.
    if (end && ::fstat(end.get(), &st) == 0) pipes.push_back(st.st_ino);
  }
  const pid_t pid = detail::start_listed_child(
      [&]() -> pid_t {
        pid_t started = -1;
        const int failed =
            ::posix_spawn(&started, program->c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        // posix_spawn returns an error number rather than setting errno, so failures come back
        // negated to keep them apart from a pid.
        return failed != 0 ? -failed : started;
      },
      std::move(pipes));
  // A failure, or the daemon is shutting down (the group would escape it).
  if (pid < 0) return from_errno(-pid);
  // The daemon drops its copies of the child's ends; otherwise a reader would never see end of
  // stream while the daemon itself held a write end.
  for (auto& fd : child_ends) fd = UniqueFd();

  // Through syscall(2): glibc 2.36 declares pidfd_open without C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // The exit cannot be watched: the child goes at once.
    const int err = errno;
    // Without a pidfd the exit cannot be awaited, so the child is killed and reaped before the
    // error returns.
    detail::kill_and_reap_child(pid);
    return from_errno(err);
  }

  ChildProcess child;
  child.impl_ = std::make_unique<Impl>(executor, pid, pidfd);
  // Each pipe's descriptor is released into an asio stream, which owns it from here on.
  if (parent_ends[0])
    child.stdin_.impl_ = std::make_unique<PipeWriter::Impl>(executor, parent_ends[0].release());
  if (parent_ends[1])
    child.stdout_.impl_ = std::make_unique<PipeReader::Impl>(executor, parent_ends[1].release());
  if (parent_ends[2])
    child.stderr_.impl_ = std::make_unique<PipeReader::Impl>(executor, parent_ends[2].release());
  return child;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!impl_) return std::nullopt;
  // A cached status is returned as is; once reaped without a status there is nothing left to ask
  // the kernel.
  if (impl_->status || impl_->reaped) return impl_->status;
  siginfo_t info{};
  // WNOWAIT: observe without reaping, so the group id stays ours until `terminate`.
  if (::waitid(P_PID, impl_->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  impl_->status = status_from_siginfo(info);
  return impl_->status;
}

asio::awaitable<ExitStatus> ChildProcess::wait() {
  if (!impl_) throw boost::system::system_error(asio::error::bad_descriptor);
  for (;;) {
    // Checked before every wait: the pidfd's readiness is edge-triggered in the reactor,
    // and an exit that happened before the wait began raises no new edge.
    if (auto status = try_wait()) co_return *status;
    // A child reaped without a recorded status can never report one, so waiting would never end.
    if (impl_->reaped) throw boost::system::system_error(asio::error::bad_descriptor);
    auto [ec] = co_await impl_->exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
    // Cancelling the wait surfaces here as operation_aborted.
    if (ec) throw boost::system::system_error(ec);
  }
}

// The negative pid addresses the whole process group, not only the child.
void ChildProcess::kill_group(int signal) noexcept {
  // The leader is not reaped before `terminate`, so the group id cannot have been reused.
  if (impl_ && !impl_->reaped) ::kill(-impl_->pid, signal);
}

void ChildProcess::terminate() noexcept {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (!impl_ || impl_->reaped) return;
  detail::signal_child_owner(impl_->pid, SIGKILL);
  // Set before the reap is known to succeed, so every later call, kill_group included, skips this
  // child and the background reaper takes over if needed.
  impl_->reaped = true;
  // Give the child a moment to die so it is reaped here; one that does not (stuck in the
  // kernel) is handed to the reaper thread rather than blocking this thread. SIGKILL
  // normally takes effect within microseconds.
  pollfd exited{impl_->exit_watch.native_handle(), POLLIN, 0};
  // Waits up to 200 ms for the pidfd to become readable, retrying only on interruption; a timeout
  // or other poll error moves on to the reap attempt.
  while (::poll(&exited, 1, 200) < 0 && errno == EINTR) {
  }
  const std::optional<int> status = detail::try_reap_child(impl_->pid, false);
  if (status && !impl_->status) {
    // The raw wait status becomes an ExitStatus unless try_wait already recorded one.
    impl_->status = WIFEXITED(*status) ? ExitStatus::exited(WEXITSTATUS(*status))
                                       : ExitStatus::signaled(WTERMSIG(*status));
  }
  if (!status) {
    // The pidfd goes along with the pid, so the reaper can still watch for the exit.
    detail::reap_in_background(impl_->pid, impl_->exit_watch.release(), false);
  } else {
    error_code ignored;
    impl_->exit_watch.close(ignored);
  }
}

void ChildProcess::terminate_within(std::chrono::milliseconds grace) noexcept {
  // A zero or negative grace means killing at once.
  if (grace <= std::chrono::milliseconds::zero()) return terminate();
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (!impl_ || impl_->reaped) return;
  std::vector<int> escapees;
  // Sends SIGTERM instead of SIGKILL and returns at once; the escapees and a deadline of now plus
  // grace go to the background reaper.
  detail::signal_child_owner(impl_->pid, SIGTERM, &escapees);
  impl_->reaped = true;
  detail::reap_in_background(impl_->pid, impl_->exit_watch.release(), false, std::chrono::steady_clock::now() + grace,
                         std::move(escapees));
}

// Lets the child run on: its pipes are closed, no signal is sent, and the pid is reaped now if it
// already exited or later in the background.
void ChildProcess::release() noexcept {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (!impl_ || impl_->reaped) return;
  impl_->reaped = true;
  if (!detail::try_reap_child(impl_->pid, true)) {
    detail::reap_in_background(impl_->pid, impl_->exit_watch.release(), true);
  } else {
    error_code ignored;
    impl_->exit_watch.close(ignored);
  }
}

// ---------------------------------------------------------------------------------------
// Run to completion

namespace {

asio::awaitable<void> drain(PipeReader& reader, std::string& kept, bool& truncated,
                            std::size_t cap, error_code& error) {
  // Streams not set up as pipes are skipped.
  if (!reader.is_open()) co_return;
  std::string chunk;
  for (;;) {
    chunk.clear();
    std::size_t n = 0;
    try {
      n = co_await reader.read_some(chunk);
    } catch (const boost::system::system_error& e) {
      // Cancellation must propagate so the deadline race can stop this branch; other read errors
      // end draining and go into the shared error, where a later failure from the other stream
      // replaces it.
      if (e.code() == asio::error::operation_aborted) throw;
      error = e.code();
      co_return;
    }
    if (n == 0) co_return;
    // Reading continues past the cap so the child never blocks on a full pipe; with cap 10, 8
    // bytes kept and a 5-byte chunk, room is 2, 2 bytes are kept and truncated is set.
    const std::size_t room = cap - std::min(cap, kept.size());
    if (chunk.size() > room) truncated = true;
    kept.append(chunk, 0, std::min(room, chunk.size()));
  }
}

asio::awaitable<void> feed(PipeWriter& writer, const std::string& input) {
  if (!writer.is_open()) co_return;
  // A child that exits or closes its input without reading all of it is not an error.
  (void)co_await writer.write_all(input);
  // Closing stdin after the write lets the child see end of input.
  writer.close();
}

asio::awaitable<void> await_exit(ChildProcess& child, std::optional<ExitStatus>& status) {
  status = co_await child.wait();
}

}  // namespace

asio::awaitable<ProcessOutput> run_process(SpawnOptions options, std::string input,
                                           RunLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  ProcessOutput out;
  auto executor = co_await asio::this_coro::executor;
  auto spawned = ChildProcess::spawn(executor, options);
  if (!spawned) {
    out.error = spawned.error();
    co_return out;
  }
  ChildProcess child = std::move(*spawned);

  std::optional<ExitStatus> status;
  // The timer starts at once, so the limit covers writing, reading and the exit wait together.
  asio::steady_timer deadline(executor, limits.time_limit);
  // && runs the four branches concurrently and || races them against the timer; whichever side
  // finishes first cancels the other, which is why drain and write_all rethrow cancellation. A
  // branch that throws ends the group with that exception.
  auto result = co_await (
      (feed(child.stdin_pipe(), input) &&
       drain(child.stdout_pipe(), out.stdout_text, out.stdout_truncated, limits.output_cap,
             out.error) &&
       drain(child.stderr_pipe(), out.stderr_text, out.stderr_truncated, limits.output_cap,
             out.error) &&
       await_exit(child, status)) ||
      deadline.async_wait(asio::use_awaitable));
  // Index 1 means the deadline fired first, and the status then stays empty.
  if (result.index() == 1) {
    out.timed_out = true;
  } else {
    out.status = status;
  }
  // Runs in every case: after a timeout it kills the child, after a normal exit it reaps the
  // process that wait only observed.
  child.terminate();
  co_return out;
}

}  // namespace morvaine::platform
