#pragma once
//! The session run: a session's planned agents started in waves, each once the agents
//! it depends on have ended, at most `max_concurrency` at a time, with their outcomes
//! collected and the session's start and end announced on the bus.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/platform/semaphore.hpp"

namespace morvaine::orchestrator {

using agent_runtime::AgentOutcome;
using model_client::ImagePart;

//! One planned agent.
struct AgentPlan {
  std::string key;  //!< unique within the plan; dependencies name keys
  std::string name;
  std::string role;
  std::string goal;
  std::vector<ImagePart> images;  //!< for the agent's first message
  std::vector<std::string> depends_on;  //!< keys that must end before this agent starts
  std::optional<std::string> mode;
  //! The conversation the agent continues (a follow-up's one agent); absent otherwise.
  std::optional<std::vector<model_client::ChatMessage>> transcript;
};

struct SessionPlan {
  std::string goal;
  std::vector<AgentPlan> agents;  //!< in request order
  platform::Uuid session_id{};
  //! A follow-up: one agent that continues a prior session's conversation. A crash of
  //! its agent is reported as "agent crashed unexpectedly".
  bool follow_up = false;
};

//! Gives each planned agent its own tool registry. The daemon's source hands out copies
//! of the session's registry (the same tools, policy, terminals, memory store and root).
class ToolSource {
 public:
  virtual ~ToolSource() = default;
  virtual tool_host::ToolRegistry tools_for(std::string_view agent_key) = 0;
};

//! A source that hands every agent a copy of one registry.
class CopyToolSource final : public ToolSource {
 public:
  explicit CopyToolSource(tool_host::ToolRegistry tools) : tools_(std::move(tools)) {}
  tool_host::ToolRegistry tools_for(std::string_view) override { return tools_; }

 private:
  tool_host::ToolRegistry tools_;
};

struct SessionRunResult {
  std::vector<AgentOutcome> outcomes;  //!< in the order the agents' ends were collected
  platform::Uuid session_id{};
  bool cancelled = false;  //!< the run stopped early because the session was cancelled
};

//! A plan that cannot be scheduled. Found before any agent starts; nothing has run.
struct SessionRunError {
  enum class Kind : std::uint8_t {
    DuplicateKey = 0,       //!< "invalid plan: agent key '{}' is used more than once"
    UnknownDependency = 1,  //!< "invalid plan: agent '{}' depends on '{}', which is not in the plan"
    Cycle = 2,              //!< "invalid plan: the dependencies of agent '{}' form a cycle"
  };
  Kind kind = Kind::Cycle;
  std::string key;         //!< the agent the problem was found at
  std::string dependency;  //!< the unknown key (`UnknownDependency` only)

  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const SessionRunError& error);
[[noreturn]] void throw_exception_from_error(const SessionRunError& error, const boost::source_location& location);

using SessionRunOutcome = boost::system::result<SessionRunResult, SessionRunError>;

//! Whether the plan's agents can all be scheduled: unique keys, known dependencies and
//! no cycle. The first problem found, in that order; nothing when the plan can run.
std::optional<SessionRunError> check_plan(const std::vector<AgentPlan>& agents);

//! A session's settings and shared services, read-only during the run. Copies share the
//! tool source, the services and the steer inbox.
struct Orchestrator {
  //! What the user chose; every agent of the session runs with these.
  agent_runtime::AgentSettings settings;
  //! Model, bus, the daemon's pending-request registry, the session's cancel flag and
  //! the loop's timing, handed whole to every agent. The cancel flag is set by the
  //! daemon's cancel route; it is checked before each wave, when each agent task starts,
  //! and by every running agent at its turn boundaries, before its tool calls and while
  //! it waits on the user.
  agent_runtime::AgentServices services;
  std::shared_ptr<ToolSource> tool_source;
  std::size_t max_concurrency = 1;  //!< at least 1
  //! Present only when the plan has exactly one agent; the steer route appends to it.
  std::shared_ptr<agent_runtime::SteerInbox> steer_inbox;
  //! Where each agent task runs; absent: the executor of the coroutine awaiting `run`.
  //! The daemon spreads agents over the runtime's contexts.
  std::function<boost::asio::any_io_executor()> agent_executor;

  //! No steer inbox, agents on the caller's executor; `max_concurrency` 0 becomes 1.
  static Orchestrator create(agent_runtime::AgentSettings settings, agent_runtime::AgentServices services,
                             std::shared_ptr<ToolSource> tool_source, std::size_t max_concurrency);

  //! Publishes `session_started`, checks the plan (an invalid plan ends here with the
  //! error, and no agent starts), runs the waves, reports each agent's end
  //! (`agent_completed` / `agent_failed`) and publishes `session_completed`. Events carry
  //! the plan's session id and no agent id. Agents run as tasks of their own; a task
  //! that faults becomes a failed outcome.
  //! Cancellation: abandoning the run aborts the agent tasks it started.
  boost::asio::awaitable<SessionRunOutcome> run(SessionPlan plan) const;
};

//! One agent task: builds the agent's configuration from the plan and the session's
//! settings, runs it with the session's services (with `explore_start`/`explore_end` around it when the plan has
//! several agents) and returns its outcome. An agent whose session was cancelled before
//! it started ends "cancelled before start" without publishing anything. `permit` is
//! given back when the task ends.
boost::asio::awaitable<AgentOutcome> run_planned_agent(Orchestrator session, AgentPlan plan, platform::Uuid session_id,
                                                       tool_host::ToolRegistry tools, platform::SemaphorePermit permit,
                                                       bool multi);

}  // namespace morvaine::orchestrator
