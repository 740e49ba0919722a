#pragma once
//! The daemon's HTTP routes and the answers they share.

#include <memory>
#include <string>

#include <boost/system/result.hpp>

#include "http/message.hpp"
#include "http/path_router.hpp"
#include "morvaine/orchestrator/session_error.hpp"
#include "morvaine/platform/ids.hpp"

namespace morvaine::orchestrator {
struct SessionRunError;
}

namespace morvaine::api_gateway {

class AppState;

//! The route table, in its fixed order, with every handler the daemon has; each handler
//! holds a copy of the state handle.
Router build_router(std::shared_ptr<AppState> state);

//! 200 with {"build":…,"pid":…,"status":"ok"}: "build" is `MORVAINE_ORCH_BUILD` when set
//! and valid UTF-8, else empty. Touches no shared state.
HttpResponse health();
//! The `/health` route: `health()` as it was when the route was made.
Handler health_route();

//! A route's refusal: its status and plain-text message.
struct RouteError {
  unsigned status = 500;
  std::string text;
};

//! The status and text that answer a refusal of the session API.
RouteError route_error(orchestrator::SessionError error);
//! 400 with the plan's own text.
RouteError route_error(const orchestrator::SessionRunError& error);
//! The plain-text answer of a refusal.
HttpResponse refusal_reply(const RouteError& error);

//! The answer of session creation and follow-up: 200 {"session_id":"<uuid>"} for an id,
//! the error's status and text otherwise.
HttpResponse session_id_reply(const boost::system::result<platform::Uuid, RouteError>& result);

[[noreturn]] void throw_exception_from_error(const RouteError& error, const boost::source_location& location);

//! GET /v1/workspace/roots and POST /v1/workspace/roots.
Handler workspace_roots_list(std::shared_ptr<AppState> state);
Handler workspace_roots_register(std::shared_ptr<AppState> state);

}  // namespace morvaine::api_gateway
