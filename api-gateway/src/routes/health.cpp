#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "main/config.hpp"
#include "morvaine/platform/json.hpp"
#include "routes/routes.hpp"

namespace morvaine::api_gateway {

HttpResponse health() {
  // An object whose keys are written in byte order: build, pid, status.
  std::string body;
  platform::JsonObjectWriter(body)
      .field("build", env_text("MORVAINE_ORCH_BUILD").value_or(""))
      .field("pid", static_cast<std::int64_t>(::getpid()))
      .field("status", "ok")
      .close();
  return HttpResponse::json(200, std::move(body));
}

HttpResponse session_id_reply(const boost::system::result<platform::Uuid, RouteError>& result) {
  if (!result) return HttpResponse::text(result.error().status, result.error().text);
  std::string body;
  platform::JsonObjectWriter(body).field("session_id", platform::to_string(*result)).close();
  return HttpResponse::json(200, std::move(body));
}

void throw_exception_from_error(const RouteError& error, const boost::source_location&) {
  throw std::runtime_error(error.text);
}

}  // namespace morvaine::api_gateway
