#pragma once
//! The session routes: creation and its run, follow-up, steering, status, cancel and the
//! answers to pending requests. Each route is a thin handler (`*_route`) that extracts
//! the path and body and calls the function of the same name, which tests call directly.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "morvaine/orchestrator/orchestrator.hpp"
#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/tool_host/host.hpp"
#include "morvaine/tool_host/policy.hpp"
#include "routes/routes.hpp"
#include "sessions/body.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {

//! What creation and follow-up answer: the new session's id, or a status and text.
using SessionIdResult = boost::system::result<platform::Uuid, RouteError>;

// ---------------------------------------------------------------------------------------
// Creation and run

inline constexpr std::string_view kAtLeastOneAgent = "at least one agent is required";
inline constexpr std::string_view kExtraRootsSentence =
    "\n\nThis session also covers these folders; use absolute paths for them: ";

//! Resolves the root (and extra roots), builds the policy, tools, orchestrator and plan,
//! starts the event log, stores the entry and starts `run_new_session` in the
//! background. Waits only for the `sessions` lock, never for the run. Every refusal
//! is 400 with its text.
boost::asio::awaitable<SessionIdResult> create_session(std::shared_ptr<AppState> state, CreateSessionBody body);

//! One session's tool registry: the local tools bound to its workspace (root and extra
//! roots) and `policy`, running their file work on the state's pool. Does not fail.
tool_host::LocalToolHost build_session_tools(AppState& state, platform::Workspace workspace,
                                             std::shared_ptr<const tool_host::SessionPolicy> policy);

//! The run task of a created session: runs the plan, stores the report (an empty one
//! when the run ended without a report) and the chosen agent's transcript in the entry,
//! then writes the session file. A run that crashes, or whose plan cannot be scheduled,
//! is logged and closed with its own `session_completed` {merged 0, rejected 1}.
boost::asio::awaitable<void> run_new_session(orchestrator::Orchestrator orchestrator, orchestrator::SessionPlan plan,
                                             event_bus::EventBus bus, std::shared_ptr<AppState> state,
                                             Transcript transcript, platform::Uuid session_id);

// ---------------------------------------------------------------------------------------
// Follow-up

inline constexpr std::string_view kSessionNotFound = "session not found";
inline constexpr std::string_view kNoTranscript =
    "prior session has no transcript to continue from (it may still be running)";

//! Starts a new one-agent session that continues the prior session's transcript with
//! `body.message`, inheriting its agent, root, policy and settings unless the body
//! overrides them. 400 "session not found" / `kNoTranscript`.
boost::asio::awaitable<SessionIdResult> continue_session(std::shared_ptr<AppState> state, platform::Uuid prior_id,
                                                         ContinueSessionBody body);

//! Everything the run of a follow-up session needs, owned by its task.
struct FollowUpRun {
  std::optional<double> spend_chunk_usd;
  std::string message;
  std::string agent_name;
  std::string agent_role;
  std::vector<model_client::ChatMessage> prior_transcript;
  std::vector<ImagePart> images;
  std::optional<std::string> agent_mode;
  std::optional<std::string> model_override;
  std::optional<std::string> reasoning_effort;
  std::optional<std::uint32_t> context_size;
  std::shared_ptr<agent_runtime::SteerInbox> steer_inbox;
  tool_host::LocalToolHost tools;
  //! The new entry's flag: cancelling the follow-up stops its agent.
  agent_runtime::CancelFlag cancel;
  Transcript transcript;
  std::shared_ptr<AppState> state;
  platform::Uuid session_id{};
  bool require_approval = false;
  bool autopilot = false;
  bool privacy_strict = false;
  model_client::ModelClass model_class = model_client::kDefaultModelClass;
  //! The agent loop's clock and waits (tests shorten the back-off).
  agent_runtime::LoopTiming timing = agent_runtime::LoopTiming::real();
};

//! Runs the follow-up's one agent and reports it as a one-agent session
//! (`session_started`, `agent_completed`/`agent_failed`, `session_completed`), stores its
//! transcript and an empty report, then writes the session file. A crash of the agent is
//! logged and reported as "agent crashed unexpectedly".
boost::asio::awaitable<void> run_follow_up(FollowUpRun run);

// ---------------------------------------------------------------------------------------
// Steering, status, cancel, resolve

inline constexpr std::size_t kMaxSteerChars = 20000;
inline constexpr std::string_view kSteerLength = "message must be 1\u201320000 characters";
inline constexpr std::string_view kAgentFinished = "the agent has already finished";
inline constexpr std::string_view kNoSteerInbox = "this run can't take messages while it works";
inline constexpr std::string_view kNoPendingRequest = "no pending request with that id";

//! Queues the trimmed message for the session's agent: 202 with an empty body, 400
//! `kSteerLength`, or 409 with "session not found", `kAgentFinished` or `kNoSteerInbox`.
boost::asio::awaitable<HttpResponse> steer_session(std::shared_ptr<AppState> state, platform::Uuid id, SteerBody body);

//! 200 {"goal","id","outcomes","status"} or 404 "session not found".
boost::asio::awaitable<HttpResponse> get_session(std::shared_ptr<AppState> state, platform::Uuid id);

//! Raises the session's cancel flag: 202 "cancelling" or 404 "session not found".
boost::asio::awaitable<HttpResponse> cancel_session(std::shared_ptr<AppState> state, platform::Uuid id);

//! Hands `value` to the waiter of `request_id`, when that request is pending and does
//! not belong to another session: 202 "resolved", else 404 `kNoPendingRequest`.
HttpResponse resolve_request(const AppState& state, const platform::Uuid& id, std::string_view request_id,
                             platform::Json value);

// ---------------------------------------------------------------------------------------
// Route handlers (path and body extraction, then the functions above)

Handler create_session_route(std::shared_ptr<AppState> state);
Handler get_session_route(std::shared_ptr<AppState> state);
Handler cancel_session_route(std::shared_ptr<AppState> state);
Handler steer_session_route(std::shared_ptr<AppState> state);
Handler continue_session_route(std::shared_ptr<AppState> state);
Handler resolve_request_route(std::shared_ptr<AppState> state);

}  // namespace morvaine::api_gateway
