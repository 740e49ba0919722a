// GET and PUT /v1/workspace/file: a workspace file as text.
#include <utility>

#include "routes/routes.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace_routes.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

Handler workspace_read_file(std::shared_ptr<AppState> state, std::size_t text_limit) {
  return [state, text_limit](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto query = read_workspace_query(ctx);
    if (!query) co_return std::move(query.refusal());

    auto job = [&state, &query, text_limit]() -> std::pair<std::optional<HttpResponse>, TextRead> {
      auto located = locate(*state, query->root, query->path);
      if (!located) return {std::move(located.refusal()), {}};
      return {std::nullopt, read_text_file(located->path, text_limit)};
    };
    auto done = co_await run_file_job(file_pool(*state), job);
    if (!done) co_return HttpResponse::text(404, std::string(kBackgroundTaskFailed));
    auto& [refusal, read] = *done;
    if (refusal) co_return std::move(*refusal);
    switch (read.fault) {
      case TextRead::Fault::none: co_return path_content_reply(query->path, read.text);
      case TextRead::Fault::too_large: co_return text_too_large(read);
      case TextRead::Fault::io:
      case TextRead::Fault::not_utf8: co_return HttpResponse::text(404, std::move(read.text));
    }
    co_return HttpResponse::text(404, std::move(read.text));
  };
}

}  // namespace morvaine::api_gateway
