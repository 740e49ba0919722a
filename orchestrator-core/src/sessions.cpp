// The session lifecycle: creation and follow-up (both a session run of their own),
// steering, cancel, status and answers to pending requests.
#include "morvaine/orchestrator/sessions.hpp"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "morvaine/platform/log.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/tool_host/hooks.hpp"

namespace morvaine::orchestrator {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent_runtime::AgentSettings;
using model_client::ChatMessage;
using tool_host::AutonomyLevel;

spdlog::logger& session_log() { return platform::log::get("morvaine_orchestratord::state"); }

namespace {

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

//! The settings a request ends up with: each one it gives, else `base`'s; the spend
//! budget is the request's, else 5.0; the approval flags follow `level`.
AgentSettings chosen_settings(AgentSettings base, const RequestedSettings& request, AutonomyLevel level) {
  if (request.model_class) base.model_class = parse_model_class(*request.model_class);
  if (request.model_override) base.model_override = request.model_override;
  if (request.reasoning_effort) base.reasoning_effort = request.reasoning_effort;
  if (request.context_size) base.context_window = request.context_size;
  base.spend_budget_usd = request.spend_chunk_usd.value_or(agent_runtime::kDefaultSpendBudgetUsd);
  apply_autonomy_level(base, level);
  return base;
}

//! The prior policy itself when the level stays, else a policy at the new level with
//! the same lists and hooks and the very same approvals (an approval granted in either
//! session counts in both).
std::shared_ptr<tool_host::SessionPolicy> follow_up_policy(std::shared_ptr<tool_host::SessionPolicy> prior,
                                                           const std::optional<std::string>& permission) {
  if (!permission) return prior;
  const AutonomyLevel level = tool_host::parse_autonomy_level(*permission);
  if (level == prior->level) return prior;
  auto policy = std::make_shared<tool_host::SessionPolicy>();
  policy->allow = prior->allow;
  policy->deny = prior->deny;
  policy->hooks = prior->hooks;
  policy->approvals = prior->approvals;
  policy->level = level;
  return policy;
}

std::string join_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (const fs::path& path : paths) {
    if (!out.empty()) out += ", ";
    out += platform::to_utf8_lossy(path.native());
  }
  return out;
}

//! The chosen outcome of a report: the last successful one, else the last one.
agent_runtime::AgentOutcome* chosen_outcome(SessionRunResult& report) {
  for (auto it = report.outcomes.rbegin(); it != report.outcomes.rend(); ++it) {
    if (it->ok) return &*it;
  }
  return report.outcomes.empty() ? nullptr : &report.outcomes.back();
}

}  // namespace

Sessions::Sessions(Parts parts)
    : model_(std::move(parts.model)),
      bus_(std::move(parts.bus)),
      pending_(std::move(parts.pending)),
      workspace_(parts.workspace),
      agent_executor_(std::move(parts.agent_executor)),
      store_(std::move(parts.restored), parts.blocking) {}

asio::awaitable<boost::system::result<platform::Uuid, CreateRefusal>> Sessions::create(CreateSessionBody body) {
  // The session's own extra roots: only its tools reach them.
  std::vector<fs::path> extra_roots;
  if (!body.extra_roots.empty()) {
    // Every extra root is resolved like a session root before any is accepted; the
    // session root itself and repeats are left out.
    auto root = workspace_.resolve_root(as_view(body.root));
    if (!root) co_return root.error();
    std::vector<fs::path> accepted;
    for (const std::string& text : body.extra_roots) {
      auto resolved = workspace_.resolve_root(text);
      if (!resolved) co_return resolved.error();
      bool repeated = platform::same_path_components(*resolved, *root);
      for (const fs::path& earlier : accepted) {
        repeated = repeated || platform::same_path_components(*resolved, earlier);
      }
      if (!repeated) accepted.push_back(std::move(*resolved));
    }
    const std::string sentence = std::string(kExtraRootsSentence) + join_paths(accepted);
    extra_roots = std::move(accepted);
    body.goal += sentence;
    if (!body.agents.empty()) body.agents.front().goal += sentence;
  }

  if (body.agents.empty()) co_return SessionError::no_agents;
  auto root = workspace_.resolve_root(as_view(body.root));
  if (!root) co_return root.error();

  const AutonomyLevel level =
      body.permission ? tool_host::parse_autonomy_level(*body.permission) : AutonomyLevel::DefaultApprovals;
  tool_host::SharedPath shared_root = roots_.share(std::move(*root));
  auto policy = std::make_shared<tool_host::SessionPolicy>();
  policy->allow = std::move(body.allow);
  policy->deny = std::move(body.deny);
  policy->hooks = tool_host::load_hooks(shared_root);
  policy->approvals = std::make_shared<tool_host::SessionApprovals>();
  policy->level = level;

  AgentSettings defaults;
  defaults.privacy_strict = body.privacy_strict;
  const AgentPlanBody& first = body.agents.front();
  SessionSetup setup{.goal = std::move(body.goal),
                     .agent_name = first.name,
                     .agent_role = first.role,
                     .agent_mode = first.mode,
                     .root = std::move(shared_root),
                     .extra_roots = std::move(extra_roots),
                     .policy = std::move(policy),
                     .settings = chosen_settings(std::move(defaults), body.settings, level)};

  std::vector<AgentPlan> agents;
  agents.reserve(body.agents.size());
  for (AgentPlanBody& agent : body.agents) {
    agents.push_back(AgentPlan{std::move(agent.key), std::move(agent.name), std::move(agent.role),
                               std::move(agent.goal), {}, std::move(agent.depends_on), std::move(agent.mode), {}});
  }
  if (!body.images.empty()) agents.front().images = std::move(body.images);
  // Refused here, where the IDE sees the reason, rather than by a run that would end
  // with no agent and nothing to show for it.
  if (auto invalid = check_plan(agents)) co_return std::move(*invalid);

  const auto max_concurrency = static_cast<std::size_t>(body.max_concurrency);
  std::vector<ChatMessage> no_transcript;
  const platform::Uuid id =
      co_await launch(std::move(setup), std::move(agents), std::move(no_transcript), max_concurrency, false);
  co_return id;
}

asio::awaitable<boost::system::result<platform::Uuid, SessionError>> Sessions::continue_session(
    platform::Uuid prior_id, ContinueSessionBody body) {
  const std::optional<SessionEntry> prior = store_.find(prior_id);
  if (!prior) co_return SessionError::prior_not_found;
  std::vector<ChatMessage> transcript;
  {
    auto messages = co_await prior->transcript->lock();
    transcript = *messages;
    // A saved session keeps its transcript in its file only.
    messages.put_back();
  }
  // Continuable exactly when the transcript holds a message, whether or not the prior
  // session has finished.
  if (transcript.empty()) co_return SessionError::no_transcript;

  SessionSetup setup = *prior;
  setup.goal = body.message;
  setup.policy = follow_up_policy(prior->policy, body.permission);
  setup.settings = chosen_settings(prior->settings, body.settings, setup.policy->level);

  // The agent's key names it in the session's own `agent_completed` / `agent_failed`.
  std::vector<AgentPlan> agents;
  agents.push_back(AgentPlan{setup.agent_name, setup.agent_name, setup.agent_role, std::move(body.message),
                             std::move(body.images), {}, setup.agent_mode, transcript});
  const platform::Uuid id = co_await launch(std::move(setup), std::move(agents), std::move(transcript), 1, true);
  co_return id;
}

asio::awaitable<platform::Uuid> Sessions::launch(SessionSetup setup, std::vector<AgentPlan> agents,
                                                 std::vector<ChatMessage> transcript, std::size_t max_concurrency,
                                                 bool follow_up) {
  const platform::Uuid id = platform::new_uuid_v4();
  std::shared_ptr<agent_runtime::SteerInbox> steer_inbox;
  if (agents.size() == 1) steer_inbox = std::make_shared<agent_runtime::SteerInbox>();

  // The stored root is used as it is; a follow-up's is not checked against the
  // registered roots again.
  agent_runtime::AgentServices services(model_, bus_, pending_, agent_runtime::CancelFlag());
  auto tools = workspace_.tool_source(platform::Workspace{setup.root, setup.extra_roots}, setup.policy);
  Orchestrator orchestrator =
      Orchestrator::create(setup.settings, std::move(services), std::move(tools), max_concurrency);
  orchestrator.steer_inbox = steer_inbox;
  orchestrator.agent_executor = agent_executor_;
  SessionPlan plan{setup.goal, std::move(agents), id, follow_up};

  // The log listens before the run publishes anything.
  std::shared_ptr<SessionEventLog> event_log = start_event_log(id);
  auto shared_transcript = std::make_shared<Transcript::element_type>(std::move(transcript));
  store_.insert(id, SessionEntry{std::move(setup), shared_transcript, nullptr, orchestrator.services.cancel,
                                 std::move(event_log), std::move(steer_inbox)});

  const auto executor = co_await asio::this_coro::executor;
  runs_.spawn(executor, run_session(std::move(orchestrator), std::move(plan), std::move(shared_transcript)));
  co_return id;
}

asio::awaitable<void> Sessions::run_session(Orchestrator orchestrator, SessionPlan plan, Transcript transcript) {
  const platform::Uuid id = plan.session_id;
  const bool follow_up = plan.follow_up;
  std::optional<SessionRunResult> report;
  try {
    auto outcome = co_await orchestrator.run(std::move(plan));
    if (outcome) {
      report = std::move(*outcome);
    } else {
      session_log().error("session {} could not run: {}", platform::to_string(id), outcome.error().to_string());
    }
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
    session_log().error("session {} supervisor panicked", platform::to_string(id));
  } catch (const std::exception&) {
    session_log().error("session {} supervisor panicked", platform::to_string(id));
  }

  std::vector<ChatMessage> chosen;
  if (report) {
    // The entry keeps the one copy of the transcript; the report's are never read.
    if (auto* outcome = chosen_outcome(*report)) chosen = std::move(outcome->transcript);
    for (auto& outcome : report->outcomes) std::vector<ChatMessage>().swap(outcome.transcript);
  } else {
    // A run that ended without a report closes the session itself, and stores an empty
    // report so that the session reads as finished instead of running for ever.
    bus_.publish(event_bus::SessionEvent::create(id, std::nullopt, event_bus::SessionCompleted{0, 1}));
    report = SessionRunResult{{}, id, false};
  }
  // A follow-up is told by its events alone: its status lists no outcomes.
  if (follow_up) report->outcomes.clear();

  // The transcript goes in before the report: once the session reads as finished, a
  // follow-up finds the transcript to continue from. An empty one (a crash) leaves the
  // transcript the session started with.
  if (!chosen.empty()) {
    auto messages = co_await transcript->lock();
    *messages = std::move(chosen);
  }
  store_.finish(id, std::make_shared<const SessionRunResult>(std::move(*report)));
  co_await store_.persist(id);
}

boost::system::result<void, SessionError> Sessions::steer(const platform::Uuid& id, std::string_view message) {
  // The length rule comes first, before any lookup, whatever the session.
  const std::string_view trimmed = platform::trim(message);
  const std::size_t chars = platform::char_count(trimmed);
  if (chars == 0 || chars > kMaxSteerChars) return SessionError::steer_length;

  return store_.visit(id, [&](SessionEntry* entry) -> boost::system::result<void, SessionError> {
    if (!entry) return SessionError::steer_target_not_found;
    if (!entry->is_running()) return SessionError::agent_finished;
    if (!entry->steer_inbox) return SessionError::no_steer_inbox;
    // The agent loop closes its inbox when it ends: a message it can no longer read is
    // refused rather than accepted and lost.
    if (!entry->steer_inbox->push(std::string(trimmed))) return SessionError::agent_finished;
    return {};
  });
}

boost::system::result<void, SessionError> Sessions::cancel(const platform::Uuid& id) {
  return store_.visit(id, [](SessionEntry* entry) -> boost::system::result<void, SessionError> {
    if (!entry) return SessionError::not_found;
    entry->cancel.cancel();
    return {};
  });
}

void Sessions::cancel_running() {
  store_.visit_all([](SessionEntry& entry) {
    if (entry.is_running()) entry.cancel.cancel();
  });
}

boost::system::result<SessionStatus, SessionError> Sessions::status(const platform::Uuid& id) const {
  auto entry = store_.find(id);
  if (!entry) return SessionError::not_found;
  return SessionStatus{std::move(entry->goal), std::move(entry->outcomes)};
}

boost::system::result<void, SessionError> Sessions::resolve(const platform::Uuid& id, std::string_view request_id,
                                                            platform::Json value) const {
  // A request that belongs to another session is not answered through this one.
  if (!pending_.resolve_for_session(request_id, id, std::move(value))) return SessionError::no_pending_request;
  return {};
}

// The log is fed by the bus inside `publish` rather than by a subscriber task: a
// subscriber that falls a ring behind loses events for good (the session's
// `session_completed` among them, and with it every late stream's end), while a sink
// sees every event of its session in publication order.
std::shared_ptr<SessionEventLog> Sessions::start_event_log(const platform::Uuid& session_id) const {
  auto log = std::make_shared<SessionEventLog>();
  bus_.add_session_sink(session_id, [log](const event_bus::SessionEvent& event) { return log->record(event); });
  last_session_->set(session_id);
  return log;
}

}  // namespace morvaine::orchestrator
