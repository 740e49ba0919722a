/*
 * Builds the daemon's full route table, giving each route constructor its own copy of the shared
 * state handle. The authorize route also receives a services bundle read from that state while the
 * table is built. Paths are registered in a fixed order, and any path not listed answers 404.
 */
#include "routes/routes.hpp"

#include "browser/proxy.hpp"
#include "elicit/elicit.hpp"
#include "lsp/routes.hpp"
#include "mcp/mcp_routes.hpp"
#include "mcp/sign_in.hpp"
#include "sessions/sessions.hpp"
#include "sessions/stream.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace_routes.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

namespace {

// Only the sign-in store is filled here, and the authorization options and loopback limits keep
// their defaults. For the loopback limits that means a 300 s wait, 10 s per request line, an
// 8192-byte line and 32 connections at once.
AuthorizeServices authorize_services(AppState& state) {
  AuthorizeServices services;
  services.sign_ins = state.sign_ins();
  return services;
}

}  // namespace

Router build_router(std::shared_ptr<AppState> state) {
  // In table order; any other path answers 404.
  Router router;
  // health_route builds its reply once, when the table is built, so the build text and pid it
  // reports are those of that moment.
  router.get("/health", health_route());
  router.post("/v1/orchestrator/sessions", create_session_route(state));
  router.get("/v1/orchestrator/sessions/:id", get_session_route(state));
  router.post("/v1/orchestrator/sessions/:id/cancel", cancel_session_route(state));
  router.post("/v1/orchestrator/sessions/:id/steer", steer_session_route(state));
  router.post("/v1/orchestrator/sessions/:id/continue", continue_session_route(state));
  router.post("/v1/orchestrator/sessions/:id/resolve/:request_id", resolve_request_route(state));
  router.get("/v1/orchestrator/sessions/:id/stream", stream_session(state));
  router.get("/v1/workspace/tree", workspace_tree(state));
  router.get("/v1/workspace/file", workspace_read_file(state));
  router.put("/v1/workspace/file", workspace_write_file(state));
  router.get("/v1/workspace/raw", workspace_raw(state));
  router.post("/v1/workspace/exec", workspace_exec(state));
  router.get("/v1/workspace/roots", workspace_roots_list(state));
  router.post("/v1/workspace/roots", workspace_roots_register(state));
  router.get("/v1/memory/list", memory_list(state));
  router.get("/v1/memory/file", memory_file(state));
  router.get("/v1/mcp/servers", list_mcp_servers(state));
  router.post("/v1/mcp/enable", enable_mcp_server(state));
  router.post("/v1/mcp/disable", disable_mcp_server(state));
  // The state is dereferenced while the table is built, so it must be non-null. The store handle
  // taken here is the one the route keeps for every sign-in.
  router.post("/v1/mcp/authorize", authorize_mcp_server(state, authorize_services(*state)));
  router.post("/v1/mcp/signout", sign_out_mcp_server(state));
  router.post("/v1/mcp/reload", reload_mcp_servers(state));
  router.post("/v1/mcp/resource", read_mcp_resource(state));
  router.post("/v1/mcp/prompt", get_mcp_prompt(state));
  router.post("/v1/mcp/elicit/resolve", resolve_mcp_elicitation(state));
  // The browser proxy is the only route here built without the state handle.
  router.get("/v1/browser/proxy", browser_proxy());
  router.post("/v1/lsp/definition", lsp_definition(state));
  router.post("/v1/lsp/references", lsp_references(state));
  router.post("/v1/lsp/hover", lsp_hover(state));
  router.post("/v1/lsp/rename", lsp_rename(state));
  router.get("/v1/lsp/health", lsp_health(state));
  return router;
}

}  // namespace morvaine::api_gateway
