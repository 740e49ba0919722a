#pragma once
//! The in-memory records of a session that are shared between the session's routes,
//! its run and its event stream: the replay log of its events, the inbox through which
//! the steer route reaches its agent, and the slot of the most recently started session.

#include <cstddef>
#include <deque>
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
//! Thread-safe; the list sits behind an asynchronous mutex, so a stream copying it
//! never blocks the recorder's thread.
class SessionEventLog {
 public:
  using Events = std::vector<event_bus::SessionEvent>;

  //! A new, empty log.
  SessionEventLog() : shared_(std::make_shared<AsyncGuarded<Events>>()) {}

  boost::asio::awaitable<void> append(event_bus::SessionEvent event) const {
    auto events = co_await shared_->lock();
    events->push_back(std::move(event));
  }

  //! A copy of every event logged so far.
  boost::asio::awaitable<Events> snapshot() const {
    auto events = co_await shared_->lock();
    co_return *events;
  }

  //! Holds the log for a caller that must do more than one step under the lock.
  boost::asio::awaitable<AsyncGuarded<Events>::Lock> lock() const { return shared_->lock(); }

  bool same_log_as(const SessionEventLog& other) const { return shared_ == other.shared_; }

 private:
  std::shared_ptr<AsyncGuarded<Events>> shared_;
};

//! Texts that the steer route hands to a running agent loop, first in, first out. A
//! shared handle: the session entry and the agent's configuration hold the same inbox.
//! The route only appends; the loop takes everything at once. Thread-safe; its mutex is
//! never held across a wait.
class SteerInbox {
 public:
  SteerInbox() : shared_(std::make_shared<Shared>()) {}

  void push(std::string text) const {
    std::lock_guard lock(shared_->mutex);
    shared_->texts.push_back(std::move(text));
  }

  //! Every queued text, oldest first; the inbox is empty afterwards.
  std::vector<std::string> take_all() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<std::string> out(std::make_move_iterator(shared_->texts.begin()),
                                 std::make_move_iterator(shared_->texts.end()));
    shared_->texts.clear();
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->texts.size();
  }

  bool same_inbox_as(const SteerInbox& other) const { return shared_ == other.shared_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<std::string> texts;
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
