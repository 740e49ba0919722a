// The model turn: the request, one streamed attempt after another with a watcher task
// each, the answers to failures (output-limit retry, back-off, final failure) and the
// reply's way into the transcript and the parser.
#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "loop/cancellable.hpp"
#include "loop/run_state.hpp"
#include "morvaine/agent_runtime/limits.hpp"
#include "morvaine/agent_runtime/output.hpp"
#include "morvaine/agent_runtime/stream_watcher.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::agent_runtime::detail {

using model_client::ChatMessage;
using model_client::ModelError;
using model_client::Role;
using model_client::StreamPiece;

namespace {

constexpr std::uint16_t kTransientStatuses[] = {408, 425, 429, 500, 502, 503, 504, 529};
constexpr std::size_t kReasoningFallbackChars = 4000;

bool is_transient(const ModelError& error) {
  const auto* status = std::get_if<ModelError::Status>(&error.value);
  if (!status) return true;
  return std::find(std::begin(kTransientStatuses), std::end(kTransientStatuses), status->code) !=
         std::end(kTransientStatuses);
}

std::string final_failure_text(const ModelError& error) {
  if (std::holds_alternative<ModelError::Status>(error.value)) return error.to_string();
  return "The connection to the model dropped mid-reply and did not recover after " +
         std::to_string(kMaxTransientRetries) + " attempts. Nothing was lost \u2014 send a follow-up to continue. (" +
         error.to_string() + ")";
}

// 8192, or the model's larger reply limit. The model id is the override, else the model
// the replies have named so far.
std::uint32_t output_limit_for(const RunState& state) {
  const auto& override_id = state.run.config.settings.model_override;
  const std::optional<std::string>& id = override_id ? override_id : state.reported_model;
  if (!id) return kBaseOutputLimit;
  return std::max(kBaseOutputLimit, model_limits(*id).max_output);
}

void build_request(RunState& state) {
  const AgentConfig& config = state.run.config;
  model_client::ChatRequest request;
  request.messages = state.transcript;
  request.model_class = config.settings.model_class;
  request.model_override = config.settings.model_override;
  request.max_tokens = output_limit_for(state);
  request.temperature = kTurnTemperature;
  request.privacy_strict = config.settings.privacy_strict;
  request.reasoning_effort = config.settings.reasoning_effort;
  state.output_limit = request.max_tokens;
  state.request = std::move(request);
}

bool looks_cut_off(const model_client::ChatResponse& response, std::uint32_t output_limit, std::string_view reply) {
  if (!response.finish_reason) {
    if (std::uint64_t{response.output_tokens} + 32 >= output_limit) return true;
  } else if (platform::iequals_ascii(*response.finish_reason, "length")) {
    return true;
  }
  return json_action_looks_truncated(reply);
}

struct Attempt {
  model_client::ModelResult result;
  std::string reasoning;
};

// One streamed call with its own piece channel and watcher task. The watcher is always
// joined, so no two watchers of a run overlap and every event it publishes comes before
// the reply's own events (or before the run's end, when a cancel abandoned the call:
// its sending end is gone then, so the watcher ends by itself). Nothing: cancelled.
boost::asio::awaitable<std::optional<Attempt>> stream_attempt(RunState& state) {
  auto [pieces, receiver] = platform::make_channel<StreamPiece>();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto watcher = platform::spawn(executor, watch_model_stream(state.run.config.session_id, state.run.config.agent_id,
                                                              std::move(receiver), state.run.services.bus));
  model_client::ChatRequest request = state.request;
  auto call = state.run.services.model->stream(std::move(request), std::move(pieces));
  auto result = co_await unless_cancelled(state.run.services.cancel, std::move(call));
  auto watched = co_await watcher.join();
  if (!result) co_return std::nullopt;
  std::string reasoning;
  if (watched.completed() && watched.value) reasoning = std::move(*watched.value);
  co_return Attempt{std::move(*result), std::move(reasoning)};
}

// The reply's way into the transcript and the parser.
ModelTurn take_reply(RunState& state, model_client::ChatResponse response, std::string reasoning,
                     LoopTiming::Clock::time_point started) {
  if (!response.model.empty() && response.model != "mock") state.reported_model = response.model;

  account_reply(state, response);

  ModelTurn turn;
  turn.reply_text = std::string(platform::trim(response.text));
  turn.cut_off = looks_cut_off(response, state.output_limit, turn.reply_text);

  publish_usage(state, response);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(state.run.services.timing.now() - started);
  event_bus::Thinking closing;
  closing.done = true;
  closing.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  state.publish(std::move(closing));

  const std::string_view trimmed_reasoning = platform::trim(reasoning);
  std::string assistant_text;
  if (!turn.reply_text.empty()) {
    assistant_text = turn.reply_text;
  } else if (!trimmed_reasoning.empty()) {
    assistant_text = truncate_chars(trimmed_reasoning, kReasoningFallbackChars);
  } else {
    assistant_text = "(no output)";
  }
  state.transcript.push_back(ChatMessage{Role::Assistant, std::move(assistant_text), {}});
  turn.no_output = turn.reply_text.empty() && trimmed_reasoning.empty();

  if (reply_has_done_marker(turn.reply_text)) {
    turn.done_marker = true;
  } else {
    const ToolTraitsOf traits_of = registry_traits(state);
    turn.action = parse_agent_reply(turn.reply_text, traits_of);
    if (!turn.action && !reasoning.empty()) {
      // From the reasoning only calls are taken: a finish must be said in the answer.
      auto from_reasoning = parse_agent_reply(reasoning, traits_of);
      if (from_reasoning && !from_reasoning->as_done()) turn.action = std::move(from_reasoning);
    }
  }
  turn.reasoning_text = std::move(reasoning);
  return turn;
}

}  // namespace

boost::asio::awaitable<std::variant<ModelTurn, ModelFailure, ModelCancelled>> model_turn(RunState& state) {
  state.publish(event_bus::Status{"Thinking"});
  build_request(state);
  const auto started = state.run.services.timing.now();
  state.retry_attempts = 0;

  for (;;) {
    std::optional<Attempt> attempted = co_await stream_attempt(state);
    if (!attempted) co_return ModelCancelled{};
    Attempt& attempt = *attempted;
    if (attempt.result) co_return take_reply(state, std::move(*attempt.result), std::move(attempt.reasoning), started);

    const ModelError& error = attempt.result.error();
    if (is_output_limit_error(error) && state.request.max_tokens > kBaseOutputLimit) {
      // At most once a turn: the limit is 8192 from here on.
      state.request.max_tokens = kBaseOutputLimit;
      state.output_limit = kBaseOutputLimit;
      continue;
    }
    if (is_transient(error) && state.retry_attempts < kMaxTransientRetries) {
      const std::uint32_t before = state.retry_attempts;
      state.retry_attempts = before + 1;
      const bool status_error = std::holds_alternative<ModelError::Status>(error.value);
      const auto delay = transient_backoff(status_error, before);
      const std::string display = error.to_string();
      platform::log::get("morvaine_agent_runtime")
          .warn("retrying model call after a transient failure attempt={} max={} backoff_ms={} error={}",
                before + 1, kMaxTransientRetries, delay.count(), display);
      state.publish(event_bus::Status{std::string(status_error ? "Model busy" : "Reconnecting") +
                                      " \u2014 retrying (" + std::to_string(before + 1) + "/" +
                                      std::to_string(kMaxTransientRetries) + ")"});
      auto backoff = state.run.services.timing.sleep(delay);
      if (!co_await unless_cancelled(state.run.services.cancel, std::move(backoff))) co_return ModelCancelled{};
      continue;
    }
    co_return ModelFailure{final_failure_text(error)};
  }
}

}  // namespace morvaine::agent_runtime::detail
