// Steering: a message for the agent of a running one-agent session.
#include "morvaine/platform/text.hpp"
#include "sessions/sessions.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

asio::awaitable<HttpResponse> steer_session(std::shared_ptr<AppState> state, platform::Uuid id, SteerBody body) {
  // The length rule comes first, before any lock, whatever the session.
  const std::string_view trimmed = platform::trim(body.message);
  const std::size_t chars = platform::char_count(trimmed);
  if (chars == 0 || chars > kMaxSteerChars) co_return HttpResponse::text(400, std::string(kSteerLength));

  auto sessions = co_await state->sessions.lock();
  const auto found = sessions->find(id);
  if (found == sessions->end()) co_return HttpResponse::text(409, std::string(kSessionNotFound));
  const SessionEntry& entry = found->second;
  if (!entry.is_running()) co_return HttpResponse::text(409, std::string(kAgentFinished));
  if (!entry.steer_inbox) co_return HttpResponse::text(409, std::string(kNoSteerInbox));
  // The agent loop closes its inbox when it ends: a message it can no longer read is
  // refused rather than accepted and lost.
  if (!entry.steer_inbox->push(std::string(trimmed))) co_return HttpResponse::text(409, std::string(kAgentFinished));
  co_return HttpResponse::empty(202);
}

}  // namespace morvaine::api_gateway
