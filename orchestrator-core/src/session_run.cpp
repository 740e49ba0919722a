// The session run: the plan checked up front, then the waves of agents under the
// concurrency limit, their ends reported, and the session's end announced.
#include <algorithm>
#include <ostream>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/throw_exception.hpp>

#include "morvaine/agent_runtime/limits.hpp"
#include "morvaine/orchestrator/orchestrator.hpp"
#include "morvaine/orchestrator/sessions.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/task.hpp"

namespace morvaine::orchestrator {

using agent_runtime::AgentConfig;
using agent_runtime::RunResult;

// Builds the message from `key`, and from `dependency` for the UnknownDependency kind only. The
// return after the switch covers a `kind` value outside the three cases.
std::string SessionRunError::to_string() const {
  switch (kind) {
    case Kind::DuplicateKey: return "invalid plan: agent key '" + key + "' is used more than once";
    case Kind::UnknownDependency:
      return "invalid plan: agent '" + key + "' depends on '" + dependency + "', which is not in the plan";
    case Kind::Cycle: return "invalid plan: the dependencies of agent '" + key + "' form a cycle";
  }
  return "invalid plan";
}

std::ostream& operator<<(std::ostream& out, const SessionRunError& error) { return out << error.to_string(); }

// Lets `boost::system::result`'s `value()` throw for this error type: it raises a
// `std::runtime_error` whose text is `to_string()`.
void throw_exception_from_error(const SessionRunError& error, const boost::source_location& location) {
  boost::throw_exception(std::runtime_error(error.to_string()), location);
}

// A requested concurrency of zero is raised to one, so a body without `max_concurrency` still runs
// its agents. The steer inbox and the agent executor start empty, and the caller sets them
// afterwards.
Orchestrator Orchestrator::create(agent_runtime::AgentSettings settings, agent_runtime::AgentServices services,
                                  std::shared_ptr<ToolSource> tool_source, std::size_t max_concurrency) {
  return Orchestrator{.settings = std::move(settings),
                      .services = std::move(services),
                      .tool_source = std::move(tool_source),
                      .max_concurrency = std::max<std::size_t>(max_concurrency, 1),
                      .steer_inbox = nullptr,
                      .agent_executor = {}};
}

namespace {

spdlog::logger& logger() { return platform::log::get("morvaine_orchestrator_core"); }

// True for an empty list. An agent with no dependencies is therefore ready in the first wave.
bool all_in(const std::vector<std::string>& keys, const std::set<std::string, std::less<>>& done) {
  return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) { return done.contains(key); });
}

}  // namespace

// The three passes run in this order for a reason. With a repeated key, `done` could never reach
// `agents.size()`, and with an unknown dependency the agent could never become ready. Without the
// first two passes, both plans would be misreported as a Cycle.
std::optional<SessionRunError> check_plan(const std::vector<AgentPlan>& agents) {
  std::set<std::string, std::less<>> keys;
  for (const AgentPlan& agent : agents) {
    if (!keys.insert(agent.key).second) {
      return SessionRunError{SessionRunError::Kind::DuplicateKey, agent.key, {}};
    }
  }
  for (const AgentPlan& agent : agents) {
    for (const std::string& dependency : agent.depends_on) {
      if (!keys.contains(dependency)) {
        return SessionRunError{SessionRunError::Kind::UnknownDependency, agent.key, dependency};
      }
    }
  }
  // The waves as they would run: an agent never reached sits on a cycle (or behind one).
  std::set<std::string, std::less<>> done;
  // Example: A, then B depending on A, then C depending on B gives the waves {A}, {B}, {C}. If A
  // depends on B and B on A, the first pass finds nothing ready.
  while (done.size() < agents.size()) {
    std::vector<std::string> ready;
    for (const AgentPlan& agent : agents) {
      if (!done.contains(agent.key) && all_in(agent.depends_on, done)) ready.push_back(agent.key);
    }
    // Keys are unique here and `done` is still short of every agent, so at least one agent is not
    // done and the loop returns. The agent named is the first one left in plan order, which may
    // only sit behind a cycle.
    if (ready.empty()) {
      for (const AgentPlan& agent : agents) {
        if (!done.contains(agent.key)) return SessionRunError{SessionRunError::Kind::Cycle, agent.key, {}};
      }
    }
    done.insert(ready.begin(), ready.end());
  }
  return std::nullopt;
}

namespace {

// The key and name are kept beside the task, so an agent whose task faulted can still be reported
// under them.
struct Started {
  std::string key;
  std::string name;
  platform::TaskHandle<AgentOutcome> task;
};

// The outcome of an agent task that faulted or was aborted. A follow-up's crash is told
// as the daemon has always told it, under the session log's target.
AgentOutcome crashed(const Started& agent, const std::string& error, const SessionPlan& plan) {
  // For a follow-up, the summary is a fixed text and the error text is left out.
  AgentOutcome outcome;
  outcome.key = agent.key;
  if (plan.follow_up) {
    session_log().error("session {} continuation agent panicked", platform::to_string(plan.session_id));
    outcome.summary = "agent crashed unexpectedly";
  } else {
    logger().warn("agent '{}' ({}) crashed: {}", agent.name, agent.key, error);
    outcome.summary = "agent '" + agent.name + "' crashed: " + error;
  }
  return outcome;
}

}  // namespace

boost::asio::awaitable<SessionRunOutcome> Orchestrator::run(SessionPlan plan) const {
  auto publish = [&](event_bus::EventKind kind) {
    services.bus.publish(event_bus::SessionEvent::create(plan.session_id, std::nullopt, std::move(kind)));
  };
  // Started is published before the check, so even a plan refused here announces its session.
  publish(event_bus::SessionStarted{plan.goal});
  if (auto invalid = check_plan(plan.agents)) co_return *invalid;

  std::set<std::string, std::less<>> done;
  std::vector<AgentOutcome> outcomes;
  // More permits than agents would never be used; clamping also keeps a huge requested
  // limit from reaching the semaphore at all.
  const std::size_t limit = std::clamp<std::size_t>(max_concurrency, 1, std::max<std::size_t>(plan.agents.size(), 1));
  platform::AsyncSemaphore permits(limit);
  bool cancelled = false;
  // Only a run of two or more agents publishes Handoff and Explore events. Only a run of one agent
  // gets the steer inbox.
  const bool multi = plan.agents.size() >= 2;
  const auto own_executor = co_await boost::asio::this_coro::executor;
  // Last: abandoning the run aborts the agent tasks still running.
  platform::TaskGroup agents;

  // Cancel is checked only between waves. Agents already running see it through the shared cancel
  // flag in their services.
  while (done.size() < plan.agents.size()) {
    if (services.cancel.is_cancelled()) {
      cancelled = true;
      break;
    }
    std::vector<const AgentPlan*> ready;
    for (const AgentPlan& agent : plan.agents) {
      if (!done.contains(agent.key) && all_in(agent.depends_on, done)) ready.push_back(&agent);
    }
    if (ready.empty()) co_return SessionRunError{SessionRunError::Kind::Cycle, {}, {}};  // ruled out above

    if (multi) {
      for (const AgentPlan* agent : ready) {
        for (const std::string& dependency : agent->depends_on) {
          // `check_plan` has passed, so every dependency names an agent in the plan and `from` is
          // never the end iterator.
          const auto from = std::find_if(plan.agents.begin(), plan.agents.end(),
                                         [&](const AgentPlan& a) { return a.key == dependency; });
          publish(event_bus::Handoff{from->name, agent->name, agent->name + " is ready now that its inputs are complete"});
        }
      }
    }

    // Every agent of the wave starts before any is awaited; the permit is taken here
    // and given back by the agent's task when it ends.
    std::vector<Started> wave;
    for (const AgentPlan* agent : ready) {
      // With 2 permits and a wave of 5 agents, the third acquire waits until an earlier agent
      // releases its permit. No join starts until the whole wave has been spawned.
      platform::SemaphorePermit permit = co_await permits.acquire();
      tool_host::ToolRegistry tools = tool_source->tools_for(agent->key);
      // The configured executor is asked once per agent. Without one, every agent runs on the
      // run's own executor.
      const auto executor = agent_executor ? agent_executor() : own_executor;
      auto task = agents.spawn(executor, run_planned_agent(*this, *agent, plan.session_id, std::move(tools),
                                                           std::move(permit), multi));
      wave.push_back(Started{agent->key, agent->name, std::move(task)});
    }

    for (Started& agent : wave) {
      // The tasks are joined in wave order, not in the order they finish, so the outcomes keep
      // plan order within each wave.
      auto ended = co_await agent.task.join();
      AgentOutcome outcome = ended.completed() && ended.value ? std::move(*ended.value)
                                                              : crashed(agent, ended.error_text(), plan);
      // A failed or crashed agent still counts as done. Its dependents then run in a later wave.
      done.insert(outcome.key);
      // An agent the cancel ended (before or during its run) means the session stopped early.
      if (outcome.cancelled) cancelled = true;
      if (!outcome.ok) {
        logger().warn("agent '{}' failed: {}", outcome.key, outcome.summary);
        publish(event_bus::AgentFailed{outcome.key, outcome.summary});
      } else {
        publish(event_bus::AgentCompleted{outcome.key, outcome.summary});
      }
      outcomes.push_back(std::move(outcome));
    }
  }

  // The agents that succeeded count as merged, and the rest of the outcomes count as failed.
  // Agents left unrun by a cancel have no outcome and are in neither count.
  const auto merged = static_cast<std::uint64_t>(
      std::count_if(outcomes.begin(), outcomes.end(), [](const AgentOutcome& o) { return o.ok; }));
  publish(event_bus::SessionCompleted{merged, outcomes.size() - merged});
  co_return SessionRunResult{std::move(outcomes), plan.session_id, cancelled};
}

// Every argument is taken by value, so the coroutine frame owns its own copies for as long as the
// task runs.
boost::asio::awaitable<AgentOutcome> run_planned_agent(Orchestrator session, AgentPlan plan, platform::Uuid session_id,
                                                       tool_host::ToolRegistry tools, platform::SemaphorePermit permit,
                                                       bool multi) {
  if (session.services.cancel.is_cancelled()) co_return AgentOutcome::cancelled_before_start(std::move(plan.key));

  AgentConfig config =
      AgentConfig::create(plan.name, plan.role, plan.goal, session_id, session.settings).with_images(plan.images);
  config.mode = plan.mode;
  config.transcript = std::move(plan.transcript);
  // A single agent gets the session's steer inbox. Agents of a multi-agent run never do.
  if (!multi) config.steer_inbox = session.steer_inbox;

  const std::string id = platform::to_string(config.agent_id);
  auto publish = [&](event_bus::EventKind kind) {
    session.services.bus.publish(event_bus::SessionEvent::create(session_id, std::nullopt, std::move(kind)));
  };
  if (multi) publish(event_bus::ExploreStart{id, plan.goal, plan.name, agent_runtime::model_id_for(config.settings)});

  const agent_runtime::AgentRun run{std::move(config), session.services, std::move(tools)};
  RunResult result = co_await run.run();

  if (multi) publish(event_bus::ExploreEnd{id, result.has_value()});
  // The permit is released after ExploreEnd is published, which lets the next waiting agent of the
  // wave start.
  permit.release();

  AgentOutcome outcome;
  outcome.key = std::move(plan.key);
  // A successful run fills in its summary, transcript, agent id and token counts, and `ok` is set
  // only here.
  if (result) {
    outcome.summary = std::move(result->summary);
    outcome.transcript = std::move(result->transcript);
    outcome.agent_id = result->agent_id;
    outcome.input_tokens = result->input_tokens;
    outcome.output_tokens = result->output_tokens;
    outcome.ok = true;
  } else {
    // A failed run keeps its error text as the summary and keeps its transcript. The agent id is
    // taken from the run's config.
    outcome.summary = result.error().to_string();
    outcome.transcript = std::move(result.error().transcript);
    outcome.agent_id = run.config.agent_id;
    // Only an error of kind Cancelled marks the outcome cancelled. Any other error is a plain
    // failure.
    outcome.cancelled = result.error().kind == agent_runtime::AgentError::Kind::Cancelled;
  }
  co_return outcome;
}

}  // namespace morvaine::orchestrator
