#pragma once
//! Reading an event back from its JSON text, for holders that keep only the text.

#include <optional>
#include <string_view>

#include "morvaine/event_bus/event.hpp"

namespace morvaine::event_bus {

//! The event whose `serialize()` wrote `text`: serializing the result gives `text` back
//! byte for byte. Nothing for a text `serialize()` cannot have written (malformed JSON,
//! an unknown type, a field missing or of the wrong type).
std::optional<SessionEvent> parse_session_event(std::string_view text);

}  // namespace morvaine::event_bus
