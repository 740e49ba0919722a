#include "morvaine/event_bus/bus.hpp"

#include <utility>

template class morvaine::platform::Broadcast<morvaine::event_bus::SessionEvent>;
template class morvaine::platform::BroadcastReceiver<morvaine::event_bus::SessionEvent>;

namespace morvaine::event_bus {

EventBus EventBus::create(std::size_t capacity) {
  return EventBus(platform::Broadcast<SessionEvent>::create(capacity));
}

EventBus::EventBus(platform::Broadcast<SessionEvent> channel) : channel_(std::move(channel)) {}

void EventBus::publish(SessionEvent event) const { channel_.publish(std::move(event)); }

EventReceiver EventBus::subscribe() const { return channel_.subscribe(); }

std::size_t EventBus::capacity() const noexcept { return channel_.capacity(); }

std::size_t EventBus::subscriber_count() const { return channel_.receiver_count(); }

}  // namespace morvaine::event_bus
