// The session routes' handlers: extraction in the fixed order (path, then body), then
// the session functions.

// GCC 12 reports a false -Wmismatched-new-delete on the frames of larger coroutines that
// it inlines (Asio's frame allocator pairs its own new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "http/extract.hpp"
#include "sessions/sessions.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

Handler create_session_route(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<CreateSessionBody>(ctx);
    if (!body) co_return std::move(body.refusal());
    const SessionIdResult result = co_await create_session(state, std::move(*body));
    co_return session_id_reply(result);
  };
}

Handler get_session_route(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto id = path_uuid(ctx, "id");
    if (!id) co_return std::move(id.refusal());
    HttpResponse reply = co_await get_session(state, *id);
    co_return reply;
  };
}

Handler cancel_session_route(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto id = path_uuid(ctx, "id");
    if (!id) co_return std::move(id.refusal());
    HttpResponse reply = co_await cancel_session(state, *id);
    co_return reply;
  };
}

Handler steer_session_route(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto id = path_uuid(ctx, "id");
    if (!id) co_return std::move(id.refusal());
    auto body = co_await read_json_body<SteerBody>(ctx);
    if (!body) co_return std::move(body.refusal());
    HttpResponse reply = co_await steer_session(state, *id, std::move(*body));
    co_return reply;
  };
}

Handler continue_session_route(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto id = path_uuid(ctx, "id");
    if (!id) co_return std::move(id.refusal());
    auto body = co_await read_json_body<ContinueSessionBody>(ctx);
    if (!body) co_return std::move(body.refusal());
    const SessionIdResult result = co_await continue_session(state, *id, std::move(*body));
    co_return session_id_reply(result);
  };
}

Handler resolve_request_route(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto id = path_uuid(ctx, "id");
    if (!id) co_return std::move(id.refusal());
    auto request_id = path_text(ctx, "request_id");
    if (!request_id) co_return std::move(request_id.refusal());
    auto value = co_await read_json_body<platform::Json>(ctx);
    if (!value) co_return std::move(value.refusal());
    co_return resolve_request(*state, *id, *request_id, std::move(*value));
  };
}

}  // namespace morvaine::api_gateway
