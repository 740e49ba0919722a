#pragma once
//! Child processes: one small layer for hooks, terminals, the exec route, MCP stdio
//! servers and language servers.
//!
//! A child is started with `posix_spawn` (no fork of the daemon's address space) in a
//! process group of its own, with an empty signal mask, every signal at its default
//! disposition, no file descriptor of the daemon besides its three standard streams,
//! an explicit environment and an optional working directory. Its standard streams are
//! pipes (or /dev/null) that the daemon reads and writes asynchronously; its exit is
//! observed through a pidfd.
//!
//! Ownership: a `ChildProcess` owns its process group and what it left behind.
//! Destroying it (or calling `terminate`) kills the whole group with SIGKILL, background
//! grandchildren included, and reaps the child, so nothing outlives its owner and no
//! zombie is left behind. A process that left the group (`setsid`) goes too when it can
//! be traced to the child: it is still below the child, or, once the daemon adopts
//! orphans (`adopt_orphans`), it was left to the daemon and stayed in the group or holds
//! one of the child's pipes.
//! Every group is also listed process-wide until it is gone, so that the daemon's
//! shutdown can end them all (`signal_child_groups`), released ones included.
//! The exit status is observed without reaping until then, which keeps the group id
//! pinned: a later kill can never reach an unrelated group that reused the number.
//!
//! Secrets: `VELKOR_MODELS_TOKEN` and `MORVAINE_GATEWAY_TOKEN` are removed from every
//! child's environment, whichever environment the caller passes.
//!
//! Thread safety: a `ChildProcess` and its pipes are used from one executor at a time;
//! at most one read per reader and one write per writer is in flight.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace morvaine::platform {

//! Process-wide settings the daemon needs before it starts children: SIGPIPE is
//! ignored, so a write to a child that has gone away fails with EPIPE instead of
//! killing the daemon. Idempotent; `ChildProcess::spawn` calls it as well.
void init_process_signals();

//! Environment variables that never reach a child process.
inline constexpr std::string_view kSecretEnvironmentNames[] = {"VELKOR_MODELS_TOKEN",
                                                               "MORVAINE_GATEWAY_TOKEN"};

//! Overwrites the values of the secret variables in the process's own environment (the
//! bytes themselves, in the block /proc/<pid>/environ shows) and removes them from it,
//! so that no child, not even one running as root, can read them there. Call once at
//! start-up, after the values were read and before any thread reads the environment.
void erase_secrets_from_environment();

//! Removes the secret variables from a list of "NAME=value" entries.
std::vector<std::string> scrub_environment(std::vector<std::string> entries);

//! The daemon's own environment, as "NAME=value" entries, without the secret variables.
//! The default environment of every child.
std::vector<std::string> child_environment();

//! The program `ChildProcess::spawn` runs for `program`: as given when it holds a "/",
//! else the first executable regular file of that name along the PATH of `env`
//! ("NAME=value" entries; without PATH, /usr/local/bin:/usr/bin:/bin). Blocking: it
//! looks at the files.
std::optional<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env);

//! Shutdown: from now on no child is started, its start fails with `operation_canceled`,
//! so no process group escapes the daemon's end. Irreversible.
void refuse_new_children();

//! Makes the daemon the reaper of what its children leave behind (the Linux "child
//! subreaper"): a process whose parent ended becomes the daemon's child rather than
//! init's, even one that moved to a group or session of its own, so that its owner's end
//! and the shutdown still reach it. Adopted processes are reaped as they exit (a SIGCHLD
//! handler wakes the reaper thread; system calls it interrupts are restarted), never a
//! child the daemon started, whose exit status stays for its owner. Call once at
//! start-up, before any child is started. False when the system refuses.
bool adopt_orphans();

//! Sends `signal` to the process group of every child the daemon started that is still
//! known: its owner has not reaped it yet (terminals, hooks, the exec route, MCP and
//! language servers), or it was given up with `release` and has left processes of this
//! session behind in its group (background commands and what they started). Once the
//! daemon adopts orphans, to every process below it as well, whatever its group.
void signal_child_groups(int signal);

//! What a child's standard stream is connected to.
enum class Stdio {
  null,  //!< /dev/null: reads see end of file, writes are discarded.
  pipe,  //!< a pipe whose other end the daemon holds.
  //! Standard error only: the same pipe or file as standard output, so both streams
  //! arrive interleaved in the order written (a terminal's combined output).
  same_as_stdout,
};

struct SpawnOptions {
  //! A path, or a bare name looked up in the child environment's PATH.
  std::string program;
  //! Arguments after the program name (argv[1] onwards).
  std::vector<std::string> args;
  //! "NAME=value" entries; absent means `child_environment()`. Secrets are removed either way.
  std::optional<std::vector<std::string>> env;
  //! The child's working directory; empty keeps the daemon's.
  std::filesystem::path working_dir;
  //! A folder open as a descriptor (O_PATH will do) that the child changes into
  //! (`fchdir`), in place of `working_dir`: the folder checked is the folder the command
  //! runs in, whatever happens to its path meanwhile. Borrowed: it must stay open until
  //! `spawn` returns. -1: none.
  int working_dir_fd = -1;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;

  //! "/bin/sh" with the arguments "-c" and `command`.
  static SpawnOptions shell(std::string command);
};

//! How a child ended: with an exit code, or killed by a signal.
class ExitStatus {
 public:
  //! A clean exit (code 0); lets the status travel through futures and optionals.
  ExitStatus() = default;
  static ExitStatus exited(int code) { return ExitStatus(false, code); }
  static ExitStatus signaled(int signal) { return ExitStatus(true, signal); }

  //! The exit code; none when a signal ended the process.
  std::optional<int> code() const { return signaled_ ? std::nullopt : std::optional<int>(value_); }
  //! The signal that ended the process; none when it exited.
  std::optional<int> signal() const { return signaled_ ? std::optional<int>(value_) : std::nullopt; }
  bool success() const { return !signaled_ && value_ == 0; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(bool signaled, int value) : signaled_(signaled), value_(value) {}
  bool signaled_ = false;
  int value_ = 0;
};

//! The daemon's reading end of a child's output pipe. Buffered: the line and exact
//! reads keep what they read past their end for the next read.
class PipeReader {
 public:
  PipeReader();
  ~PipeReader();
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;

  bool is_open() const;

  //! Appends what is available (at least one byte, at most `max_bytes`) to `out` and
  //! returns how many bytes were appended; 0 at end of stream. Read errors are thrown as
  //! `boost::system::system_error`. On cancellation: throws `operation_aborted`; nothing
  //! is lost (the bytes stay for the next read).
  boost::asio::awaitable<std::size_t> read_some(std::string& out, std::size_t max_bytes = 65536);

  //! One line without its "\n"; the last line is returned even without one; none at end
  //! of stream. A line longer than `max_bytes` throws `boost::asio::error::message_size`.
  boost::asio::awaitable<std::optional<std::string>> read_line(std::size_t max_bytes);

  //! Exactly `n` bytes; none when the stream ends first.
  boost::asio::awaitable<std::optional<std::string>> read_exact(std::size_t n);

  //! Closes the daemon's end; a child that still writes then gets EPIPE.
  void close();

  struct Impl;

 private:
  friend class ChildProcess;
  std::unique_ptr<Impl> impl_;
};

//! The daemon's writing end of a child's standard input.
class PipeWriter {
 public:
  PipeWriter();
  ~PipeWriter();
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;

  bool is_open() const;

  //! Writes all of `data`, which must stay alive until the write completes. Returns the
  //! error that stopped it (`broken_pipe` when the child closed its end), or success.
  //! On cancellation: throws `operation_aborted`; part of the data may have been written.
  boost::asio::awaitable<boost::system::error_code> write_all(std::string_view data);

  //! Writes what the pipe takes now, without waiting: the bytes written (fewer than
  //! `data`, or 0, when the pipe is full), or the error that stopped it. Needs no
  //! executor, so any thread may call it, one call at a time and never while a
  //! `write_all` is in flight.
  boost::system::result<std::size_t> try_write(std::string_view data);

  //! Closes the daemon's end: the child reads end of file.
  void close();

  struct Impl;

 private:
  friend class ChildProcess;
  std::unique_ptr<Impl> impl_;
};

//! A running child and its process group. Move-only; see the file comment for what its
//! destruction does.
class ChildProcess {
 public:
  //! Starts a child. Fails with the error of the step that failed (for example
  //! `no_such_file_or_directory` for a missing program or working directory).
  static boost::system::result<ChildProcess> spawn(const boost::asio::any_io_executor& executor,
                                                   const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  //! Kills the process group and reaps the child (see `terminate`).
  ~ChildProcess();

  //! The child's process id, which is also its process group id.
  int pid() const;

  //! The pipes of the streams spawned with `Stdio::pipe` (closed readers/writers
  //! otherwise). They may be moved out to the tasks that serve them.
  PipeWriter& stdin_pipe() { return stdin_; }
  PipeReader& stdout_pipe() { return stdout_; }
  PipeReader& stderr_pipe() { return stderr_; }

  //! The exit status once the child has exited; does not wait.
  std::optional<ExitStatus> try_wait();

  //! Waits until the child (the group leader) exits. Its grandchildren may still run;
  //! `terminate` or the destructor ends them. On cancellation: throws
  //! `operation_aborted` and leaves the child running.
  boost::asio::awaitable<ExitStatus> wait();

  //! Sends `signal` to every process of the group (a no-op once terminated).
  void kill_group(int signal) noexcept;

  //! Kills the whole group with SIGKILL, closes the pipes and reaps the child. The child
  //! is reaped at once when it dies promptly, otherwise by a background reaper thread.
  //! Idempotent.
  void terminate() noexcept;

  //! Ends the whole group (and what left it, as the file comment says) without waiting:
  //! SIGTERM now, so its processes can clean up, then SIGKILL to what is left once
  //! `grace` has passed, and the reap, both by the background reaper thread. The
  //! daemon's pipe ends are closed first: output written during the grace is not read
  //! (a writer gets EPIPE or SIGPIPE). A `grace` of zero is `terminate`. Idempotent;
  //! afterwards the destructor does nothing.
  void terminate_within(std::chrono::milliseconds grace) noexcept;

  //! Gives the child up without killing it: closes the daemon's pipe ends and lets the
  //! child and its group run on (for commands the daemon must never end, such as
  //! background terminals). The child is still reaped: at once when it has exited,
  //! otherwise by the background reaper thread when it does. Idempotent; afterwards the
  //! destructor does nothing.
  void release() noexcept;

  struct Impl;

 private:
  ChildProcess();
  std::unique_ptr<Impl> impl_;
  PipeWriter stdin_;
  PipeReader stdout_;
  PipeReader stderr_;
};

//! Limits of `run_process`.
struct RunLimits {
  //! Time allowed from the start until the child has exited and both output streams have
  //! ended. Reaching it kills the process group.
  std::chrono::milliseconds time_limit{30000};
  //! Bytes kept of each output stream; the rest is read and dropped, so a child that
  //! writes without end cannot stall or exhaust the daemon.
  std::size_t output_cap = 8 * 1024 * 1024;
};

//! What `run_process` saw.
struct ProcessOutput {
  //! Set when the child could not be started, or reading or writing its pipes failed.
  boost::system::error_code error;
  //! True when the time limit ended the run.
  bool timed_out = false;
  //! The exit status; none when the child did not start or ran out of time.
  std::optional<ExitStatus> status;
  std::string stdout_text;  //!< raw bytes, at most `output_cap`
  std::string stderr_text;  //!< raw bytes, at most `output_cap`
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

//! Runs a child to completion: writes `input` to its standard input (when that is a
//! pipe) and closes it, while reading standard output and standard error, all under the
//! time limit; then kills what is left of the process group and reaps the child. A child
//! that exits without reading its input is not an error. Never throws for the child's
//! behaviour; on cancellation the child is killed and `operation_aborted` is thrown.
boost::asio::awaitable<ProcessOutput> run_process(SpawnOptions options, std::string input,
                                                  RunLimits limits);

}  // namespace morvaine::platform
