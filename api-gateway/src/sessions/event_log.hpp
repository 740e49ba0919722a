#pragma once
//! Recording a session's events into its replay log.

#include "morvaine/event_bus/event.hpp"
#include "state/session_records.hpp"

namespace morvaine::api_gateway {

//! Appends one event of the log's session; returns whether recording goes on (false
//! once `session_completed` has been appended, so nothing follows it in the log).
//! Called by the bus, synchronously, for each event of the session as it is published.
bool record_session_events(const SessionEventLog& log, const event_bus::SessionEvent& event);

}  // namespace morvaine::api_gateway
