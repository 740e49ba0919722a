/*
 * Builds a reduced route table holding the health check, the session routes and the workspace
 * roots routes; any other path answers 404. Each session route holds a copy of the state handle.
 */
#include "routes/routes.hpp"

#include "sessions/sessions.hpp"
#include "sessions/stream.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

Router build_router(std::shared_ptr<AppState> state) {
  // In table order; any other path answers 404.
  Router router;
  // health() runs on every request here, so the environment variable and pid are read each time
  // instead of once.
  router.get("/health", [](RequestContext&) -> asio::awaitable<HttpResponse> { co_return health(); });
  router.post("/v1/orchestrator/sessions", create_session_route(state));
  router.get("/v1/orchestrator/sessions/:id", get_session_route(state));
  router.post("/v1/orchestrator/sessions/:id/cancel", cancel_session_route(state));
  router.post("/v1/orchestrator/sessions/:id/steer", steer_session_route(state));
  router.post("/v1/orchestrator/sessions/:id/continue", continue_session_route(state));
  router.post("/v1/orchestrator/sessions/:id/resolve/:request_id", resolve_request_route(state));
  router.get("/v1/orchestrator/sessions/:id/stream", stream_session(state));
  router.get("/v1/workspace/roots", workspace_roots_list(state));
  router.post("/v1/workspace/roots", workspace_roots_register(state));
  return router;
}

}  // namespace morvaine::api_gateway
