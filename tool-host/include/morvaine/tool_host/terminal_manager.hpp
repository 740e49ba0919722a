#pragma once
//! The registry of one tool host's background commands.
//!
//! The manager holds no processes: per terminal id it keeps the command text, the
//! process id, the captured output with a read position, and the exit once known.
//! Each background command's reader task feeds it; `check_terminal`, the dispatch
//! (finish notices) and the agent loop (what still runs) read it. Records are never
//! removed; registering an id again replaces its record.
//!
//! The manager owns the reader tasks. A reader holds the manager, so the manager lives
//! until the last reader has recorded its command's end. Background commands run on
//! when their tool call ends; the manager's owner ends those still running with `stop`.
//!
//! @par Thread safety
//! Every operation takes the manager's one lock for its whole run and releases it
//! before returning; nothing waits while holding it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/task.hpp"

namespace morvaine::tool_host {

//! Output kept per terminal; only the newest survives once a command prints more.
inline constexpr std::size_t kTerminalOutputCap = 262'144;

using SteadyClock = std::chrono::steady_clock;

//! One background command's record.
struct BackgroundTerminal {
  std::string command;  //!< as the model gave it
  std::uint32_t pid = 0;
  SteadyClock::time_point started{};
  //! The kept output is `buffer` from `kept_from` on: valid UTF-8, at most
  //! kTerminalOutputCap bytes. What the cap drops is first only skipped and removed
  //! from `buffer` once it is as large as the cap, so a command that prints without end
  //! costs linear time rather than a 256 KiB move per read.
  std::string buffer;
  std::size_t kept_from = 0;
  std::size_t read_offset = 0;   //!< into the kept output; on a character boundary
  bool output_dropped = false;   //!< the cap dropped output since the last snapshot
  bool exited = false;
  std::optional<std::int32_t> exit_code;
  std::optional<SteadyClock::duration> ran_for;
  bool reported = false;  //!< the end has been announced to the model
  //! Tells this record apart from an earlier one registered under the same id.
  std::uint64_t serial = 0;

  //! The output kept, everything read so far minus what the cap dropped.
  std::string_view output() const { return std::string_view(buffer).substr(kept_from); }
  //! `ran_for` once ended, else the time since `started` (never negative).
  SteadyClock::duration elapsed(SteadyClock::time_point now) const;
};

//! Names the record one reader task feeds. A reader holds the key of the record it was
//! started for, so a later command registered under the same id is never fed or ended
//! by an earlier command's reader.
struct TerminalRecordKey {
  std::string id;
  std::uint64_t serial = 0;
};

//! The copy of a record that `TerminalManager::snapshot` hands out.
struct TerminalSnapshot {
  std::string command;
  std::string new_output;  //!< output not handed out by an earlier snapshot
  std::optional<std::int32_t> exit_code;
  SteadyClock::duration elapsed{};
  bool output_dropped = false;  //!< the cap dropped output since the previous snapshot
  bool exited = false;
};

enum class TerminalState { unknown, running, exited };

class TerminalManager {
 public:
  TerminalManager() = default;
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  static std::shared_ptr<TerminalManager> create();

  //! Inserts a fresh, running record (started now); a record with the same id is
  //! replaced and its output discarded. The key ties a reader to this record.
  TerminalRecordKey register_terminal(std::string id, std::string command, std::uint32_t pid);

  //! Appends to the record's output and applies the cap, cutting on a character
  //! boundary. Does nothing when the key's record is gone or was replaced.
  void append_output(const TerminalRecordKey& key, std::string_view piece);

  //! Records the end (exit code absent when waiting for the process failed). Does
  //! nothing when the key's record is gone or was replaced, or has already ended.
  void mark_exited(const TerminalRecordKey& key, std::optional<std::int32_t> exit_code);

  //! Output not handed out before, and the state; marks an ended record reported.
  std::optional<TerminalSnapshot> snapshot(std::string_view id);
  TerminalState contains(std::string_view id) const;
  //! The command shortened to 80 characters, for naming what the agent waits for.
  std::optional<std::string> status(std::string_view id) const;
  //! One `running_terminal_line` per record that has not exited, sorted byte-wise.
  std::vector<std::string> running() const;
  //! One notice per record that has exited and not been reported; marks each reported.
  std::vector<std::string> take_finished_notices();
  //! All records, one `terminal_status_line` each, sorted byte-wise.
  std::string list_text() const;

  //! Starts a background command's reader task as one of the manager's own. After
  //! `stop` the reader is cancelled at once.
  void start_reader(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> reader);
  //! Reader tasks that have not ended.
  std::size_t running_readers() const { return readers_.running(); }
  //! True once `stop` was called: a reader cancelled from now on ends its command.
  bool stopping() const noexcept { return stopping_.load(); }
  //! Ends the background commands still being read, each with its whole process group,
  //! and waits until their readers have ended. The readers are cancelled when `stop` is
  //! called, not when it is awaited, so an owner can stop several managers at once and
  //! then wait for them (the manager must outlive the wait). Each command so ended has
  //! its record marked ended without an exit code; every record stays readable.
  //! Commands whose output has already ended are not reached (they were given up with
  //! their reader). A reader that ends any other way (its executor shut down) leaves its
  //! command running.
  //! Cancellation: throws `operation_aborted`; the readers end anyway.
  boost::asio::awaitable<void> stop();

 private:
  BackgroundTerminal* find_(const TerminalRecordKey& key);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, BackgroundTerminal> terminals_;
  std::uint64_t next_serial_ = 1;
  std::atomic<bool> stopping_{false};
  platform::TaskGroup readers_;  // last: its tasks use the members above
};

//! Whole seconds of a duration (fractions cut off, never negative).
std::uint64_t whole_seconds(SteadyClock::duration d);
//! "59s", "1m 0s", "25h 1m".
std::string format_duration(std::uint64_t seconds);
//! The text itself when it has at most `limit` characters, else its first and last
//! limit/2 characters joined by " … ".
std::string shorten_middle(std::string_view text, std::size_t limit);
//! "{id} (running {duration}): {command}"
std::string running_terminal_line(std::string_view id, const BackgroundTerminal& record,
                                  SteadyClock::time_point now);
//! "{id}  [{state} after {duration}]  pid {pid}  {command}"
std::string terminal_status_line(std::string_view id, const BackgroundTerminal& record,
                                 SteadyClock::time_point now);

}  // namespace morvaine::tool_host
