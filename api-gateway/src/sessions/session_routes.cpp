// The session routes: extraction in the fixed order (path, then body), the call to the
// daemon's sessions, and the reply.

#include "sessions/sessions.hpp"

#include "http/extract.hpp"
#include "morvaine/orchestrator/sessions.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

namespace {

//! {"goal","id","outcomes","status"}: keys in byte order; each outcome as
//! {"agent_id","key","ok","summary"}.
std::string status_json(const platform::Uuid& id, const orchestrator::SessionStatus& status) {
  std::string body;
  platform::JsonObjectWriter writer(body);
  // The keys go out in the order of these calls, which is the byte order promised above, so a new
  // key must be written at its sorted place.
  writer.field("goal", status.goal).field("id", platform::to_string(id));
  if (status.outcomes) {
    // Whatever is appended to list becomes the raw value of "outcomes", so the brackets and commas
    // below are written by hand.
    std::string& list = writer.raw_field("outcomes");
    list.push_back('[');
    bool first = true;
    for (const agent_runtime::AgentOutcome& outcome : status.outcomes->outcomes) {
      // A comma goes before every outcome but the first: three outcomes give [{..},{..},{..}], and
      // none gives [].
      if (!first) list.push_back(',');
      first = false;
      // A second writer on the same list writes one outcome object, and close ends it before the
      // next comma.
      platform::JsonObjectWriter(list)
          .field("agent_id", platform::to_string(outcome.agent_id))
          .field("key", outcome.key)
          .field("ok", outcome.ok)
          .field("summary", outcome.summary)
          .close();
    }
    list.push_back(']');
  } else {
    // With no outcomes yet, the key is still written, as null.
    writer.null_field("outcomes");
  }
  // Present outcomes, even an empty list, mean completed, and absent ones mean running.
  writer.field("status", status.outcomes ? "completed" : "running");
  writer.close();
  return body;
}

SessionIdResult id_or_refusal(const boost::system::result<platform::Uuid, orchestrator::SessionError>& result) {
  // Turns the session refusal into the route's status and text; a success passes its id through.
  if (!result) return route_error(result.error());
  return *result;
}

}  // namespace

asio::awaitable<SessionIdResult> create_session(std::shared_ptr<AppState> state, CreateSessionBody body) {
  const auto created = co_await state->sessions().create(std::move(body));
  // Creation's error is a variant of refusal kinds, and visit calls the route_error overload for
  // whichever one it holds.
  if (!created) co_return std::visit([](const auto& refusal) { return route_error(refusal); }, created.error());
  co_return *created;
}

asio::awaitable<SessionIdResult> continue_session(std::shared_ptr<AppState> state, platform::Uuid prior_id,
                                                  ContinueSessionBody body) {
  const auto created = co_await state->sessions().continue_session(prior_id, std::move(body));
  co_return id_or_refusal(created);
}

asio::awaitable<HttpResponse> steer_session(std::shared_ptr<AppState> state, platform::Uuid id, SteerBody body) {
  // Steering is not awaited: the sessions answer at once, and a refusal becomes its reply.
  const auto steered = state->sessions().steer(id, body.message);
  if (!steered) co_return refusal_reply(route_error(steered.error()));
  co_return HttpResponse::empty(202);
}

asio::awaitable<HttpResponse> get_session(std::shared_ptr<AppState> state, platform::Uuid id) {
  const auto status = state->sessions().status(id);
  if (!status) co_return refusal_reply(route_error(status.error()));
  co_return HttpResponse::json(200, status_json(id, *status));
}

asio::awaitable<HttpResponse> cancel_session(std::shared_ptr<AppState> state, platform::Uuid id) {
  const auto cancelled = state->sessions().cancel(id);
  if (!cancelled) co_return refusal_reply(route_error(cancelled.error()));
  co_return HttpResponse::text(202, "cancelling");
}

HttpResponse resolve_request(const AppState& state, const platform::Uuid& id, std::string_view request_id,
                             platform::Json value) {
  // Needs only a const state, and the answer is synchronous, so the route returns it without
  // waiting.
  const auto resolved = state.sessions().resolve(id, request_id, std::move(value));
  if (!resolved) return refusal_reply(route_error(resolved.error()));
  return HttpResponse::text(202, "resolved");
}

Handler create_session_route(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<CreateSessionBody>(ctx);
    // Each route returns the first refusal of its extraction unchanged, and the path is read
    // before the body, so a bad id wins over a bad body.
    if (!body) co_return std::move(body.refusal());
    // The root and each extra root go through refuse_nul under their field name before the
    // sessions see them, and the first refusal it returns is the reply.
    if (auto nul = refuse_nul({{"root", body->root.value_or("")}})) co_return std::move(*nul);
    for (const auto& extra : body->extra_roots) {
      if (auto nul = refuse_nul({{"extra_roots", extra}})) co_return std::move(*nul);
    }
    // session_id_reply turns the id or the route error into the reply.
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
    // The request id is taken as plain path text, not parsed as a UUID.
    auto request_id = path_text(ctx, "request_id");
    if (!request_id) co_return std::move(request_id.refusal());
    // Any JSON value is accepted as the answer, and it is handed on as parsed.
    auto value = co_await read_json_body<platform::Json>(ctx);
    if (!value) co_return std::move(value.refusal());
    co_return resolve_request(*state, *id, *request_id, std::move(*value));
  };
}

}  // namespace morvaine::api_gateway
