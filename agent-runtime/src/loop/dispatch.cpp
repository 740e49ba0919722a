// The action side for tools: a single call with its events and observation, and a
// parallel batch of inspect-only calls.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loop/cancellable.hpp"
#include "loop/run_state.hpp"
#include "morvaine/agent_runtime/loop_tools.hpp"
#include "morvaine/agent_runtime/output.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::agent_runtime::detail {

using platform::Json;
using tool_host::ToolOutput;
using tool_host::ToolResult;

namespace {

// Character caps: tool output in a tool_result event, and the reason text of a failed write.
constexpr std::size_t kEventOutputChars = 4000;
constexpr std::size_t kWriteReasonChars = 2000;
// The budget for one call's observation; batch member budgets are derived from it.
constexpr std::size_t kSingleObservationChars = 8000;
constexpr std::size_t kBatchBodyChars = 24000;
// Batch calls past this count are dropped, and images past kMaxBatchImages are cut off.
constexpr std::size_t kMaxBatchCalls = 8;
constexpr std::size_t kMaxBatchImages = 4;

// Skips a missing or whitespace-only intent, but publishes the untrimmed text when it has content.
void publish_intent(RunState& state, const std::optional<std::string>& intent) {
  if (intent && !platform::trim(*intent).empty()) state.publish(event_bus::Intent{*intent});
}

// Copies each attachment's media type and data into the model's image type, keeping the order.
std::vector<model_client::ImagePart> message_images(const std::vector<tool_host::ImageAttachment>& images) {
  std::vector<model_client::ImagePart> out;
  out.reserve(images.size());
  for (const auto& image : images) out.push_back(model_client::ImagePart{image.media_type, image.data});
  return out;
}

// The images a `tool_result` event carries: those small enough to attach.
std::vector<event_bus::ImagePart> event_images(const std::vector<tool_host::ImageAttachment>& images) {
  std::vector<event_bus::ImagePart> out;
  // Only images that pass attachable_images reach the event; they are moved out of the temporary
  // vector.
  for (auto& image : attachable_images(message_images(images))) {
    out.push_back(event_bus::ImagePart{std::move(image.media_type), std::move(image.data)});
  }
  return out;
}

// Appends every image, unfiltered, for the model message, unlike event_images, which filters.
void append_message_images(std::vector<model_client::ImagePart>& out,
                           const std::vector<tool_host::ImageAttachment>& images) {
  for (const auto& image : images) out.push_back(model_client::ImagePart{image.media_type, image.data});
}

// Lines of a text split after each LF: a last piece without LF counts, "" has none.
std::uint32_t count_lines(const Json& value) {
  // A non-string value counts as zero lines.
  if (!value.is_string()) return 0;
  const auto& text = value.get_ref<const std::string&>();
  std::uint32_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  // For example, "a\nb" gives one LF plus a trailing piece, so 2 lines; "a\n" gives 1 line.
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

// Returns a pointer into args only when the key holds a string, and null otherwise; it stays valid
// only as long as args does.
const Json* string_arg_value(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return nullptr;
  return &*found;
}

// The preview's line counts come from the arguments of the tool's own kind of write: a
// whole new "content", or a "find" replaced by "replace".
void publish_edit_preview(RunState& state, const std::string& tool, const Json& args) {
  // Missing keys and non-object args resolve to this null, which count_lines turns into 0.
  const Json null_value;
  auto member = [&](std::string_view key) -> const Json& {
    if (!args.is_object()) return null_value;
    const auto found = args.find(key);
    return found == args.end() ? null_value : *found;
  };
  event_bus::ApplyState preview;
  // A write_file always counts from 0 lines. Any other file-changing tool counts find against
  // replace; a 3-line find replaced by 5 lines gives 3 to 5.
  if (tool == "write_file") {
    preview.from_lines = 0;
    preview.to_lines = count_lines(member("content"));
  } else {
    preview.from_lines = count_lines(member("find"));
    preview.to_lines = count_lines(member("replace"));
  }
  if (const Json* symbol = string_arg_value(args, "symbol")) preview.symbol = symbol->get<std::string>();
  if (const Json* path = string_arg_value(args, "path")) preview.uri = path->get<std::string>();
  state.publish(std::move(preview));
}

// File-changing tools get a write-specific message with the reason cut to kWriteReasonChars. Other
// tools keep their whole failure text.
std::string failure_body(const std::string& tool, const tool_host::ToolTraits& traits, const std::string& text) {
  if (traits.changes_files) {
    return "WRITE FAILED \u2014 the file was NOT created or modified; nothing was written to disk. Do NOT report "
           "this change as done or claim success. Reason: " +
           truncate_chars(text, kWriteReasonChars) +
           "\nFix the cause (e.g. the path or workspace root) and retry, or call ask_question if you need the user.";
  }
  return "`" + tool +
         "` FAILED \u2014 it did not do what was asked and the text below is the failure, NOT a result. Do not "
         "quote it as data, and do not report this step as done. Either fix the cause and retry, or say plainly "
         "that it failed.\n" +
         text;
}

// Runs the call with its progress forwarded as `terminal` events under `terminal_id`;
// every progress event is published before the call's result events.
boost::asio::awaitable<ToolResult> execute_with_progress(RunState& state, const std::string& tool, Json args,
                                                         const std::string& terminal_id) {
  // The forwarder is spawned before the tool runs, so progress is consumed while the call is still
  // going.
  auto [sender, receiver] = platform::make_channel<tool_host::ToolProgress>();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto forwarder = platform::spawn(executor, forward_events(terminal_id, std::move(receiver), state.run.services.bus,
                                                            state.run.config.session_id, state.run.config.agent_id));
  ToolResult result =
      co_await state.run.tools.execute(tool, std::move(args), std::optional<tool_host::ProgressSender>(std::move(sender)));
  co_await forwarder.join();  // a failed forwarder is only waited for
  co_return result;
}

// All calls at once inside the run's coroutine; the results in call order.
boost::asio::awaitable<std::vector<ToolResult>> run_batch_steps(const AgentRun& run, std::span<const BatchCall> calls) {
  // Each call becomes a deferred co_spawn on the run's executor; StepOp names that operation type
  // so they can be held in one vector.
  const auto executor = co_await boost::asio::this_coro::executor;
  using StepOp = decltype(boost::asio::co_spawn(executor, std::declval<boost::asio::awaitable<ToolResult>>(),
                                                boost::asio::deferred));
  std::vector<StepOp> steps;
  steps.reserve(calls.size());
  for (const BatchCall& call : calls) {
    steps.push_back(boost::asio::co_spawn(executor, run_tool_step(run, call.tool, call.args), boost::asio::deferred));
  }
  // wait_for_all waits for every step even when one throws. Results are indexed by their position
  // in steps, which matches the calls, so the completion order is unused.
  auto [order, faults, results] =
      co_await boost::asio::experimental::make_parallel_group(std::move(steps))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  // The first fault in call order is rethrown, and the other results are discarded.
  for (const auto& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
  co_return std::move(results);
}

}  // namespace

// Every path that returns std::nullopt has first appended an observation or let a guard decide.
// Cancel paths return cancelled_run instead.
boost::asio::awaitable<TurnEnd> dispatch_tool(RunState& state, const AgentAction::Tool& call) {
  const std::string& tool = call.tool;

  // The repeat guard, after the several-actions note (`act`) and before anything of the
  // call is published: it may refuse the call or stop the run.
  if (GuardEnd end = guard_repeated_call(state, call)) co_return std::move(*end);

  publish_intent(state, call.intent);

  // Checked after the intent is published but before own tools, approval or anything else runs.
  if (state.run.services.cancel.is_cancelled()) co_return cancelled_run(state);

  // The loop's own tools never reach the registry.
  if (is_own_tool(tool)) co_return co_await run_own_tool(state, tool, call.args);

  // A refused or declined call publishes nothing of its own: no `tool_call`, no result.
  const Approval approval = co_await approve_call(state, tool, call.args);
  // A cancel while approval is pending ends the run without any tool_call event.
  if (approval.verdict == Approval::Verdict::cancelled) co_return cancelled_run(state);
  if (approval.verdict == Approval::Verdict::refused) {
    state.append_user("Observation from " + tool + ":\n" + approval.refusal);
    co_return std::nullopt;
  }

  // Inspect-only and command-running tools join an explore group, and any other tool closes it.
  const tool_host::ToolTraits traits = state.run.tools.traits_of(tool);
  if (traits.inspect_only || traits.runs_commands) {
    open_explore_group(state.run, state.explore, tool);
  } else {
    close_explore_group(state.run, state.explore);
  }
  // The edit preview is published before the tool_call event.
  if (traits.changes_files) publish_edit_preview(state, tool, call.args);
  state.publish(event_bus::ToolCall{tool, call.args});

  // Only this copy gets terminal_id added, so call.args, which the events and preview used, stays
  // unchanged.
  Json args = call.args;  // the copy the tool receives
  std::optional<std::string> terminal_id;
  // Each command gets a new terminal id, and its opening event is published before the call runs.
  // The id is added to args only when args is an object.
  if (traits.runs_commands) {
    terminal_id = platform::to_string(platform::new_uuid_v4());
    event_bus::Terminal opened;
    opened.id = *terminal_id;
    opened.command = tool_command_text(call.args);
    state.publish(std::move(opened));
    if (args.is_object()) args["terminal_id"] = *terminal_id;
  } else if (traits.watches_commands) {
    announce_terminal_wait(state, call.args);
    if (const Json* id = string_arg_value(call.args, "id")) terminal_id = id->get<std::string>();
  }

  // A cancel ends the call at once: a command's process group is stopped, a wait ends.
  // (Two statements: a GCC 12 pitfall, see morvaine/platform/task.hpp.)
  std::optional<ToolResult> finished;
  if (terminal_id) {
    auto execution = execute_with_progress(state, tool, std::move(args), *terminal_id);
    finished = co_await unless_cancelled(state.run.services.cancel, std::move(execution));
  } else {
    auto execution = state.run.tools.execute(tool, std::move(args));
    finished = co_await unless_cancelled(state.run.services.cancel, std::move(execution));
  }
  if (!finished) co_return cancelled_run(state);
  ToolResult& result = *finished;

  std::string body;
  std::vector<model_client::ImagePart> images;
  // An execution error publishes a failed result. When a terminal is involved, it also closes that
  // terminal with the error text on stderr and exit code 1.
  if (!result) {
    const std::string text = result.error().to_string();
    state.publish(event_bus::ToolResult{tool, false, text, {}});
    if (terminal_id) {
      event_bus::Terminal closed;
      closed.id = *terminal_id;
      closed.chunk = text;
      closed.stream = "stderr";
      closed.exit_code = 1;
      closed.done = true;
      state.publish(std::move(closed));
    }
    body = "ERROR: " + text;
  } else {
    ToolOutput& output = *result;
    state.publish(event_bus::ToolResult{tool, output.ok, truncate_chars(output.text, kEventOutputChars),
                                        event_images(output.images)});
    // A command still running leaves its terminal open; otherwise the terminal closes with exit
    // code 0 on ok and 1 on failure.
    if (terminal_id && !output.running) {
      event_bus::Terminal closed;
      closed.id = *terminal_id;
      closed.exit_code = output.ok ? 0 : 1;
      closed.done = true;
      state.publish(std::move(closed));
    }
    if (output.diff) state.publish(event_bus::Diff{output.diff->path, output.diff->unified});
    // Successful text is moved into the body, while failures are wrapped by failure_body.
    body = output.ok ? std::move(output.text) : failure_body(tool, traits, output.text);
    append_message_images(images, output.images);
  }

  // The body is passed through spill_tool_output with the single-call budget before it is
  // appended.
  std::string observation =
      "Observation from " + tool + ":\n" + spill_tool_output(state.run, tool, body, kSingleObservationChars);
  // Only watching tools pass through guard_check_output, which returns the observation to append.
  if (traits.watches_commands) observation = guard_check_output(state, tool, body, std::move(observation));
  state.append_user(std::move(observation), std::move(images));
  co_return std::nullopt;
}

// The whole batch is rejected, before anything is published, if any call is not inspect-only.
boost::asio::awaitable<TurnEnd> dispatch_batch(RunState& state, const AgentAction::Tools& batch) {
  publish_intent(state, batch.intent);

  for (const BatchCall& call : batch.tools) {
    // Every listed call is checked, including those beyond kMaxBatchCalls that would be dropped.
    if (!state.run.tools.traits_of(call.tool).inspect_only) {
      state.append_user("Observation from tools:\nERROR: `" + call.tool +
                        "` cannot run in a parallel `tools` batch. Only read_file, list_dir, grep, file_search and "
                        "web_fetch may be batched. Anything that writes, edits, runs a command or calls an MCP server "
                        "must be a single `tool` action so it can be confirmed and applied in order. Re-issue this "
                        "step as one `tool` action.");
      co_return std::nullopt;
    }
  }
  if (batch.tools.empty()) {
    state.append_user(
        "Observation from tools:\nERROR: the `tools` array was empty. Include 1-8 inspect-only calls, or use a single "
        "`tool` action.");
    co_return std::nullopt;
  }
  // For example, 11 calls give n = 8, and the last 3 are ignored without notice.
  const std::size_t n = std::min(batch.tools.size(), kMaxBatchCalls);  // further calls are dropped

  // The repeat check sees only the n calls that are kept.
  if (refuse_repeated_batch(state, std::span<const BatchCall>(batch.tools.data(), n))) co_return std::nullopt;

  if (state.run.services.cancel.is_cancelled()) co_return cancelled_run(state);

  // Every tool_call event is published before any call starts.
  for (std::size_t i = 0; i < n; ++i) {
    const BatchCall& call = batch.tools[i];
    open_explore_group(state.run, state.explore, call.tool);
    state.publish(event_bus::ToolCall{call.tool, call.args});
  }

  auto steps = run_batch_steps(state.run, std::span<const BatchCall>(batch.tools.data(), n));
  auto finished = co_await unless_cancelled(state.run.services.cancel, std::move(steps));
  if (!finished) co_return cancelled_run(state);
  std::vector<ToolResult>& results = *finished;

  // Each member's budget shrinks as n grows: n = 1 gives 10000, n = 4 gives 4000, and n = 8 gives
  // 1000 + 2000 = 3000.
  const std::size_t member_budget = kSingleObservationChars / n + 2000;
  std::string body;
  std::vector<model_client::ImagePart> images;
  for (std::size_t i = 0; i < n; ++i) {
    const BatchCall& call = batch.tools[i];
    std::string label = call.tool;
    // The section header names the tool, plus its path when a string "path" argument is present.
    if (const Json* path = string_arg_value(call.args, "path")) label += " " + path->get<std::string>();

    ToolResult& result = results[i];
    std::string section;
    if (!result) {
      const std::string text = result.error().to_string();
      state.publish(event_bus::ToolResult{call.tool, false, text, {}});
      section = "ERROR: " + text;
    } else {
      ToolOutput& output = *result;
      state.publish(event_bus::ToolResult{call.tool, output.ok, truncate_chars(output.text, kEventOutputChars),
                                          event_images(output.images)});
      append_message_images(images, output.images);
      // A failed call's text is kept whole here, with a prefix marking it as a failure.
      section = output.ok ? std::move(output.text)
                          : "FAILED \u2014 this call did not succeed; what follows is the failure, not a result.\n" +
                                output.text;
    }
    body += "\u2500\u2500 " + label + " \u2500\u2500\n" + spill_tool_output(state.run, call.tool, section, member_budget) +
            "\n\n";
  }
  // The first four images, in call order, are kept for the message; the published events already
  // carried theirs.
  if (images.size() > kMaxBatchImages) images.resize(kMaxBatchImages);
  // The joined sections can exceed the cap, for example 8 members at 3000 characters plus headers,
  // so the whole body is cut in the middle to kBatchBodyChars.
  state.append_user("Observations from " + std::to_string(n) + " parallel tool calls:\n" +
                        truncate_middle(body, kBatchBodyChars),
                    std::move(images));
  co_return std::nullopt;
}

}  // namespace morvaine::agent_runtime::detail
