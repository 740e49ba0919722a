#pragma once
//! The session routes: creation, follow-up, steering, status, cancel and the answers to
//! pending requests. Each route reads its path and body (`*_route`), then calls the
//! function of the same name, which asks the daemon's `orchestrator::Sessions` and turns
//! its answer, or its refusal, into the reply. Tests call these functions directly.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "morvaine/orchestrator/session_requests.hpp"
#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/json.hpp"
#include "routes/routes.hpp"

namespace morvaine::api_gateway {

class AppState;

using orchestrator::ContinueSessionBody;
using orchestrator::CreateSessionBody;
using orchestrator::SteerBody;

//! What creation and follow-up answer: the new session's id, or a status and text.
using SessionIdResult = boost::system::result<platform::Uuid, RouteError>;

//! Starts a session; every refusal is 400 with its text. Waits only for the session to
//! be stored, never for its run.
boost::asio::awaitable<SessionIdResult> create_session(std::shared_ptr<AppState> state, CreateSessionBody body);

//! Starts a one-agent session that continues session `prior_id`: 400 "session not
//! found", or 400 when the prior session has no transcript yet.
boost::asio::awaitable<SessionIdResult> continue_session(std::shared_ptr<AppState> state, platform::Uuid prior_id,
                                                         ContinueSessionBody body);

//! Queues the trimmed message for the session's agent: 202 with an empty body, 400 for
//! a length outside 1 to 20000 characters, or 409 with the reason.
boost::asio::awaitable<HttpResponse> steer_session(std::shared_ptr<AppState> state, platform::Uuid id, SteerBody body);

//! 200 {"goal","id","outcomes","status"} or 404 "session not found".
boost::asio::awaitable<HttpResponse> get_session(std::shared_ptr<AppState> state, platform::Uuid id);

//! Raises the session's cancel flag: 202 "cancelling" or 404 "session not found".
boost::asio::awaitable<HttpResponse> cancel_session(std::shared_ptr<AppState> state, platform::Uuid id);

//! Hands `value` to the waiter of `request_id`, when that request is pending and does
//! not belong to another session: 202 "resolved", else 404.
HttpResponse resolve_request(const AppState& state, const platform::Uuid& id, std::string_view request_id,
                             platform::Json value);

Handler create_session_route(std::shared_ptr<AppState> state);
Handler get_session_route(std::shared_ptr<AppState> state);
Handler cancel_session_route(std::shared_ptr<AppState> state);
Handler steer_session_route(std::shared_ptr<AppState> state);
Handler continue_session_route(std::shared_ptr<AppState> state);
Handler resolve_request_route(std::shared_ptr<AppState> state);

}  // namespace morvaine::api_gateway
