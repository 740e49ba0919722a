// Follow-up: a new one-agent session that continues a prior session's conversation.

// GCC 12 reports a false -Wmismatched-new-delete on the frames of larger coroutines that
// it inlines (Asio's frame allocator pairs its own new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "morvaine/platform/log.hpp"
#include "sessions/persistence.hpp"
#include "sessions/sessions.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

namespace {

//! What a follow-up takes over from the session it continues.
struct Prior {
  // Copied out under the prior transcript's lock, so later changes to the prior session do not
  // reach this snapshot.
  std::vector<model_client::ChatMessage> transcript;
  std::string agent_name;
  std::string agent_role;
  std::filesystem::path root;
  std::vector<std::filesystem::path> extra_roots;
  std::optional<std::string> agent_mode;
  std::optional<std::string> model_override;
  std::optional<std::string> reasoning_effort;
  std::optional<std::uint32_t> context_size;
  bool privacy_strict = false;
  model_client::ModelClass model_class = model_client::kDefaultModelClass;
  // Points at the prior entry's policy rather than a copy; follow_up_policy may hand back this
  // same object, and then both sessions read and change one policy.
  std::shared_ptr<tool_host::SessionPolicy> policy;
};

//! The prior policy itself when the level stays, else a policy at the new level with
//! the same lists and hooks and the very same approvals (an approval granted in either
//! session counts in both).
std::shared_ptr<tool_host::SessionPolicy> follow_up_policy(std::shared_ptr<tool_host::SessionPolicy> prior,
                                                           const std::optional<std::string>& permission) {
  // With no permission in the body, the prior object is returned as it is.
  if (!permission) return prior;
  const tool_host::AutonomyLevel level = tool_host::parse_autonomy_level(*permission);
  if (level == prior->level) return prior;
  // A new object, so a change of level leaves the prior session's level alone.
  auto policy = std::make_shared<tool_host::SessionPolicy>();
  policy->allow = prior->allow;
  policy->deny = prior->deny;
  policy->hooks = prior->hooks;
  policy->approvals = prior->approvals;
  policy->level = level;
  return policy;
}

}  // namespace

// Takes a snapshot of the prior entry, registers a new entry seeded from it, spawns run_follow_up
// and returns the new id without waiting for the agent. An unknown prior id or an empty prior
// transcript yields a 400 before any state changes.
asio::awaitable<SessionIdResult> continue_session(std::shared_ptr<AppState> state, platform::Uuid prior_id,
                                                  ContinueSessionBody body) {
  Prior prior;
  {
    // Nested lock order is sessions, then transcript, the same order persist_session uses.
    auto sessions = co_await state->sessions.lock();
    const auto found = sessions->find(prior_id);
    if (found == sessions->end()) co_return RouteError{400, std::string(kSessionNotFound)};
    const SessionEntry& entry = found->second;
    {
      auto messages = co_await entry.transcript->lock();
      prior.transcript = *messages;
    }
    prior.agent_name = entry.agent_name;
    prior.agent_role = entry.agent_role;
    prior.root = entry.root;
    prior.extra_roots = entry.extra_roots;
    prior.agent_mode = entry.agent_mode;
    prior.model_override = entry.model_override;
    prior.reasoning_effort = entry.reasoning_effort;
    prior.context_size = entry.context_size;
    prior.privacy_strict = entry.privacy_strict;
    prior.model_class = entry.model_class;
    prior.policy = entry.policy;
  }
  // Checked after the lock is released; on this path no event log is started and no entry is
  // added.
  if (prior.transcript.empty()) co_return RouteError{400, std::string(kNoTranscript)};

  // Each body setting replaces the prior one only when present. For example, a body with
  // context_size 8192 and no model_override gets 8192 and the prior override. A model class text
  // that matches no id gives the default class, not the prior one.
  const model_client::ModelClass model_class =
      body.model_class ? parse_model_class(as_view(body.model_class)) : prior.model_class;
  std::optional<std::string> model_override = body.model_override ? body.model_override : prior.model_override;
  std::optional<std::string> reasoning_effort = body.reasoning_effort ? body.reasoning_effort : prior.reasoning_effort;
  const std::optional<std::uint32_t> context_size = body.context_size ? body.context_size : prior.context_size;
  std::shared_ptr<tool_host::SessionPolicy> policy = follow_up_policy(prior.policy, body.permission);

  // The sink is attached under the new id before the entry exists and before run_follow_up
  // publishes, so session_started reaches the log.
  const platform::Uuid session_id = platform::new_uuid_v4();
  SessionEventLog event_log = state->start_event_log(session_id);
  // A separate copy seeded with the prior messages, so the follow-up's writes never touch the
  // prior entry's transcript.
  auto transcript = std::make_shared<Transcript::element_type>(prior.transcript);
  agent_runtime::CancelFlag cancel;
  auto steer_inbox = std::make_shared<agent_runtime::SteerInbox>();

  {
    // A second lock: the prior entry may have changed or been removed since the snapshot, which is
    // used regardless.
    auto sessions = co_await state->sessions.lock();
    SessionEntry entry;
    entry.goal = body.message;
    entry.agent_name = prior.agent_name;
    entry.agent_role = prior.agent_role;
    entry.agent_mode = prior.agent_mode;
    entry.root = prior.root;
    entry.extra_roots = prior.extra_roots;
    entry.policy = policy;
    entry.privacy_strict = prior.privacy_strict;
    entry.model_class = model_class;
    entry.model_override = model_override;
    entry.reasoning_effort = reasoning_effort;
    entry.context_size = context_size;
    entry.transcript = transcript;
    entry.cancel = cancel;
    entry.event_log = std::move(event_log);
    entry.steer_inbox = steer_inbox;
    sessions->insert_or_assign(session_id, std::move(entry));
  }

  FollowUpRun run;
  run.spend_chunk_usd = body.spend_chunk_usd;
  run.message = std::move(body.message);
  run.agent_name = std::move(prior.agent_name);
  run.agent_role = std::move(prior.agent_role);
  run.prior_transcript = std::move(prior.transcript);
  run.images = std::move(body.images);
  run.agent_mode = std::move(prior.agent_mode);
  run.model_override = std::move(model_override);
  run.reasoning_effort = std::move(reasoning_effort);
  run.context_size = context_size;
  run.steer_inbox = std::move(steer_inbox);
  // The stored root is used as it is; it is not checked against the registered roots again.
  run.tools = build_session_tools(*state, platform::Workspace{prior.root, prior.extra_roots}, policy);
  run.cancel = std::move(cancel);
  run.transcript = std::move(transcript);
  run.state = state;
  run.session_id = session_id;
  // DefaultApprovals sets only require_approval and FullAuto sets only autopilot; any other level
  // sets neither.
  run.require_approval = policy->level == tool_host::AutonomyLevel::DefaultApprovals;
  run.autopilot = policy->level == tool_host::AutonomyLevel::FullAuto;
  run.privacy_strict = prior.privacy_strict;
  run.model_class = model_class;

  // Uses the state's agent executor when one is provided, otherwise the handler's own executor.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (state->agent_executor) executor = state->agent_executor();
  state->background().spawn(executor, run_follow_up(std::move(run)));
  co_return session_id;
}

// Publishes session_started, runs the agent, publishes the agent's outcome and session_completed,
// then stores the final transcript, marks the entry finished and persists it. session_completed
// goes out before the transcript is stored.
asio::awaitable<void> run_follow_up(FollowUpRun run) {
  const std::shared_ptr<AppState> state = run.state;
  const event_bus::EventBus bus = state->bus;
  // Each event carries the session id and no agent id.
  auto publish = [&](event_bus::EventKind kind) {
    bus.publish(event_bus::SessionEvent::create(run.session_id, std::nullopt, std::move(kind)));
  };
  publish(event_bus::SessionStarted{run.message});

  agent_runtime::AgentConfig config =
      agent_runtime::AgentConfig::create(run.agent_name, run.agent_role, run.message, run.session_id)
          .with_images(std::move(run.images));
  config.mode = run.agent_mode;
  config.model_override = run.model_override;
  config.transcript = std::move(run.prior_transcript);
  config.reasoning_effort = run.reasoning_effort;
  config.context_window = run.context_size;
  // Without a spend chunk in the body, the default budget applies.
  config.spend_budget_usd = run.spend_chunk_usd.value_or(agent_runtime::kDefaultSpendBudgetUsd);
  config.steer_inbox = run.steer_inbox;
  config.max_steps = agent_runtime::kDefaultMaxSteps;
  config.require_approval = run.require_approval;
  config.autopilot = run.autopilot;
  config.privacy_strict = run.privacy_strict;
  config.model_class = run.model_class;
  config.depth = 0;

  agent_runtime::AgentRun agent = agent_runtime::new_agent_run(std::move(config), state->model, std::move(run.tools), bus);
  agent.pending = state->pending;
  agent.cancel = run.cancel;
  agent.timing = run.timing;

  std::vector<model_client::ChatMessage> final_transcript;
  // 1 on success, otherwise 0, so SessionCompleted gets {1, 0} or {0, 1}.
  std::uint64_t merged = 0;
  bool crashed = false;
  try {
    agent_runtime::RunResult result = co_await agent.run();
    if (result) {
      publish(event_bus::AgentCompleted{run.agent_name, result->summary});
      final_transcript = std::move(result->transcript);
      merged = 1;
    } else {
      publish(event_bus::AgentFailed{run.agent_name, result.error().to_string()});
      final_transcript = std::move(result.error().transcript);
    }
  } catch (const boost::system::system_error& error) {
    // A cancelled coroutine propagates the exception, and everything below is skipped: no
    // session_completed, no transcript update, no file.
    if (error.code() == asio::error::operation_aborted) throw;
    // Crash paths leave final_transcript empty.
    crashed = true;
  } catch (const std::exception&) {
    crashed = true;
  }
  if (crashed) {
    state_log().error("session {} continuation agent panicked", platform::to_string(run.session_id));
    publish(event_bus::AgentFailed{run.agent_name, "agent crashed unexpectedly"});
  }
  // After this event the event log's sink stops recording, so nothing published later for this
  // session is logged.
  publish(event_bus::SessionCompleted{merged, 1 - merged});

  // An empty result, as after a crash, keeps the seeded transcript instead of erasing it.
  if (!final_transcript.empty()) {
    auto messages = co_await run.transcript->lock();
    *messages = std::move(final_transcript);
  }
  {
    auto sessions = co_await state->sessions.lock();
    if (auto found = sessions->find(run.session_id); found != sessions->end()) {
      // The same empty report restored_entry uses; it is set only if the entry still exists.
      found->second.outcomes =
          std::make_shared<const orchestrator::SessionRunResult>(orchestrator::SessionRunResult{{}, run.session_id, false});
    }
  }
  // Runs last so the file holds the final transcript; persist_session writes nothing for an empty
  // transcript.
  co_await persist_session(state, run.session_id);
}

}  // namespace morvaine::api_gateway
