#include "morvaine/event_bus/bus.hpp"

#include <map>
#include <mutex>
#include <utility>

template class morvaine::platform::Broadcast<morvaine::event_bus::SessionEvent>;
template class morvaine::platform::BroadcastReceiver<morvaine::event_bus::SessionEvent>;

namespace morvaine::event_bus {

struct EventBus::Sinks {
  //! Held across feeding the sinks and filling the ring, so that sinks see events in the
  //! ring's order even when several threads publish at once.
  std::mutex mutex;
  std::multimap<Uuid, SessionSink> by_session;
};

EventBus EventBus::create(std::size_t capacity) {
  return EventBus(platform::Broadcast<SessionEvent>::create(capacity));
}

EventBus::EventBus(platform::Broadcast<SessionEvent> channel)
    : channel_(std::move(channel)), sinks_(std::make_shared<Sinks>()) {}

void EventBus::publish(SessionEvent event) const {
  std::lock_guard lock(sinks_->mutex);
  if (!sinks_->by_session.empty()) {
    auto [first, last] = sinks_->by_session.equal_range(event.session_id);
    while (first != last) {
      if (first->second(event)) {
        ++first;
      } else {
        first = sinks_->by_session.erase(first);
      }
    }
  }
  channel_.publish(std::move(event));
}

void EventBus::add_session_sink(const Uuid& session_id, SessionSink sink) const {
  std::lock_guard lock(sinks_->mutex);
  sinks_->by_session.emplace(session_id, std::move(sink));
}

std::size_t EventBus::session_sink_count() const {
  std::lock_guard lock(sinks_->mutex);
  return sinks_->by_session.size();
}

EventReceiver EventBus::subscribe() const { return channel_.subscribe(); }

std::size_t EventBus::capacity() const noexcept { return channel_.capacity(); }

std::size_t EventBus::subscriber_count() const { return channel_.receiver_count(); }

}  // namespace morvaine::event_bus
