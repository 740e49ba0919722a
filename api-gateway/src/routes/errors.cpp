// The one place where the session API's refusals become statuses and texts.
#include <stdexcept>

#include "morvaine/platform/json.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {

using orchestrator::SessionError;

// Several kinds share the text "session not found" but differ in status: 404 when the session
// itself is missing, 400 when the prior session of a follow-up is missing, and 409 when the steer
// target is missing.
RouteError route_error(SessionError error) {
  switch (error) {
    case SessionError::not_found: return {404, "session not found"};
    case SessionError::prior_not_found: return {400, "session not found"};
    case SessionError::steer_target_not_found: return {409, "session not found"};
    case SessionError::no_agents: return {400, "at least one agent is required"};
    // The root refusals reuse root_error_text, so they read the same as the texts that the root
    // checks produce.
    case SessionError::unknown_root: return {400, std::string(root_error_text(RootError::unknown_root))};
    case SessionError::root_not_allowed: return {400, std::string(root_error_text(RootError::not_allowed))};
    case SessionError::no_transcript:
      return {400, "prior session has no transcript to continue from (it may still be running)"};
    case SessionError::steer_length: return {400, "message must be 1\u201320000 characters"};
    case SessionError::agent_finished: return {409, "the agent has already finished"};
    case SessionError::no_steer_inbox: return {409, "this run can't take messages while it works"};
    case SessionError::no_pending_request: return {404, "no pending request with that id"};
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer,
  // because every named case returns above.
  return {500, "unknown session error"};
}

RouteError route_error(const orchestrator::SessionRunError& error) { return {400, error.to_string()}; }

HttpResponse refusal_reply(const RouteError& error) { return HttpResponse::text(error.status, error.text); }

// A success body is a single-key object, for example {"session_id":"<uuid text>"}; an error goes
// through refusal_reply with its own status.
HttpResponse session_id_reply(const boost::system::result<platform::Uuid, RouteError>& result) {
  if (!result) return refusal_reply(result.error());
  std::string body;
  platform::JsonObjectWriter(body).field("session_id", platform::to_string(*result)).close();
  return HttpResponse::json(200, std::move(body));
}

// This is the hook that boost::system::result finds by argument-dependent lookup when value() is
// called on an error. Only the text survives as a std::runtime_error, and the status and source
// location are dropped.
void throw_exception_from_error(const RouteError& error, const boost::source_location&) {
  throw std::runtime_error(error.text);
}

}  // namespace morvaine::api_gateway
