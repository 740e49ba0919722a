#pragma once
//! MCP servers' questions to the user: `GatewayElicitor` announces each question as an
//! `mcp_elicit` event of the session started last and waits for the IDE's answer, which
//! arrives through POST /v1/mcp/elicit/resolve.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/path_router.hpp"
#include "morvaine/event_bus/bus.hpp"
#include "morvaine/event_bus/pending.hpp"
#include "morvaine/mcp/server_requests.hpp"
#include "morvaine/orchestrator/sessions.hpp"
#include "morvaine/platform/json.hpp"

namespace morvaine::api_gateway {

class AppState;

//! How long a question waits for its answer.
inline constexpr std::chrono::milliseconds kElicitationLimit = std::chrono::seconds(300);

//! The daemon's elicitation handler, installed once in the state's handler slots. Keeps
//! no state of its own: each question lives in the pending-request registry while it
//! waits.
class GatewayElicitor final : public mcp::ElicitationHandler {
 public:
  GatewayElicitor(event_bus::EventBus bus, event_bus::PendingRequests pending,
                  std::shared_ptr<const orchestrator::LastSession> last_session,
                  std::chrono::milliseconds limit = kElicitationLimit);

  //! Registers a fresh request id, publishes `mcp_elicit` on the last session and waits
  //! up to the limit. Cancel without content when no session has started, when the
  //! limit passes (the id is then dropped, so a late answer finds nothing) or when the
  //! entry is closed without an answer. Cancellation drops the id as well.
  boost::asio::awaitable<mcp::ElicitationResult> elicit(std::string server, std::string message,
                                                        platform::Json schema) override;

 private:
  event_bus::EventBus bus_;
  event_bus::PendingRequests pending_;
  std::shared_ptr<const orchestrator::LastSession> last_session_;
  std::chrono::milliseconds limit_;
};

//! What an answer from the registry means: accept or decline only for an object whose
//! "action" is exactly that string, cancel otherwise; "content" of an object when it is
//! present and not null, whatever the action.
mcp::ElicitationResult elicitation_result(const platform::Json& answer);

//! POST /v1/mcp/elicit/resolve: hands {"action", "content"} to the waiter of `id` in the
//! daemon's registry; 204 when delivered, 404 when nobody waits under that id.
Handler resolve_mcp_elicitation(std::shared_ptr<AppState> state);

}  // namespace morvaine::api_gateway
