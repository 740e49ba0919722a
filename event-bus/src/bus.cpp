#include "morvaine/event_bus/bus.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/functional/hash.hpp>

template class morvaine::platform::Broadcast<morvaine::event_bus::SessionEvent>;
template class morvaine::platform::BroadcastReceiver<morvaine::event_bus::SessionEvent>;

namespace morvaine::event_bus {

namespace {

//! The sinks of one session.
struct SessionSinks {
  //! Held across feeding this session's sinks and putting the event in the ring, so
  //! that the sinks see the session's events in the ring's order even when several
  //! threads publish for it at once. Only publishers of this session ever wait on it.
  std::mutex order;
  std::vector<EventBus::SessionSink> sinks;  // guarded by `order`
  //! Set (under `order`) once the last sink let go; the entry is then on its way out
  //! of the map and a new sink for the session needs a new entry.
  std::atomic<bool> detached{false};
};

}  // namespace

struct EventBus::Sinks {
  //! Guards the map only: held for a lookup or a change, never while a sink runs, so a
  //! session whose sinks are slow holds up nobody but its own publishers.
  std::mutex mutex;
  std::unordered_map<Uuid, std::shared_ptr<SessionSinks>, boost::hash<Uuid>> by_session;

  std::shared_ptr<SessionSinks> find(const Uuid& session_id) {
    std::lock_guard lock(mutex);
    if (by_session.empty()) return nullptr;
    const auto it = by_session.find(session_id);
    return it == by_session.end() ? nullptr : it->second;
  }

  void forget(const Uuid& session_id, const SessionSinks* entry) {
    std::lock_guard lock(mutex);
    const auto it = by_session.find(session_id);
    if (it != by_session.end() && it->second.get() == entry) by_session.erase(it);
  }
};

EventBus EventBus::create(std::size_t capacity) {
  return EventBus(platform::Broadcast<SessionEvent>::create(capacity));
}

EventBus::EventBus(platform::Broadcast<SessionEvent> channel)
    : channel_(std::move(channel)), sinks_(std::make_shared<Sinks>()) {}

void EventBus::publish(SessionEvent event) const {
  const auto entry = sinks_->find(event.session_id);
  if (!entry) {
    channel_.publish(std::move(event));
    return;
  }
  const Uuid session_id = event.session_id;
  bool emptied = false;
  {
    std::lock_guard order(entry->order);
    auto& sinks = entry->sinks;
    if (!sinks.empty()) {
      std::erase_if(sinks, [&](const SessionSink& sink) { return !sink(event); });
      if (sinks.empty()) {
        entry->detached.store(true);
        emptied = true;
      }
    }
    channel_.publish(std::move(event));
  }
  if (emptied) sinks_->forget(session_id, entry.get());
}

void EventBus::add_session_sink(const Uuid& session_id, SessionSink sink) const {
  for (;;) {
    std::shared_ptr<SessionSinks> entry;
    {
      std::lock_guard lock(sinks_->mutex);
      auto& slot = sinks_->by_session[session_id];
      if (!slot || slot->detached.load()) slot = std::make_shared<SessionSinks>();
      entry = slot;
    }
    std::lock_guard order(entry->order);
    // Detached between the lookup and here: the next round finds it so and replaces it.
    if (entry->detached.load()) continue;
    entry->sinks.push_back(std::move(sink));
    return;
  }
}

std::size_t EventBus::session_sink_count() const {
  std::vector<std::shared_ptr<SessionSinks>> entries;
  {
    std::lock_guard lock(sinks_->mutex);
    for (const auto& [id, entry] : sinks_->by_session) entries.push_back(entry);
  }
  std::size_t count = 0;
  for (const auto& entry : entries) {
    std::lock_guard order(entry->order);
    count += entry->sinks.size();
  }
  return count;
}

EventReceiver EventBus::subscribe() const { return channel_.subscribe(); }

std::size_t EventBus::capacity() const noexcept { return channel_.capacity(); }

std::size_t EventBus::subscriber_count() const { return channel_.receiver_count(); }

}  // namespace morvaine::event_bus
