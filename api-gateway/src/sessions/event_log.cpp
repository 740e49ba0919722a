#include "sessions/event_log.hpp"

#include <variant>

#include "state/app_state.hpp"

namespace morvaine::api_gateway {

bool record_session_events(const SessionEventLog& log, const event_bus::SessionEvent& event) {
  const bool completed = std::holds_alternative<event_bus::SessionCompleted>(event.kind);
  log.record(event);
  return !completed;
}

// The log is fed by the bus inside `publish` rather than by a subscriber task: a
// subscriber that falls a ring behind loses events for good (the session's
// `session_completed` among them, and with it every late stream's end), while a sink
// sees every event of its session in publication order.
SessionEventLog AppState::start_event_log(const platform::Uuid& session_id) {
  last_session.set(session_id);
  SessionEventLog log;
  bus.add_session_sink(session_id,
                       [log](const event_bus::SessionEvent& event) { return record_session_events(log, event); });
  return log;
}

}  // namespace morvaine::api_gateway
