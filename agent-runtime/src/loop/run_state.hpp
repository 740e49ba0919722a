#pragma once
// The state one `AgentRun::run` owns for its whole life, and the steps of a turn that
// work on it. Internal to the loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/agent_runtime/protocol.hpp"
#include "morvaine/agent_runtime/step_groups.hpp"
#include "morvaine/model_client/chat.hpp"

namespace morvaine::agent_runtime::detail {

inline constexpr std::uint32_t kBaseOutputLimit = 8192;
inline constexpr float kTurnTemperature = 0.2f;
inline constexpr std::uint32_t kMaxTransientRetries = 4;

//! Token totals over every model call of a run.
struct TokenTotals {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t cache_write_1h = 0;
};

struct RunState {
  explicit RunState(const AgentRun& r) : run(r) {}

  const AgentRun& run;
  //! The conversation; message 0 is the system message.
  std::vector<model_client::ChatMessage> transcript;
  std::uint32_t turns = 0;
  //! Byte length of the tool catalogue text, measured once at the start (usage shares).
  std::size_t catalogue_length = 0;
  TokenTotals totals;
  double spend = 0.0;
  double spend_chunk = 0.0;
  double pause_threshold = 0.0;
  //! Starts as the configuration's model override; then the model each reply names.
  std::optional<std::string> reported_model;
  //! The current turn's request, kept for its retries.
  model_client::ChatRequest request;
  std::uint32_t output_limit = kBaseOutputLimit;
  std::uint32_t retry_attempts = 0;
  //! The open "Exploring the codebase" step group.
  ExploreGroup explore;

  // Publishes one event of this run (the run's session and agent ids).
  void publish(event_bus::EventKind kind) const;
  // Appends a user message.
  void append_user(std::string text, std::vector<model_client::ImagePart> images = {});
};

//! What the model turn hands to the action side.
struct ModelTurn {
  std::string reply_text;      //!< the response text, trimmed
  std::string reasoning_text;  //!< every reasoning piece of the answering attempt
  std::optional<AgentAction> action;
  bool cut_off = false;    //!< the reply counts as cut short by the output limit
  bool no_output = false;  //!< both the reply text and the trimmed reasoning are empty
  bool done_marker = false;  //!< the reply carries "<<DONE>>" and goes to the finishing path
};

//! A model failure that the retries did not cure: the text the user sees.
struct ModelFailure {
  std::string text;
};

//! A turn either goes on (nothing) or ends the run with its result.
using TurnEnd = std::optional<RunResult>;

// The model turn: "Thinking", the request, the streamed reply with its retries, the
// assistant message and the parse.
boost::asio::awaitable<std::variant<ModelTurn, ModelFailure>> model_turn(RunState& state);

// The action side for tool calls: a single call or a parallel batch. Appends one
// observation, or ends the run when the session was cancelled before the call.
boost::asio::awaitable<TurnEnd> dispatch_tool(RunState& state, const AgentAction::Tool& call);
boost::asio::awaitable<TurnEnd> dispatch_batch(RunState& state, const AgentAction::Tools& batch);

// Asks the user: registers `request_id` (owned by the run's session) with the pending
// registry, then publishes `announcement` (the event carrying the id), then waits for
// the answer without a time-out. The session's cancel flag ends the wait. Pass the
// announcement as a named variable: GCC 12 corrupts aggregate temporaries handed
// straight to a coroutine.
boost::asio::awaitable<UserAnswer> ask_user(RunState& state, std::string request_id,
                                            event_bus::EventKind announcement);

// End path 1: closes the step group, publishes `agent_completed`, yields the report.
RunResult finish_run(RunState& state, std::string summary);
// The session's cancel flag seen at a turn boundary or before a tool call.
RunResult cancelled_run(RunState& state);

// The "{label} — retrying ({n}/4)" back-off of a transient model failure.
std::chrono::milliseconds transient_backoff(bool status_error, std::uint32_t attempts_before);

}  // namespace morvaine::agent_runtime::detail
