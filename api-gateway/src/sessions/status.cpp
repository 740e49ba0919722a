// Status, cancel and the answers to pending requests.
#include "morvaine/platform/json.hpp"
#include "sessions/sessions.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

namespace {

//! {"goal","id","outcomes","status"}: keys in byte order; each outcome as
//! {"agent_id","key","ok","summary"}.
std::string status_json(const platform::Uuid& id, const SessionEntry& entry) {
  std::string body;
  platform::JsonObjectWriter writer(body);
  // Keys are written in the order of these calls, and the outcomes array is built by hand on the
  // raw field, with a comma before each outcome but the first.
  writer.field("goal", entry.goal).field("id", platform::to_string(id));
  if (entry.outcomes) {
    std::string& list = writer.raw_field("outcomes");
    list.push_back('[');
    bool first = true;
    for (const agent_runtime::AgentOutcome& outcome : entry.outcomes->outcomes) {
      if (!first) list.push_back(',');
      first = false;
      platform::JsonObjectWriter(list)
          .field("agent_id", platform::to_string(outcome.agent_id))
          .field("key", outcome.key)
          .field("ok", outcome.ok)
          .field("summary", outcome.summary)
          .close();
    }
    list.push_back(']');
  } else {
    writer.null_field("outcomes");
  }
  // Here status follows is_running, not whether outcomes are present.
  writer.field("status", entry.is_running() ? "running" : "completed");
  writer.close();
  return body;
}

}  // namespace

asio::awaitable<HttpResponse> get_session(std::shared_ptr<AppState> state, platform::Uuid id) {
  // The map stays locked while the entry is serialised, since found points into it.
  auto sessions = co_await state->sessions.lock();
  const auto found = sessions->find(id);
  // An unknown id is 404 with the shared not-found text.
  if (found == sessions->end()) co_return HttpResponse::text(404, std::string(kSessionNotFound));
  co_return HttpResponse::json(200, status_json(id, found->second));
}

asio::awaitable<HttpResponse> cancel_session(std::shared_ptr<AppState> state, platform::Uuid id) {
  auto sessions = co_await state->sessions.lock();
  const auto found = sessions->find(id);
  if (found == sessions->end()) co_return HttpResponse::text(404, std::string(kSessionNotFound));
  // Only raises the entry's cancel signal, so the reply does not wait for the run to stop.
  found->second.cancel.cancel();
  co_return HttpResponse::text(202, "cancelling");
}

HttpResponse resolve_request(const AppState& state, const platform::Uuid& id, std::string_view request_id,
                             platform::Json value) {
  // A request that belongs to another session is not answered through this one.
  if (!state.pending.resolve_for_session(request_id, id, std::move(value))) {
    // The same 404 for a request that is not pending and for one that belongs to another session.
    return HttpResponse::text(404, std::string(kNoPendingRequest));
  }
  return HttpResponse::text(202, "resolved");
}

}  // namespace morvaine::api_gateway
