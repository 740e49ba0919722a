// `AgentRun::run`: the start of a run, its first messages, the turn cycle and its ends.
#include <limits>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loop/run_state.hpp"
#include "morvaine/agent_runtime/catalogue.hpp"
#include "morvaine/agent_runtime/output.hpp"
#include "morvaine/agent_runtime/prompts.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::agent_runtime {

using model_client::ChatMessage;
using model_client::Role;

LoopTiming LoopTiming::real() {
  LoopTiming timing;
  timing.now = [] { return Clock::now(); };
  timing.sleep = [](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  return timing;
}

namespace detail {

void RunState::publish(event_bus::EventKind kind) const {
  run.services.bus.publish(
      event_bus::SessionEvent::create(run.config.session_id, run.config.agent_id, std::move(kind)));
}

void RunState::append_user(std::string text, std::vector<model_client::ImagePart> images) {
  transcript.push_back(ChatMessage{Role::User, std::move(text), std::move(images)});
}

RunResult finish_run(RunState& state, std::string summary) {
  // A cancelled run never ends as a success, whatever it was about to report.
  if (state.run.services.cancel.is_cancelled()) return cancelled_run(state);
  close_explore_group(state.run, state.explore);
  state.publish(event_bus::AgentCompleted{state.run.config.name, summary});
  RunReport report;
  report.summary = std::move(summary);
  report.transcript = state.transcript;
  report.agent_id = state.run.config.agent_id;
  report.input_tokens = state.totals.input;
  report.output_tokens = state.totals.output;
  report.turns = state.turns;
  return report;
}

RunResult failed_run(RunState& state, AgentError error) {
  close_explore_group(state.run, state.explore);
  error.input_tokens = state.totals.input;
  error.output_tokens = state.totals.output;
  return error;
}

RunResult cancelled_run(RunState& state) { return failed_run(state, AgentError::cancelled(state.transcript)); }

namespace {

// The transcript before the first model call: fresh, or the prior one continued.
std::vector<ChatMessage> first_messages(const AgentRun& run) {
  const AgentConfig& config = run.config;
  std::vector<ChatMessage> messages;
  ChatMessage system{Role::System, build_system_prompt(run), {}};

  if (config.transcript && !config.transcript->empty()) {
    bool replaced = false;
    for (const ChatMessage& message : *config.transcript) {
      if (message.role == Role::System) {
        if (!replaced) {
          messages.push_back(system);
          replaced = true;
        } else {
          messages.push_back(message);
        }
      } else if (!platform::trim(message.text).empty()) {
        messages.push_back(message);
      }
    }
    if (!replaced) messages.insert(messages.begin(), std::move(system));
    messages.push_back(ChatMessage{
        Role::User,
        memory_prompt_section(
            run, "Follow-up request (continue the same task with full memory of everything above): " + config.goal),
        config.images});
    return messages;
  }

  messages.push_back(std::move(system));
  messages.push_back(ChatMessage{Role::User, memory_prompt_section(run, "Begin. Goal: " + config.goal), config.images});
  return messages;
}

constexpr std::string_view kSteerPreamble =
    "The user sent this while you were working. Take it into account from this step on; it does not cancel the "
    "task unless it says so.\n\n";

void deliver_steering(RunState& state, std::vector<std::string> messages) {
  for (std::string& message : messages) {
    state.publish(event_bus::Steered{message});
    state.append_user(std::string(kSteerPreamble) + message);
  }
}

// Takes the inbox's contents out at once; the messages are handled after its lock.
void take_steering(RunState& state) {
  const auto& inbox = state.run.config.steer_inbox;
  if (!inbox) return;
  deliver_steering(state, inbox->take_all());
}

// The inbox's last look when the run ends anyhow else than by finishing: what is left
// is announced and joins the transcript handed back, where a follow-up reads it.
void close_steering(RunState& state, RunResult& result) {
  const auto& inbox = state.run.config.steer_inbox;
  if (!inbox) return;
  std::vector<std::string> left = inbox->close_and_take_all();
  if (left.empty()) return;
  const std::size_t before = state.transcript.size();
  deliver_steering(state, std::move(left));
  const auto delivered = state.transcript.begin() + static_cast<std::ptrdiff_t>(before);
  if (result) {
    result->transcript.insert(result->transcript.end(), delivered, state.transcript.end());
    return;
  }
  AgentError error = result.error();
  error.transcript.insert(error.transcript.end(), delivered, state.transcript.end());
  result = std::move(error);
}

std::string without_done_markers(std::string_view reply) {
  std::string out;
  out.reserve(reply.size());
  std::size_t from = 0;
  for (std::size_t at; (at = reply.find(kDoneMarker, from)) != std::string_view::npos; from = at + kDoneMarker.size()) {
    out.append(reply.substr(from, at - from));
  }
  out.append(reply.substr(from));
  return std::string(platform::trim(out));
}

boost::asio::awaitable<TurnEnd> act(RunState& state, ModelTurn turn) {
  if (turn.done_marker) {
    std::string summary = without_done_markers(turn.reply_text);
    co_return co_await finish_on_marker(state, std::move(summary));
  }
  if (!turn.action) co_return unusable_reply(state, turn);

  // A done action that a finishing check sends back resets the unusable-reply count
  // there; a tool call or a batch resets it here.
  if (const auto* done = turn.action->as_done()) co_return co_await propose_done(state, *done);
  state.stalled_turns = 0;
  if (const auto* batch = turn.action->as_tools()) co_return co_await dispatch_batch(state, *batch);
  const auto& call = *turn.action->as_tool();
  note_discarded_call(state, turn.reply_text, call);
  co_return co_await dispatch_tool(state, call);
}

}  // namespace

bool steering_holds_finish(RunState& state) {
  const auto& inbox = state.run.config.steer_inbox;
  if (!inbox) return false;
  std::vector<std::string> messages = inbox->take_all_or_close();
  if (messages.empty()) return false;
  deliver_steering(state, std::move(messages));
  state.answer_owed = true;
  return true;
}

std::chrono::milliseconds transient_backoff(bool status_error, std::uint32_t attempts_before) {
  const std::chrono::milliseconds base{status_error ? 2000 : 1000};
  return base * (1 << std::min<std::uint32_t>(attempts_before, 3));
}

}  // namespace detail

namespace {

// Closes the steering inbox however the loop ends (returned, failed or abandoned): no
// message can be accepted once no turn is left to read it.
struct InboxCloser {
  const std::shared_ptr<SteerInbox>& inbox;
  ~InboxCloser() {
    if (inbox) inbox->close();
  }
};

}  // namespace

namespace detail {
namespace {

boost::asio::awaitable<RunResult> run_turns(RunState& state) {
  const AgentRun& run = state.run;
  const AgentConfig& config = run.config;
  for (;;) {
    if (run.services.cancel.is_cancelled()) co_return cancelled_run(state);
    // The step budget is enforced here, before a turn begins. A turn that answers a
    // finish sent back in the turn before is not counted against it: the finish would
    // otherwise be lost with everything it reports.
    const bool answering = std::exchange(state.answer_owed, false);
    if (state.turns >= config.max_steps && !answering) {
      const auto steps = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(config.max_steps, std::numeric_limits<std::uint32_t>::max()));
      co_return failed_run(state, AgentError::step_budget(steps, state.transcript));
    }
    state.turns += 1;

    if (TurnEnd end = co_await spend_check(state)) co_return std::move(*end);
    co_await compact_transcript(state);
    if (run.services.cancel.is_cancelled()) co_return cancelled_run(state);

    take_steering(state);

    auto turn = co_await model_turn(state);
    if (std::holds_alternative<ModelCancelled>(turn)) co_return cancelled_run(state);
    if (auto* failure = std::get_if<ModelFailure>(&turn)) {
      co_return failed_run(state, AgentError::model(std::move(failure->text), state.transcript));
    }
    if (TurnEnd end = co_await act(state, std::move(std::get<ModelTurn>(turn)))) co_return std::move(*end);
  }
}

}  // namespace
}  // namespace detail

boost::asio::awaitable<RunResult> AgentRun::run() const {
  using namespace detail;
  // Closes the inbox too when the run is abandoned at a wait.
  const InboxCloser closer{config.steer_inbox};
  RunState state(*this);

  state.publish(event_bus::AgentSpawned{config.name, config.role});
  state.publish(event_bus::SectionTitle{section_title_from_goal(config.goal)});
  state.publish(event_bus::Checkpoint{platform::to_string(platform::new_uuid_v4()), std::string("Turn start")});

  state.transcript = first_messages(*this);
  state.catalogue_length = tool_catalogue_text(*this).size();
  const double budget = config.settings.spend_budget_usd;
  state.spend_chunk = budget > 0.0 ? budget : std::numeric_limits<double>::infinity();
  state.pause_threshold = state.spend_chunk;
  state.reported_model = config.settings.model_override;

  RunResult result = co_await run_turns(state);
  close_steering(state, result);
  co_return result;
}

}  // namespace morvaine::agent_runtime
