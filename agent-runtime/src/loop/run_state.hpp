#pragma once
// The state one `AgentRun::run` owns for its whole life, and the steps of a turn that
// work on it. Internal to the loop.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/agent_runtime/output.hpp"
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

  // Loop guards, for the whole run.
  //! Turns in a row that produced no usable action.
  std::uint32_t stalled_turns = 0;
  //! The last non-empty reply text of a turn without a usable action.
  std::optional<std::string> last_reply_text;
  //! The latest single-call or batch signature that differed from the one before.
  std::optional<std::string> last_call_signature;
  //! How many times in a row the last signature came again.
  std::uint32_t repeat_count = 0;
  //! The current single call has the last signature.
  bool identical_call = false;
  //! The observation body of the last `check_terminal` call.
  std::optional<std::string> last_check_output;

  //! The turn just ended sent a finish back (a finishing check, or steering that came in
  //! as it was accepted): the next turn answers it and may go past the step budget.
  bool answer_owed = false;

  // Finishing checks, for the whole run.
  bool recheck_given = false;
  bool background_check_done = false;
  std::uint32_t stop_hook_refusals = 0;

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

//! The session was cancelled during the model turn: the request or the back-off was
//! abandoned and no further request is made.
struct ModelCancelled {};

//! A turn either goes on (nothing) or ends the run with its result.
using TurnEnd = std::optional<RunResult>;

// The model turn: "Thinking", the request, the streamed reply with its retries, the
// assistant message and the parse. A cancel ends the request or the back-off at once.
boost::asio::awaitable<std::variant<ModelTurn, ModelFailure, ModelCancelled>> model_turn(RunState& state);

// The action side for tool calls: a single call or a parallel batch. Appends one
// observation, or ends the run when the session was cancelled before the call.
boost::asio::awaitable<TurnEnd> dispatch_tool(RunState& state, const AgentAction::Tool& call);
boost::asio::awaitable<TurnEnd> dispatch_batch(RunState& state, const AgentAction::Tools& batch);

//! What the session's rules say about a risky call before anybody is asked.
struct ApprovalDecision {
  enum class Kind : std::uint8_t { allow, refuse, ask };
  Kind kind = Kind::ask;
  std::string refusal;  //!< the deny-list text (`refuse` only)
};
// The deciding rules: deny list (commands only), then file writes, then commands and MCP
// tools (level, allow list, approve-all), then any other labelled tool (approve-all).
// `command` is present for a tool that runs commands only. `protected_write`: a file write that
// changes a configuration file deciding what runs later (tool_host/protected_files.hpp),
// decided like a command that is not on the allow list. No policy: ask.
ApprovalDecision decide_approval(const tool_host::SessionPolicy* policy, std::string_view tool,
                                 const tool_host::ToolTraits& traits, const std::optional<std::string>& command,
                                 bool protected_write = false);

//! The end of the approval step of one call.
struct Approval {
  enum class Verdict : std::uint8_t { allowed, refused, cancelled };
  Verdict verdict = Verdict::allowed;
  std::string refusal;  //!< the observation's text (`refused` only)
};
// The approval step: allowed unless the configuration requires approval and the tool has
// a risk label; then decided by the rules, asking the user (`confirm_request`) when they
// leave it open. `cancelled`: the session was cancelled while the user was asked.
boost::asio::awaitable<Approval> approve_call(RunState& state, const std::string& tool, const platform::Json& args);

// What the session's registry says a named tool does, in the parser's form.
inline ToolTraitsOf registry_traits(const RunState& state) {
  return [&tools = state.run.tools](std::string_view name) { return tools.traits_of(name); };
}

// The loop's own tools ("ask_question", "update_todos", "launch_subagent"): they never
// reach the registry. `run_own_tool` closes the step group, appends the observation and
// ends the turn, or ends the run when the session is cancelled while it waits.
bool is_own_tool(std::string_view tool);
boost::asio::awaitable<TurnEnd> run_own_tool(RunState& state, const std::string& tool, const platform::Json& args);
// The `status` of a `check_terminal` call that asks to wait ("wait_s" a JSON integer above 0).
void announce_terminal_wait(RunState& state, const platform::Json& args);

// Asks the user: registers `request_id` (owned by the run's session) with the pending
// registry, then publishes `announcement` (the event carrying the id), then waits for
// the answer without a time-out. The session's cancel flag ends the wait. Pass the
// announcement as a named variable (a GCC 12 pitfall, see morvaine/platform/task.hpp).
boost::asio::awaitable<UserAnswer> ask_user(RunState& state, std::string request_id,
                                            event_bus::EventKind announcement);

// End path 1: closes the step group, publishes `agent_completed`, yields the report; a
// run whose session was cancelled ends as cancelled instead.
RunResult finish_run(RunState& state, std::string summary);
// A failed end of the run: closes the step group; the error with the run's token totals.
RunResult failed_run(RunState& state, AgentError error);
// The session's cancel flag seen at a turn boundary or before a tool call.
RunResult cancelled_run(RunState& state);

// Before a finish is accepted: messages the user sent during the turn are delivered and
// hold the finish off (true; the run goes on to read them); with none the inbox closes.
bool steering_holds_finish(RunState& state);

// The "{label} — retrying ({n}/4)" back-off of a transient model failure.
std::chrono::milliseconds transient_backoff(bool status_error, std::uint32_t attempts_before);

// Loop guards.

//! A guard's word on an action: nothing lets it go on; otherwise it ends here, the turn
//! (an empty `TurnEnd`) or the run.
using GuardEnd = std::optional<TurnEnd>;
// Before a single call: notes a further call of the reply that will not run.
void note_discarded_call(RunState& state, std::string_view reply_text, const AgentAction::Tool& call);
// Before a single call: refuses the third and later identical call in a row (with a
// note, inspect-only tools up to their fifth issue) or stops the run.
GuardEnd guard_repeated_call(RunState& state, const AgentAction::Tool& call);
// Before a batch runs (its calls after the cut): true when it was refused with a note.
bool refuse_repeated_batch(RunState& state, std::span<const BatchCall> calls);
// After a `check_terminal` call: `observation` as it is, or with the note that the
// third identical poll in a row saw no new output. `body` is the unspilled text.
std::string guard_check_output(RunState& state, const std::string& tool, const std::string& body,
                               std::string observation);
// A turn without a usable action: a nudge for the next turn, or the stop after five.
TurnEnd unusable_reply(RunState& state, const ModelTurn& turn);

// Finishing checks.

// The project's "stop" hooks on a proposed summary: nothing when they let it through,
// else their reason.
boost::asio::awaitable<std::optional<std::string>> evaluate_stop_hooks(const AgentRun& run, std::string summary);
// A done action: the re-check, the background-command hold, the stop hooks, then the
// end of the run. A check that objects appends its message and ends the turn.
boost::asio::awaitable<TurnEnd> propose_done(RunState& state, const AgentAction::Done& done);
// A reply with the done marker: only the stop hooks, then the end of the run.
boost::asio::awaitable<TurnEnd> finish_on_marker(RunState& state, std::string summary);

// Usage and spend.

//! US dollars per million tokens.
struct Prices {
  double input = 0.0;
  double output = 0.0;
};
//! The price table: by the configured class, whatever model actually answers.
Prices prices_for(model_client::ModelClass model_class);
//! The cost estimate of `totals`: cache reads at a tenth of the input price, short cache
//! writes at 1.25 times it, one-hour writes at twice it.
double estimate_spend(const TokenTotals& totals, model_client::ModelClass model_class);
//! The `usage` event of one reply; `breakdown` is the transcript's before the reply's
//! own assistant message, `total_tokens` the run's input plus output after the reply.
event_bus::Usage usage_figures(const model_client::ChatResponse& response, const TranscriptBreakdown& breakdown,
                               std::uint64_t total_tokens, std::uint32_t reserved_tokens, double spend_usd);
// Adds a reply's five token figures to the run's totals.
void account_reply(RunState& state, const model_client::ChatResponse& response);
// Adds input and output tokens that carry no cache figures: a compaction reply, or the
// totals of a finished sub-agent run, priced at this run's class.
void add_tokens(RunState& state, std::uint64_t input_tokens, std::uint64_t output_tokens);
// Publishes the `usage` event of a reply whose figures are already accounted, before its
// assistant message is appended.
void publish_usage(RunState& state, const model_client::ChatResponse& response);
// Step 2 of every turn: once the spend reaches the pause threshold, asks the user
// whether to go on. Ends the run when the answer is "pause" or the session is cancelled
// while it waits.
boost::asio::awaitable<TurnEnd> spend_check(RunState& state);

// Context compaction.

//! The measured size above which the transcript is compacted: 9/4 bytes per token of
//! the window (200000 when absent or 0), at least 24000.
std::uint64_t compaction_threshold(std::optional<std::uint32_t> context_window);
//! Bytes of text of every message but the first.
std::uint64_t measured_size(const std::vector<model_client::ChatMessage>& transcript);
// Step 3 of every turn: replaces the history by a summary when the transcript has
// outgrown its threshold; a failed, empty or timed-out summary keeps it.
boost::asio::awaitable<void> compact_transcript(RunState& state);

}  // namespace morvaine::agent_runtime::detail
