#include "routes/routes.hpp"

#include "state/app_state.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

Router build_router(std::shared_ptr<AppState> state) {
  // In table order. Routes of subsystems the daemon does not have yet are absent: their
  // paths answer 404 rather than pretending to work.
  Router router;
  router.get("/health", [](RequestContext&) -> asio::awaitable<HttpResponse> { co_return health(); });
  router.get("/v1/workspace/roots", workspace_roots_list(state));
  router.post("/v1/workspace/roots", workspace_roots_register(state));
  return router;
}

}  // namespace morvaine::api_gateway
