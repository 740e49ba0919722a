// The session run: the plan checked up front, then the waves of agents under the
// concurrency limit, their ends reported, and the session's end announced.
#include <algorithm>
#include <ostream>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/throw_exception.hpp>

#include "morvaine/orchestrator/orchestrator.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/task.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on the frames of larger coroutines that
// it inlines (Asio's frame allocator pairs its own new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvaine::orchestrator {

using agent_runtime::AgentConfig;
using agent_runtime::RunResult;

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

void throw_exception_from_error(const SessionRunError& error, const boost::source_location& location) {
  boost::throw_exception(std::runtime_error(error.to_string()), location);
}

Orchestrator Orchestrator::create(std::shared_ptr<model_client::ModelClient> model,
                                  std::shared_ptr<ToolSource> tool_source, event_bus::EventBus bus,
                                  std::size_t max_concurrency) {
  return Orchestrator{.spend_chunk_usd = std::nullopt,
                      .model_override = std::nullopt,
                      .reasoning_effort = std::nullopt,
                      .context_window = std::nullopt,
                      .model = std::move(model),
                      .tool_source = std::move(tool_source),
                      .bus = std::move(bus),
                      .cancel = agent_runtime::CancelFlag(),
                      .pending = event_bus::PendingRequests(),
                      .max_concurrency = std::max<std::size_t>(max_concurrency, 1)};
}

namespace {

spdlog::logger& logger() { return platform::log::get("morvaine_orchestrator_core"); }

bool all_in(const std::vector<std::string>& keys, const std::set<std::string, std::less<>>& done) {
  return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) { return done.contains(key); });
}

// A plan runs only when every agent can start: unique keys, known dependencies, and no
// cycle. Checked before anything starts, so a bad plan never leaves half a session.
std::optional<SessionRunError> check_plan(const SessionPlan& plan) {
  std::set<std::string, std::less<>> keys;
  for (const AgentPlan& agent : plan.agents) {
    if (!keys.insert(agent.key).second) {
      return SessionRunError{SessionRunError::Kind::DuplicateKey, agent.key, {}};
    }
  }
  for (const AgentPlan& agent : plan.agents) {
    for (const std::string& dependency : agent.depends_on) {
      if (!keys.contains(dependency)) {
        return SessionRunError{SessionRunError::Kind::UnknownDependency, agent.key, dependency};
      }
    }
  }
  // The waves as they would run: an agent never reached sits on a cycle (or behind one).
  std::set<std::string, std::less<>> done;
  while (done.size() < plan.agents.size()) {
    std::vector<std::string> ready;
    for (const AgentPlan& agent : plan.agents) {
      if (!done.contains(agent.key) && all_in(agent.depends_on, done)) ready.push_back(agent.key);
    }
    if (ready.empty()) {
      for (const AgentPlan& agent : plan.agents) {
        if (!done.contains(agent.key)) return SessionRunError{SessionRunError::Kind::Cycle, agent.key, {}};
      }
    }
    done.insert(ready.begin(), ready.end());
  }
  return std::nullopt;
}

struct Started {
  std::string key;
  std::string name;
  platform::TaskHandle<AgentOutcome> task;
};

AgentOutcome crashed(const Started& agent, const std::string& error) {
  logger().warn("agent '{}' ({}) crashed: {}", agent.name, agent.key, error);
  AgentOutcome outcome;
  outcome.key = agent.key;
  outcome.summary = "agent '" + agent.name + "' crashed: " + error;
  return outcome;
}

}  // namespace

boost::asio::awaitable<SessionRunOutcome> Orchestrator::run(SessionPlan plan) const {
  auto publish = [&](event_bus::EventKind kind) {
    bus.publish(event_bus::SessionEvent::create(plan.session_id, std::nullopt, std::move(kind)));
  };
  publish(event_bus::SessionStarted{plan.goal});
  if (auto invalid = check_plan(plan)) co_return *invalid;

  std::set<std::string, std::less<>> done;
  std::vector<AgentOutcome> outcomes;
  // More permits than agents would never be used; clamping also keeps a huge requested
  // limit from reaching the semaphore at all.
  const std::size_t limit = std::clamp<std::size_t>(max_concurrency, 1, std::max<std::size_t>(plan.agents.size(), 1));
  platform::AsyncSemaphore permits(limit);
  bool cancelled = false;
  const bool multi = plan.agents.size() >= 2;
  const auto own_executor = co_await boost::asio::this_coro::executor;
  // Last: abandoning the run aborts the agent tasks still running.
  platform::TaskGroup agents;

  while (done.size() < plan.agents.size()) {
    if (cancel.is_cancelled()) {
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
      platform::SemaphorePermit permit = co_await permits.acquire();
      tool_host::LocalToolHost tools = tool_source->tools_for(agent->key);
      const auto executor = agent_executor ? agent_executor() : own_executor;
      auto task = agents.spawn(executor, run_planned_agent(*this, *agent, plan.session_id, std::move(tools),
                                                           std::move(permit), multi));
      wave.push_back(Started{agent->key, agent->name, std::move(task)});
    }

    for (Started& agent : wave) {
      auto ended = co_await agent.task.join();
      AgentOutcome outcome = ended.completed() && ended.value ? std::move(*ended.value)
                                                              : crashed(agent, ended.error_text());
      done.insert(outcome.key);
      // An agent the cancel ended (before or during its run) means the session stopped early.
      if (!outcome.ok && (outcome.summary == agent_runtime::kCancelledBeforeStart ||
                          outcome.summary == agent_runtime::kCancelledWhileRunning)) {
        cancelled = true;
      }
      if (!outcome.ok) {
        logger().warn("agent '{}' failed: {}", outcome.key, outcome.summary);
        publish(event_bus::AgentFailed{outcome.key, outcome.summary});
      } else {
        publish(event_bus::AgentCompleted{outcome.key, outcome.summary});
      }
      outcomes.push_back(std::move(outcome));
    }
  }

  const auto merged = static_cast<std::uint64_t>(
      std::count_if(outcomes.begin(), outcomes.end(), [](const AgentOutcome& o) { return o.ok; }));
  publish(event_bus::SessionCompleted{merged, outcomes.size() - merged});
  co_return SessionRunResult{std::move(outcomes), plan.session_id, cancelled};
}

boost::asio::awaitable<AgentOutcome> run_planned_agent(Orchestrator session, AgentPlan plan, platform::Uuid session_id,
                                                       tool_host::LocalToolHost tools, platform::SemaphorePermit permit,
                                                       bool multi) {
  if (session.cancel.is_cancelled()) co_return AgentOutcome::cancelled_before_start(std::move(plan.key));

  AgentConfig config = AgentConfig::create(plan.name, plan.role, plan.goal, session_id).with_images(plan.images);
  config.mode = plan.mode;
  config.model_override = session.model_override;
  config.reasoning_effort = session.reasoning_effort;
  config.context_window = session.context_window;
  config.spend_budget_usd = session.spend_chunk_usd.value_or(agent_runtime::kDefaultSpendBudgetUsd);
  if (!multi) config.steer_inbox = session.steer_inbox;
  config.require_approval = session.require_approval;
  config.autopilot = session.autopilot;
  config.privacy_strict = session.privacy_strict;
  config.model_class = session.model_class;

  const std::string id = platform::to_string(config.agent_id);
  auto publish = [&](event_bus::EventKind kind) {
    session.bus.publish(event_bus::SessionEvent::create(session_id, std::nullopt, std::move(kind)));
  };
  if (multi) {
    publish(event_bus::ExploreStart{
        id, plan.goal, plan.name,
        config.model_override.value_or(std::string(model_client::model_id(config.model_class)))});
  }

  agent_runtime::AgentRun run = agent_runtime::new_agent_run(std::move(config), session.model, std::move(tools), session.bus);
  run.pending = session.pending;
  run.cancel = session.cancel;
  run.timing = session.timing;

  RunResult result = co_await run.run();

  if (multi) publish(event_bus::ExploreEnd{id, result.has_value()});
  permit.release();

  AgentOutcome outcome;
  outcome.key = std::move(plan.key);
  if (result) {
    outcome.summary = std::move(result->summary);
    outcome.transcript = std::move(result->transcript);
    outcome.agent_id = result->agent_id;
    outcome.input_tokens = result->input_tokens;
    outcome.output_tokens = result->output_tokens;
    outcome.ok = true;
  } else {
    outcome.summary = result.error().to_string();
    outcome.transcript = std::move(result.error().transcript);
    outcome.agent_id = run.config.agent_id;
  }
  co_return outcome;
}

}  // namespace morvaine::orchestrator
