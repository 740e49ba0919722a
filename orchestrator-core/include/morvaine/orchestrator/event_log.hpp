#pragma once
//! A session's replay log.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/event_bus/event.hpp"

namespace morvaine::orchestrator {

//! A session's events in the order they were published, for replay to late stream
//! clients, each with its JSON text written once when it was recorded. Never trimmed,
//! cleared or saved. Shared (by `std::shared_ptr`) between the session's entry, its
//! recorder on the bus and the streams that replay it.
//!
//! The bus feeds it synchronously at publish time (`Sessions::start_event_log`), so it
//! is never behind the bus: a stream reads its session's events from here, whatever
//! the bus has overwritten.
//!
//! Storage is in fixed chunks that never move: recording costs the same at the
//! millionth event as at the first, and a recorded entry stays where it is for as long
//! as the log lives, so its text can be read without holding the lock.
//! Thread-safe: a short blocking lock, held for one append or one bounded copy and
//! never across a wait.
class SessionEventLog {
 public:
  using Events = std::vector<event_bus::SessionEvent>;

  SessionEventLog() = default;
  SessionEventLog(const SessionEventLog&) = delete;
  SessionEventLog& operator=(const SessionEventLog&) = delete;
  ~SessionEventLog();

  //! Appends `event` with its JSON text; false when it was `session_completed`, after
  //! which nothing more belongs in the session's log (a later call records nothing).
  bool record(const event_bus::SessionEvent& event);
  //! Copies of at most `max` events starting at position `from` (empty past the end).
  Events read(std::size_t from, std::size_t max) const;

  //! The JSON texts of at most `max` events starting at position `from`, appended to
  //! `out`; the views stay valid as long as the log. True when they end with the log's
  //! `session_completed`: nothing follows them.
  bool texts(std::size_t from, std::size_t max, std::vector<std::string_view>& out) const;
  std::size_t size() const;

  //! Marks the log as fed by the bus: from now on every event of its session published
  //! on the bus is recorded before any subscriber can receive it.
  void start_recording();
  //! Whether `start_recording` was called: a log that is not fed (a restored session's)
  //! never holds what the bus carries for its session.
  bool recording() const;

 private:
  struct Entry {
    event_bus::SessionEvent event;
    std::string text;
  };
  //! Entries per chunk; a chunk's storage is reserved whole and never reallocated.
  static constexpr std::size_t kChunk = 256;
  using Chunk = std::vector<Entry>;

  const Entry& at(std::size_t index) const { return (*chunks_[index / kChunk])[index % kChunk]; }

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::size_t size_ = 0;
  bool completed_ = false;
  bool recording_ = false;
};

}  // namespace morvaine::orchestrator
