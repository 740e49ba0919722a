#pragma once
//! The event bus: one broadcast channel of `SessionEvent`s from every publisher (agent
//! loops, session runs, the daemon's routes) to every subscriber (WebSocket streams,
//! replay recorders). It does not filter: each subscriber gets the events of all
//! sessions and keeps those of the session it serves.
//!
//! Publishing never waits and never fails: with no subscriber the event is dropped, and
//! a subscriber that falls a whole ring behind loses the oldest events and is told how
//! many. Nothing is kept for subscribers that do not exist yet. Thread-safe.

#include <cstddef>
#include <functional>
#include <memory>

#include "morvaine/event_bus/event.hpp"
#include "morvaine/platform/broadcast.hpp"

namespace morvaine::event_bus {

//! The receiving end of one subscriber: `co_await receiver.recv()` yields a
//! `ReceivedEvent` whose status is `value` (the event), `lagged` (with the number of
//! events missed; go on receiving) or `closed` (every `EventBus` handle is gone).
using EventReceiver = platform::BroadcastReceiver<SessionEvent>;
using ReceivedEvent = platform::Received<SessionEvent>;
using platform::RecvStatus;

//! A shared handle to the sending side. Copies are cheap and publish into the same bus;
//! the bus keeps no receiver of its own.
class EventBus {
 public:
  //! The daemon creates one bus at start-up with 4096. `capacity` (at least 1) is
  //! rounded up to the next power of two.
  static EventBus create(std::size_t capacity);

  // Copy only (moves copy too), so that no handle is ever left empty.
  EventBus(const EventBus&) = default;
  EventBus& operator=(const EventBus&) = default;

  //! Hands the event to every current subscriber. Never waits; allocates nothing.
  void publish(SessionEvent event) const;
  //! A receiver whose first event is the next one published after this call.
  EventReceiver subscribe() const;

  std::size_t capacity() const noexcept;
  std::size_t subscriber_count() const;

  //! Called with each event of one session, synchronously inside `publish`, before any
  //! subscriber can receive it; returns false to be detached (it is not called again).
  //! Runs under its session's publishing lock: it must never publish, and while it runs
  //! the other publishers of its session wait. Publishers of other sessions do not.
  using SessionSink = std::function<bool(const SessionEvent&)>;

  //! Attaches `sink` to the events of `session_id` published from now on. Unlike a
  //! subscriber, a sink never falls behind, so a record it keeps is complete; and since
  //! sinks are fed in the same order as the ring, what a sink has seen is always at
  //! least what any subscriber has received. An event published while the sink is
  //! being attached may or may not reach it.
  void add_session_sink(const Uuid& session_id, SessionSink sink) const;
  std::size_t session_sink_count() const;

 private:
  struct Sinks;

  explicit EventBus(platform::Broadcast<SessionEvent> channel);

  platform::Broadcast<SessionEvent> channel_;
  std::shared_ptr<Sinks> sinks_;
};

}  // namespace morvaine::event_bus

// Compiled once, in bus.cpp.
extern template class morvaine::platform::Broadcast<morvaine::event_bus::SessionEvent>;
extern template class morvaine::platform::BroadcastReceiver<morvaine::event_bus::SessionEvent>;
