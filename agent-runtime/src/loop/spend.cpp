// Usage and spend: the run's token totals, the cost estimate from the price table, the
// `usage` event after every reply, and the question to the user each time the estimate
// reaches the next multiple of the run's spend budget.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "loop/run_state.hpp"
#include "morvaine/agent_runtime/limits.hpp"
#include "morvaine/agent_runtime/output.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on the frames of larger coroutines that
// it inlines (Asio's frame allocator pairs its own new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvaine::agent_runtime::detail {

using model_client::ModelClass;

namespace {

constexpr double kPerMillion = 1'000'000.0;
constexpr double kCacheReadFactor = 0.1;
constexpr double kShortCacheWriteFactor = 1.25;
constexpr double kHourCacheWriteFactor = 2.0;

// byte total × input tokens ÷ all bytes, exactly: the product can pass 64 bits.
std::uint64_t share_of(std::uint64_t bytes, std::uint64_t input_tokens, std::uint64_t all_bytes) {
  const unsigned __int128 product = static_cast<unsigned __int128>(bytes) * input_tokens;
  return static_cast<std::uint64_t>(product / all_bytes);
}

std::string dollars(double amount) { return fmt::format("{:.2f}", amount); }

// The choice inside an answer to the spend question; anything unusable, and no answer at
// all, goes on.
std::string choice_of(const std::optional<platform::Json>& answer) {
  if (answer && answer->is_object()) {
    const auto found = answer->find("choice");
    if (found != answer->end() && found->is_string()) return found->get<std::string>();
  }
  return "continue";
}

}  // namespace

Prices prices_for(ModelClass model_class) {
  switch (model_class) {
    case ModelClass::Vant: return {0.6, 2.5};
    case ModelClass::Velto: return {0.6, 2.5};
    case ModelClass::Brisane: return {3.0, 15.0};
    case ModelClass::Quon: return {2.0, 8.0};
  }
  return {0.6, 2.5};
}

double estimate_spend(const TokenTotals& totals, ModelClass model_class) {
  const Prices prices = prices_for(model_class);
  const double per_input_token = prices.input / kPerMillion;
  const std::uint64_t cached = totals.cache_read + totals.cache_write;
  const std::uint64_t uncached = totals.input > cached ? totals.input - cached : 0;
  const std::uint64_t hour_writes = std::min(totals.cache_write, totals.cache_write_1h);
  const std::uint64_t short_writes = totals.cache_write - hour_writes;
  return static_cast<double>(totals.cache_read) * per_input_token * kCacheReadFactor +
         static_cast<double>(uncached) * per_input_token +
         static_cast<double>(short_writes) * per_input_token * kShortCacheWriteFactor +
         static_cast<double>(hour_writes) * per_input_token * kHourCacheWriteFactor +
         static_cast<double>(totals.output) / kPerMillion * prices.output;
}

event_bus::Usage usage_figures(const model_client::ChatResponse& response, const TranscriptBreakdown& breakdown,
                               std::uint64_t total_tokens, std::uint32_t reserved_tokens, double spend_usd) {
  event_bus::Usage usage;
  if (!response.model.empty() && response.model != "mock") usage.model = response.model;
  usage.input_tokens = response.input_tokens;
  usage.output_tokens = response.output_tokens;
  usage.total_tokens = total_tokens;
  usage.context_tokens = std::uint64_t{response.input_tokens} + response.output_tokens;
  usage.context_window = model_limits(response.model).context_window;
  usage.reserved_tokens = reserved_tokens;
  usage.spend_usd = spend_usd;

  const std::uint64_t all_bytes = breakdown.system + breakdown.tool_definitions + breakdown.conversation +
                                  breakdown.tool_results + breakdown.files;
  if (all_bytes == 0) {
    usage.message_tokens = response.output_tokens;
    return usage;
  }
  // The conversation's bytes are not shared out: what the four shares leave of the
  // context is the conversation's, the reply's own output included.
  usage.system_tokens = share_of(breakdown.system, response.input_tokens, all_bytes);
  usage.tool_def_tokens = share_of(breakdown.tool_definitions, response.input_tokens, all_bytes);
  usage.tool_result_tokens = share_of(breakdown.tool_results, response.input_tokens, all_bytes);
  usage.file_tokens = share_of(breakdown.files, response.input_tokens, all_bytes);
  const std::uint64_t shared =
      usage.system_tokens + usage.tool_def_tokens + usage.tool_result_tokens + usage.file_tokens;
  usage.message_tokens = usage.context_tokens > shared ? usage.context_tokens - shared : 0;
  return usage;
}

void account_reply(RunState& state, const model_client::ChatResponse& response) {
  state.totals.input += response.input_tokens;
  state.totals.output += response.output_tokens;
  state.totals.cache_read += response.cache_read_tokens;
  state.totals.cache_write += response.cache_write_tokens;
  state.totals.cache_write_1h += response.cache_write_1h_tokens;
}

void add_tokens(RunState& state, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  state.totals.input += input_tokens;
  state.totals.output += output_tokens;
}

void publish_usage(RunState& state, const model_client::ChatResponse& response) {
  state.spend = estimate_spend(state.totals, state.run.config.settings.model_class);
  const TranscriptBreakdown breakdown = budget_observation_messages(state.transcript, state.catalogue_length);
  state.publish(usage_figures(response, breakdown, state.totals.input + state.totals.output, state.output_limit,
                              state.spend));
}

boost::asio::awaitable<TurnEnd> spend_check(RunState& state) {
  state.spend = estimate_spend(state.totals, state.run.config.settings.model_class);
  if (state.spend < state.pause_threshold) co_return std::nullopt;

  close_explore_group(state.run, state.explore);
  std::string id = platform::to_string(platform::new_uuid_v4());
  event_bus::EventKind announcement =
      event_bus::IterateRequest{id, "Worked through about $" + dollars(state.spend) + " on this prompt so far."};
  UserAnswer answer = co_await ask_user(state, id, std::move(announcement));
  if (answer.cancelled) co_return cancelled_run(state);

  std::string choice = choice_of(answer.answer);
  state.publish(event_bus::IterateResolved{id, choice});
  if (choice == "pause") {
    // The turn that asked never reached the model.
    state.turns -= 1;
    co_return finish_run(state, "Paused at ~$" + dollars(state.spend) + " this prompt. Send a follow-up to continue.");
  }
  state.pause_threshold = state.spend_chunk * (std::floor(state.spend / state.spend_chunk) + 1.0);
  co_return std::nullopt;
}

}  // namespace morvaine::agent_runtime::detail
