// MCP servers' questions: the handler that asks them in the last session, and the
// route through which the IDE answers.
#include "elicit/elicit.hpp"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/extract.hpp"
#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/log.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
using platform::Json;

namespace {

// Every question's warnings go through this one named logger.
spdlog::logger& elicit_log() { return platform::log::get("morvaine_orchestratord::elicit"); }

//! Drops a question's registry entry however its wait ends; after a delivered answer
//! the entry is gone already and this does nothing.
class PendingEntryGuard {
 public:
  // The guard keeps references only, so the registry and the id must outlive it; in `elicit` the
  // id is declared before the guard and is therefore destroyed after it.
  PendingEntryGuard(const event_bus::PendingRequests& pending, const std::string& id) : pending_(pending), id_(id) {}
  PendingEntryGuard(const PendingEntryGuard&) = delete;
  PendingEntryGuard& operator=(const PendingEntryGuard&) = delete;
  // Runs on every way out of `elicit`: each `co_return`, a thrown error, or the coroutine frame
  // being destroyed while it waits.
  ~PendingEntryGuard() { pending_.remove(id_); }

 private:
  const event_bus::PendingRequests& pending_;
  const std::string& id_;
};

struct ElicitResolveReq {
  std::string id;
  std::string action;
  std::optional<Json> content;  // null reads as absent
};

// The mapping that `read_from_json` applies: only "content" carries the Optional rule, while "id"
// and "action" are listed without one.
constexpr auto kElicitResolveReq = platform::json_record<ElicitResolveReq>(
    "ElicitResolveReq", {
                            platform::json_member<&ElicitResolveReq::id>("id"),
                            platform::json_member<&ElicitResolveReq::action>("action"),
                            platform::json_member<&ElicitResolveReq::content>("content", platform::JsonFieldRule::Optional),
                        });

// The hook through which `read_json_body` fills this record from the request text.
void read_from_json(platform::JsonValueReader& r, ElicitResolveReq& out) { kElicitResolveReq.read(r, out); }

}  // namespace

GatewayElicitor::GatewayElicitor(event_bus::EventBus bus, event_bus::PendingRequests pending,
                                 std::shared_ptr<const orchestrator::LastSession> last_session,
                                 std::chrono::milliseconds limit)
    : bus_(std::move(bus)), pending_(std::move(pending)), last_session_(std::move(last_session)), limit_(limit) {}

asio::awaitable<mcp::ElicitationResult> GatewayElicitor::elicit(std::string server, std::string message,
                                                                Json schema) {
  // The session is read once, when the question is asked; a session started later does not receive
  // this question.
  const std::optional<platform::Uuid> session = last_session_->get();
  if (!session) {
    elicit_log().warn("mcp: `{}` asked a question with no session to ask in", server);
    // A default result is a cancel with no content.
    co_return mcp::ElicitationResult{};
  }

  // A fresh v4 UUID, which the IDE must send back as "id" on the resolve route.
  const std::string id = platform::to_string(platform::new_uuid_v4());
  // Registered before the event goes out, so an answer never arrives ahead of its waiter.
  auto receiver = pending_.register_request(id);
  // Declared after `id`, so the guard's destructor runs while the string it refers to still
  // exists.
  const PendingEntryGuard guard(pending_, id);
  bus_.publish(event_bus::SessionEvent::create(*session, std::nullopt,
                                               event_bus::McpElicit{id, server, std::move(message), std::move(schema)}));

  using namespace asio::experimental::awaitable_operators;
  // The timer runs on this coroutine's executor, so both waits below share one executor.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit_);
  auto answering = receiver.wait();
  auto expiring = timer.async_wait(asio::use_awaitable);
  // Asio's `||` starts both waits, finishes with whichever completes first and cancels the other;
  // index 0 of the variant means the registry wait finished first.
  auto outcome = co_await (std::move(answering) || std::move(expiring));
  std::optional<Json> answer;
  if (outcome.index() == 0) {
    // The wait's own result can still be empty when the entry is closed without an answer, and the
    // check below treats that like a timeout.
    answer = std::move(std::get<0>(outcome));
  } else {
    // From here on a late answer finds no entry; one that got in just before the
    // limit still counts.
    pending_.remove(id);
    answer = receiver.try_take();
  }
  // Reached with nothing when the entry closed unanswered, or when the limit passed and no answer
  // had been stored.
  if (!answer) {
    elicit_log().warn("mcp: `{}` question went unanswered", server);
    co_return mcp::ElicitationResult{};
  }
  co_return elicitation_result(*answer);
}

mcp::ElicitationResult elicitation_result(const Json& answer) {
  mcp::ElicitationResult result;
  // A bare string such as "accept" is not an object, so it yields a cancel.
  if (!answer.is_object()) return result;
  if (const auto action = answer.find("action"); action != answer.end() && action->is_string()) {
    const auto& word = action->get_ref<const std::string&>();
    // The match is exact: "Accept" or "ACCEPT" leaves the default cancel, while any "content"
    // beside it is still kept.
    if (word == "accept") result.action = mcp::ElicitAction::Accept;
    if (word == "decline") result.action = mcp::ElicitAction::Decline;
  }
  // The resolve route always writes a "content" key, null when the client sent none, so null must
  // read as absent here.
  if (const auto content = answer.find("content"); content != answer.end() && !content->is_null()) {
    result.content = *content;
  }
  return result;
}

Handler resolve_mcp_elicitation(std::shared_ptr<AppState> state) {
  // Each request holds its own copy of the shared_ptr, which keeps AppState alive until the
  // request's coroutine ends.
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<ElicitResolveReq>(ctx);
    if (!body) co_return std::move(body.refusal());
    Json answer = Json::object();
    // The action is passed on unchecked; a word other than "accept" or "decline" becomes a cancel
    // in `elicitation_result`.
    answer["action"] = std::move(body->action);
    answer["content"] = body->content ? std::move(*body->content) : Json();
    // False when no waiter is registered under the id, for example after the question's limit has
    // passed and `elicit` has removed it.
    const bool delivered = state->pending.resolve(body->id, std::move(answer));
    co_return HttpResponse::empty(delivered ? 204 : 404);
  };
}

}  // namespace morvaine::api_gateway
