#pragma once
//! A session's replay log.

#include <cstddef>
#include <mutex>
#include <vector>

#include "morvaine/event_bus/event.hpp"

namespace morvaine::orchestrator {

//! A session's events in the order they were published, for replay to late stream
//! clients. Never trimmed, cleared or saved. Shared (by `std::shared_ptr`) between the
//! session's entry, its recorder on the bus and the streams that replay it.
//!
//! The bus feeds it synchronously at publish time (`Sessions::start_event_log`), so it
//! is never behind the bus: a stream that fell behind fills its gap from here.
//! Thread-safe: a short blocking lock, held for one append or one bounded copy and
//! never across a wait.
class SessionEventLog {
 public:
  using Events = std::vector<event_bus::SessionEvent>;

  SessionEventLog() = default;
  SessionEventLog(const SessionEventLog&) = delete;
  SessionEventLog& operator=(const SessionEventLog&) = delete;

  //! Appends `event`; false when it was `session_completed`, after which nothing more
  //! belongs in the session's log.
  bool record(const event_bus::SessionEvent& event);
  //! Copies of at most `max` events starting at position `from` (empty past the end).
  Events read(std::size_t from, std::size_t max) const;

 private:
  mutable std::mutex mutex_;
  Events events_;
};

}  // namespace morvaine::orchestrator
