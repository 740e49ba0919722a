#include "morvaine/orchestrator/event_log.hpp"

#include <algorithm>
#include <variant>

namespace morvaine::orchestrator {

bool SessionEventLog::record(const event_bus::SessionEvent& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  return !std::holds_alternative<event_bus::SessionCompleted>(event.kind);
}

SessionEventLog::Events SessionEventLog::read(std::size_t from, std::size_t max) const {
  std::lock_guard lock(mutex_);
  Events out;
  if (from >= events_.size()) return out;
  const auto count = std::min(max, events_.size() - from);
  out.assign(events_.begin() + static_cast<std::ptrdiff_t>(from),
             events_.begin() + static_cast<std::ptrdiff_t>(from + count));
  return out;
}

}  // namespace morvaine::orchestrator
