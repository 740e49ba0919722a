// Session creation: the request turned into a policy, a tool registry, an orchestrator
// and a plan; the entry stored; the run started in the background.

// GCC 12 reports a false -Wmismatched-new-delete on the frames of larger coroutines that
// it inlines (Asio's frame allocator pairs its own new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "lsp_tools/lsp_tools.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "sessions/persistence.hpp"
#include "sessions/sessions.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using orchestrator::AgentPlan;
using orchestrator::Orchestrator;
using orchestrator::SessionPlan;
using orchestrator::SessionRunResult;

namespace {

RouteError bad_request(std::string_view text) { return RouteError{400, std::string(text)}; }

//! The extra roots of a request: each resolved like a session root, the session root
//! itself and repeats left out; all are checked before any is registered.
boost::system::result<std::vector<fs::path>, RouteError> accept_extra_roots(const AppState& state,
                                                                            const fs::path& root,
                                                                            const std::vector<std::string>& texts) {
  std::vector<fs::path> accepted;
  for (const std::string& text : texts) {
    auto resolved = resolve_root(state, text);
    if (!resolved) return bad_request(root_error_text(resolved.error()));
    if (platform::same_path_components(*resolved, root)) continue;
    bool repeated = false;
    for (const fs::path& earlier : accepted) repeated = repeated || platform::same_path_components(*resolved, earlier);
    if (!repeated) accepted.push_back(std::move(*resolved));
  }
  return accepted;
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
const agent_runtime::AgentOutcome* chosen_outcome(const SessionRunResult& report) {
  for (auto it = report.outcomes.rbegin(); it != report.outcomes.rend(); ++it) {
    if (it->ok) return &*it;
  }
  return report.outcomes.empty() ? nullptr : &report.outcomes.back();
}

bool is_abort(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

}  // namespace

tool_host::LocalToolHost build_session_tools(AppState& state, const fs::path& root,
                                             std::shared_ptr<const tool_host::SessionPolicy> policy) {
  tool_host::LocalToolHost tools = tool_host::LocalToolHost::create(root, std::move(policy));
  // The language-server tools share the daemon's one table of servers.
  tools.register_tool(std::make_shared<GetErrorsTool>(root, state.lsp));
  tools.register_tool(std::make_shared<FindReferencesTool>(root, state.lsp));
  // The root's hub, created empty when it has none; not loaded here. Its MCP tools,
  // each gated by the session's policy, register here once the MCP client exists.
  (void)state.hub_for_root(root);
  return tools;
}

asio::awaitable<SessionIdResult> create_session(std::shared_ptr<AppState> state, CreateSessionBody body) {
  if (!body.extra_roots.empty()) {
    auto root = resolve_root(*state, as_view(body.root));
    if (!root) co_return bad_request(root_error_text(root.error()));
    auto accepted = accept_extra_roots(*state, *root, body.extra_roots);
    if (!accepted) co_return accepted.error();
    const std::string sentence = std::string(kExtraRootsSentence) + join_paths(*accepted);
    platform::register_extra_roots(*root, std::move(*accepted));
    body.goal += sentence;
    if (!body.agents.empty()) body.agents.front().goal += sentence;
  }

  if (body.agents.empty()) co_return bad_request(kAtLeastOneAgent);
  const model_client::ModelClass model_class = parse_model_class(as_view(body.model_class));
  auto resolved = resolve_root(*state, as_view(body.root));
  if (!resolved) co_return bad_request(root_error_text(resolved.error()));
  const fs::path root = std::move(*resolved);

  const tool_host::AutonomyLevel level =
      body.permission ? tool_host::parse_autonomy_level(*body.permission) : tool_host::AutonomyLevel::DefaultApprovals;
  auto policy = std::make_shared<tool_host::SessionPolicy>();
  policy->allow = std::move(body.allow);
  policy->deny = std::move(body.deny);
  policy->hooks = tool_host::load_hooks(root);
  policy->approvals = std::make_shared<tool_host::SessionApprovals>();
  policy->level = level;

  const AgentPlanBody& first = body.agents.front();
  std::string agent_name = first.name;
  std::string agent_role = first.role;
  std::optional<std::string> agent_mode = first.mode;

  std::vector<AgentPlan> agents;
  agents.reserve(body.agents.size());
  for (AgentPlanBody& agent : body.agents) {
    agents.push_back(AgentPlan{std::move(agent.key), std::move(agent.name), std::move(agent.role),
                               std::move(agent.goal), {}, std::move(agent.depends_on), std::move(agent.mode)});
  }
  if (!body.images.empty()) agents.front().images = std::move(body.images);

  const platform::Uuid session_id = platform::new_uuid_v4();
  SessionPlan plan{body.goal, std::move(agents), session_id};

  std::shared_ptr<agent_runtime::SteerInbox> steer_inbox;
  if (plan.agents.size() == 1) steer_inbox = std::make_shared<agent_runtime::SteerInbox>();

  tool_host::LocalToolHost tools = build_session_tools(*state, root, policy);

  Orchestrator orchestrator = Orchestrator::create(
      state->model, std::make_shared<orchestrator::CopyToolSource>(std::move(tools)), state->bus,
      static_cast<std::size_t>(body.max_concurrency));
  orchestrator.pending = state->pending;
  orchestrator.require_approval = level == tool_host::AutonomyLevel::DefaultApprovals;
  orchestrator.autopilot = level == tool_host::AutonomyLevel::FullAuto;
  orchestrator.privacy_strict = body.privacy_strict;
  orchestrator.model_class = model_class;
  orchestrator.model_override = body.model_override;
  orchestrator.reasoning_effort = body.reasoning_effort;
  orchestrator.context_window = body.context_size;
  orchestrator.spend_chunk_usd = body.spend_chunk_usd;
  orchestrator.steer_inbox = steer_inbox;
  orchestrator.agent_executor = state->agent_executor;

  SessionEventLog event_log = state->start_event_log(session_id);
  auto transcript = std::make_shared<Transcript::element_type>();

  {
    auto sessions = co_await state->sessions.lock();
    SessionEntry entry;
    entry.goal = std::move(body.goal);
    entry.agent_name = std::move(agent_name);
    entry.agent_role = std::move(agent_role);
    entry.agent_mode = std::move(agent_mode);
    entry.root = root;
    entry.policy = std::move(policy);
    entry.privacy_strict = body.privacy_strict;
    entry.model_class = model_class;
    entry.model_override = std::move(body.model_override);
    entry.reasoning_effort = std::move(body.reasoning_effort);
    entry.context_size = body.context_size;
    entry.transcript = transcript;
    entry.cancel = orchestrator.cancel;
    entry.event_log = std::move(event_log);
    entry.steer_inbox = std::move(steer_inbox);
    sessions->insert_or_assign(session_id, std::move(entry));
  }

  const auto executor = co_await asio::this_coro::executor;
  auto bus = state->bus;
  state->background().spawn(executor, run_new_session(std::move(orchestrator), std::move(plan), std::move(bus), state,
                                                      std::move(transcript), session_id));
  co_return session_id;
}

asio::awaitable<void> run_new_session(Orchestrator orchestrator, SessionPlan plan, event_bus::EventBus bus,
                                      std::shared_ptr<AppState> state, Transcript transcript,
                                      platform::Uuid session_id) {
  std::optional<SessionRunResult> report;
  try {
    auto outcome = co_await orchestrator.run(std::move(plan));
    if (outcome) {
      report = std::move(*outcome);
    } else {
      state_log().error("session {} could not run: {}", platform::to_string(session_id), outcome.error().to_string());
    }
  } catch (const boost::system::system_error& error) {
    if (is_abort(error)) throw;
    state_log().error("session {} supervisor panicked", platform::to_string(session_id));
  } catch (const std::exception&) {
    state_log().error("session {} supervisor panicked", platform::to_string(session_id));
  }

  std::vector<model_client::ChatMessage> chosen;
  if (report) {
    if (const auto* outcome = chosen_outcome(*report)) chosen = outcome->transcript;
  } else {
    // A run that ended without a report closes the session itself, and stores an empty
    // report so that the session reads as finished instead of running for ever.
    bus.publish(event_bus::SessionEvent::create(session_id, std::nullopt, event_bus::SessionCompleted{0, 1}));
    report = SessionRunResult{{}, session_id, false};
  }

  // The transcript goes in before the report: once the session reads as finished, a
  // follow-up finds the transcript to continue from.
  if (!chosen.empty()) {
    auto messages = co_await transcript->lock();
    *messages = std::move(chosen);
  }
  {
    auto sessions = co_await state->sessions.lock();
    if (auto found = sessions->find(session_id); found != sessions->end()) {
      found->second.outcomes = std::make_shared<const SessionRunResult>(std::move(*report));
    }
  }
  co_await persist_session(state, session_id);
}

}  // namespace morvaine::api_gateway
