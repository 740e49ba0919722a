#pragma once
//! The in-memory records of a session that are shared between the session's routes,
//! its run and its event stream: the replay log of its events and the slot of the most
//! recently started session. (The steer inbox is the agent loop's own
//! `agent_runtime::SteerInbox`.)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/event_bus/event.hpp"
#include "morvaine/platform/ids.hpp"
#include "state/async_guarded.hpp"

namespace morvaine::api_gateway {

//! A session's events in the order they were published, for replay to late stream
//! clients. A shared handle: copies share one list. Never trimmed, cleared or saved.
//!
//! Filled at publish time (the bus feeds it synchronously, see `start_event_log`), so
//! it is never behind the bus: a stream that fell behind fills its gap from here.
//! Thread-safe: a short blocking lock, held for one append or one bounded copy and
//! never across a wait.
class SessionEventLog {
 public:
  using Events = std::vector<event_bus::SessionEvent>;

  //! A new, empty log.
  SessionEventLog() : shared_(std::make_shared<Shared>()) {}

  void record(event_bus::SessionEvent event) const {
    std::lock_guard lock(shared_->mutex);
    shared_->events.push_back(std::move(event));
  }

  boost::asio::awaitable<void> append(event_bus::SessionEvent event) const {
    record(std::move(event));
    co_return;
  }

  //! Copies of at most `max` events starting at position `from` (empty past the end).
  Events read(std::size_t from, std::size_t max) const {
    std::lock_guard lock(shared_->mutex);
    Events out;
    if (from >= shared_->events.size()) return out;
    const auto count = std::min(max, shared_->events.size() - from);
    out.assign(shared_->events.begin() + static_cast<std::ptrdiff_t>(from),
               shared_->events.begin() + static_cast<std::ptrdiff_t>(from + count));
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->events.size();
  }

  //! A copy of every event logged so far.
  boost::asio::awaitable<Events> snapshot() const { co_return read(0, SIZE_MAX); }

  bool same_log_as(const SessionEventLog& other) const { return shared_ == other.shared_; }

 private:
  struct Shared {
    mutable std::mutex mutex;
    Events events;
  };
  std::shared_ptr<Shared> shared_;
};

//! The id of the most recently started session; none until the first one starts. A
//! shared handle. Thread-safe.
class LastSession {
 public:
  LastSession() : shared_(std::make_shared<Shared>()) {}

  void set(const platform::Uuid& id) const {
    std::lock_guard lock(shared_->mutex);
    shared_->id = id;
  }
  std::optional<platform::Uuid> get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->id;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<platform::Uuid> id;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace morvaine::api_gateway
