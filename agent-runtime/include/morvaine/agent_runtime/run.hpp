#pragma once
//! The results of an agent run (`RunReport` on success, `AgentError` on failure) and the
//! `AgentOutcome` the session run makes of each planned agent. Both results carry the
//! transcript as it stood at the end, so the caller can keep it for a follow-up.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "morvaine/model_client/chat.hpp"
#include "morvaine/platform/ids.hpp"

namespace morvaine::agent_runtime {

using model_client::ChatMessage;

//! A run that ended normally: finished, stopped by a loop guard, or paused at its spend
//! budget (the summary says which).
struct RunReport {
  std::string summary;
  std::vector<ChatMessage> transcript;  //!< including the last assistant message
  platform::Uuid agent_id{};
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint32_t turns = 0;  //!< turns begun
};

//! A run that failed.
struct AgentError {
  enum class Kind : std::uint8_t {
    Model = 0,       //!< "model error: {}"
    StepBudget = 1,  //!< "step budget ({}) exhausted before completion"
    Cancelled = 2,   //!< "cancelled while running": the session was cancelled mid-run
  };

  Kind kind = Kind::Model;
  std::string text;          //!< the model failure's text (`Model` only)
  std::uint32_t steps = 0;   //!< the step budget (`StepBudget` only)
  std::vector<ChatMessage> transcript;  //!< as it stood when the run ended
  //! What the run's model calls used before it failed; a parent adds a failed
  //! sub-agent's figures to its own as it does a finished one's.
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  static AgentError model(std::string text, std::vector<ChatMessage> transcript);
  static AgentError step_budget(std::uint32_t steps, std::vector<ChatMessage> transcript);
  static AgentError cancelled(std::vector<ChatMessage> transcript);

  //! The display text.
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const AgentError& error);

//! Lets `RunResult::value()` throw; prefer checking the result.
[[noreturn]] void throw_exception_from_error(const AgentError& error, const boost::source_location& location);

using RunResult = boost::system::result<RunReport, AgentError>;

//! The end of one planned agent of a session run.
struct AgentOutcome {
  std::string key;      //!< the agent plan's key
  //! The run's summary; the error's display text; "cancelled before start"; or the
  //! crash text of a task that faulted.
  std::string summary;
  std::vector<ChatMessage> transcript;  //!< empty when the agent never ran or crashed
  platform::Uuid agent_id{};            //!< nil when the agent never ran or crashed
  std::uint64_t input_tokens = 0;       //!< totals on success, else 0
  std::uint64_t output_tokens = 0;
  bool ok = false;  //!< the run succeeded
  //! The session's cancel ended the agent: before it started, or while it ran.
  bool cancelled = false;

  //! The outcome of an agent that did not start because the session was cancelled.
  static AgentOutcome cancelled_before_start(std::string key);
};

inline constexpr std::string_view kCancelledBeforeStart = "cancelled before start";
//! The display text of `AgentError::Kind::Cancelled`.
inline constexpr std::string_view kCancelledWhileRunning = "cancelled while running";

}  // namespace morvaine::agent_runtime
