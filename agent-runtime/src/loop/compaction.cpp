// Context compaction: once the transcript after the system message has outgrown what the
// context window holds, a separate non-streaming call condenses it into a progress
// summary that replaces the history. Best effort: any failure keeps the full history.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loop/cancellable.hpp"
#include "loop/run_state.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::agent_runtime::detail {

using model_client::ChatMessage;
using model_client::Role;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::uint64_t kDefaultContextWindow = 200'000;
constexpr std::uint64_t kMinThreshold = 24'000;
constexpr std::uint32_t kSummaryMaxTokens = 4096;

// Sent with CR LF line breaks.
constexpr std::string_view kCompressionPrompt =
    "Compress an agent's working transcript into a dense progress summary so it can\r\n"
    "keep going without losing the thread.\r\n"
    "\r\n"
    "Preserve everything that matters for continuing the task: the goal, the\r\n"
    "decisions made and why, the files read and edited, tool results that affect what\r\n"
    "comes next, the current state of the work, and the concrete steps still\r\n"
    "outstanding. Drop only redundancy and dead ends that no longer matter.\r\n"
    "\r\n"
    "Be specific and factual \u2014 keep exact file paths, names, and values. Output only\r\n"
    "the summary, with no preamble.";

std::string_view role_word(Role role) {
  switch (role) {
    case Role::System: return "System";
    case Role::User: return "User";
    case Role::Assistant: return "Assistant";
    case Role::Tool: return "Tool";
  }
  return "User";
}

// Every message after the system message, whole and without images.
std::string render_for_summary(const std::vector<ChatMessage>& transcript) {
  std::string out;
  for (std::size_t i = 1; i < transcript.size(); ++i) {
    if (i > 1) out += "\n\n";
    out += '[';
    out += role_word(transcript[i].role);
    out += "] ";
    out += transcript[i].text;
  }
  return out;
}

model_client::ChatRequest summary_request(const RunState& state) {
  model_client::ChatRequest request;
  request.messages.push_back(ChatMessage{Role::System, std::string(platform::trim(kCompressionPrompt)), {}});
  request.messages.push_back(
      ChatMessage{Role::User, "Transcript to compress:\n\n" + render_for_summary(state.transcript), {}});
  request.model_class = model_client::ModelClass::Velto;
  request.max_tokens = kSummaryMaxTokens;
  request.temperature = 0.0f;
  request.privacy_strict = state.run.config.settings.privacy_strict;
  return request;
}

// Holds the model client for as long as the call runs, which may outlast the run when
// the call is abandoned at its time-out.
boost::asio::awaitable<model_client::ModelResult> call_complete(std::shared_ptr<model_client::ModelClient> model,
                                                                model_client::ChatRequest request) {
  co_return co_await model->complete(std::move(request));
}

}  // namespace

std::uint64_t compaction_threshold(std::optional<std::uint32_t> context_window) {
  const std::uint64_t window = context_window && *context_window != 0 ? *context_window : kDefaultContextWindow;
  return std::max(window * 3 * 3 / 4, kMinThreshold);
}

std::uint64_t measured_size(const std::vector<ChatMessage>& transcript) {
  std::uint64_t size = 0;
  for (std::size_t i = 1; i < transcript.size(); ++i) size += transcript[i].text.size();
  return size;
}

boost::asio::awaitable<void> compact_transcript(RunState& state) {
  if (state.transcript.size() < 2 || state.run.services.cancel.is_cancelled()) co_return;
  const std::uint64_t size = measured_size(state.transcript);
  if (size <= compaction_threshold(state.run.config.settings.context_window)) co_return;

  auto& log = platform::log::get("morvaine_agent_runtime");
  const auto timeout = state.run.services.timing.compaction_timeout;
  const auto executor = co_await boost::asio::this_coro::executor;
  // The handle abandons the call on every way out: time-out, or the run itself being abandoned.
  auto task = platform::spawn(executor, call_complete(state.run.services.model, summary_request(state)));

  boost::asio::steady_timer timer(executor, timeout);
  auto bounded = task.join() || timer.async_wait(boost::asio::use_awaitable);
  // A cancel abandons the call at once; the run sees the flag next.
  auto finished = co_await unless_cancelled(state.run.services.cancel, std::move(bounded));
  if (!finished) co_return;
  auto& ended = *finished;
  if (ended.index() == 1) {
    log.warn("self-summarization timed out after {}s, keeping full history",
             std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    co_return;
  }

  auto& outcome = std::get<0>(ended);
  if (!outcome.completed() || !outcome.value) {
    log.warn("self-summarization failed, keeping full history: {}", outcome.error_text());
    co_return;
  }
  const model_client::ModelResult& result = *outcome.value;
  if (!result) {
    log.warn("self-summarization failed, keeping full history: {}", result.error().to_string());
    co_return;
  }

  add_tokens(state, result->input_tokens, result->output_tokens);
  const std::string_view summary = platform::trim(result->text);
  if (summary.empty()) co_return;

  state.transcript.erase(state.transcript.begin() + 1, state.transcript.end());
  state.append_user("Original goal (do not lose sight of this): " + state.run.config.goal +
                    "\n\nProgress summary so far (earlier steps were compacted to save context):\n\n" +
                    std::string(summary) + "\n\nContinue working toward the goal from here.");
  state.publish(event_bus::Token{"[compacted earlier steps \u00b7 " + std::to_string(size) + " chars summarized]"});
}

}  // namespace morvaine::agent_runtime::detail
