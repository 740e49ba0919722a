#pragma once
//! `AgentRun`: one agent's configuration together with the shared services its run works
//! with (`AgentServices`), and `AgentRun::run`, the turn loop that drives the agent from
//! its goal to its summary.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "morvaine/agent_runtime/cancel.hpp"
#include "morvaine/agent_runtime/config.hpp"
#include "morvaine/agent_runtime/run.hpp"
#include "morvaine/event_bus/bus.hpp"
#include "morvaine/event_bus/pending.hpp"
#include "morvaine/model_client/model_client.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/oneshot.hpp"
#include "morvaine/tool_host/host.hpp"

namespace morvaine::agent_runtime {

//! The clock and the waits of a run, replaceable so that tests of the back-off take
//! milliseconds instead of half a minute.
struct LoopTiming {
  using Clock = std::chrono::steady_clock;

  //! A monotonic clock for elapsed times (the `thinking` duration).
  std::function<Clock::time_point()> now;
  //! Waits `delay` on the caller's executor (the back-off between model attempts).
  //! Cancellation: throws `system_error(operation_aborted)`.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  //! How long a compaction call may take before it is abandoned and the full history kept.
  std::chrono::milliseconds compaction_timeout{std::chrono::seconds(90)};

  //! `steady_clock` and an Asio timer.
  static LoopTiming real();
};

//! The shared services a run works with. A session builds one value with the daemon's
//! registries and its own cancel flag; each of its agent runs, and their sub-agents, get
//! a copy of that whole value, so that no run can end up waiting on a registry the IDE's
//! answers never reach. Copies share the model, bus, registry and flag.
struct AgentServices {
  //! Every field but `timing` is required: there is no default registry or flag.
  AgentServices(std::shared_ptr<model_client::ModelClient> model, event_bus::EventBus bus,
                event_bus::PendingRequests pending, CancelFlag cancel, LoopTiming timing = LoopTiming::real());

  //! The daemon's one model client.
  std::shared_ptr<model_client::ModelClient> model;
  event_bus::EventBus bus;
  //! Where the run's questions wait for the IDE's answers: the daemon's shared registry.
  event_bus::PendingRequests pending;
  //! The session's cancel flag.
  CancelFlag cancel;
  LoopTiming timing;
};

//! The record a run works on. The run only reads it; everything it changes lives in the
//! run's own state. The caller keeps the record alive while `run` is awaited.
struct AgentRun {
  AgentConfig config;
  AgentServices services;
  //! The agent's own copy of the session's registry: the same tools, policy, terminals
  //! and memory store.
  tool_host::ToolRegistry tools;

  //! Drives the agent turn by turn until it finishes, is stopped, pauses at its spend
  //! budget, fails on the model, uses up `max_steps`, or sees the cancel flag. Publishes
  //! its events on the services' bus; hands the transcript back in either result.
  //!
  //! Cancellation: the flag is read at the top of every turn and before every tool call,
  //! and setting it ends the current wait at once (the model request, a back-off, a
  //! compaction call, a tool call, a stop hook, a question to the user); the run then
  //! yields the `Cancelled` error, never a report. Asio cancellation of the awaiting
  //! coroutine abandons the run at its current wait.
  boost::asio::awaitable<RunResult> run() const;
};

//! What a wait on the user ended with.
struct UserAnswer {
  //! The answer; nothing when the request was dropped without one.
  std::optional<platform::Json> answer;
  //! The session was cancelled while the run waited; the run must end as cancelled.
  bool cancelled = false;
};

//! Waits, without a time-out, for the answer to the request `request_id` that the caller
//! registered on the run's pending registry (and announced). Setting the run's cancel
//! flag ends the wait at once with `cancelled`; the request is then removed from the
//! registry.
boost::asio::awaitable<UserAnswer> await_user_answer(const AgentRun& run, std::string request_id,
                                                     platform::OneShotReceiver<platform::Json> answer);

}  // namespace morvaine::agent_runtime
