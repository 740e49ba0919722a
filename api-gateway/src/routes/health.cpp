#include <unistd.h>

#include <cstdint>

#include "morvaine/platform/env.hpp"
#include "morvaine/platform/json.hpp"
#include "routes/routes.hpp"

namespace morvaine::api_gateway {

HttpResponse health() {
  // An object whose keys are written in byte order: build, pid, status.
  std::string body;
  platform::JsonObjectWriter(body)
      .field("build", platform::env_text("MORVAINE_ORCH_BUILD").value_or(""))
      .field("pid", static_cast<std::int64_t>(::getpid()))
      .field("status", "ok")
      .close();
  return HttpResponse::json(200, std::move(body));
}

Handler health_route() {
  // Neither the process id nor the environment changes while the daemon serves: the
  // reply is built once, not per request.
  return [reply = health()](RequestContext&) -> boost::asio::awaitable<HttpResponse> { co_return reply; };
}

}  // namespace morvaine::api_gateway
