/*
 * Builds a session's tool registry and runs tool calls through it. create wraps the workspace in a
 * shared pointer and lets the local-tool registration fill in the terminal manager and memory
 * store. It then moves those parts into the registry so that later calls can reach them. execute
 * looks the tool up, runs pre-use hooks that can block the call, awaits the tool with or without a
 * progress sender, appends notices of finished background commands, and reports the outcome to
 * post-use hooks. list_tools and traits_of read the same name-keyed map.
 */
#include "morvaine/tool_host/host.hpp"

#include <algorithm>

#include "lib/local_tools.hpp"
#include "morvaine/tool_host/hook_runner.hpp"
#include "morvaine/tool_host/memory_store.hpp"
#include "morvaine/tool_host/terminal_manager.hpp"

namespace morvaine::tool_host {

ToolRegistry ToolRegistry::create(platform::Workspace workspace, std::shared_ptr<const SessionPolicy> policy,
                                  platform::BlockingPool& pool) {
  ToolRegistry host;
  auto shared = std::make_shared<const platform::Workspace>(std::move(workspace));
  // The root pointer is an aliasing shared_ptr: it points at the workspace's root member but
  // shares ownership of the whole workspace, so the path stays valid while any holder of root
  // lives.
  detail::LocalToolParts parts{shared, std::shared_ptr<const std::filesystem::path>(shared, &shared->root), policy,
                               pool};
  detail::register_local_tools(host, parts);
  // These moves come after registration because the tools were built from parts, and the
  // registration itself fills parts.terminals and parts.memory.
  host.policy = std::move(policy);
  host.memory = std::move(parts.memory);
  host.terminals = std::move(parts.terminals);
  host.workspace = std::move(parts.workspace);
  host.root = std::move(parts.root);
  // Only the pool's address is kept, so the pool must outlive the registry.
  host.blocking = &pool;
  return host;
}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string name(tool->name());
  // A second tool under the same name replaces the first instead of being rejected.
  tools.insert_or_assign(std::move(name), std::move(tool));
}

ToolTraits ToolRegistry::traits_of(std::string_view name) const {
  const auto found = tools.find(name);
  // For a name with no registered tool, the traits are guessed from the name alone.
  return found != tools.end() ? found->second->traits() : ToolTraits::unstated(name);
}

std::vector<std::pair<std::string, std::string>> ToolRegistry::list_tools() const {
  std::vector<std::pair<std::string, std::string>> listing;
  listing.reserve(tools.size());
  for (const auto& [name, tool] : tools) {
    // The listed name comes from the tool itself, and register_tool keyed the map by that same
    // name.
    listing.emplace_back(std::string(tool->name()), std::string(tool->description()));
  }
  // std::string compares its characters as unsigned bytes, a prefix first.
  std::stable_sort(listing.begin(), listing.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return listing;
}

namespace {

std::string pre_tool_input(std::string_view name, const Json& args) {
  // Keys in ascending byte order; the arguments' own object keys are sorted by `Json`.
  std::string input;
  platform::JsonObjectWriter writer(input);
  writer.field("hook_event_name", "preToolUse").field("tool_input", args).field("tool_name", name);
  writer.close();
  return input;
}

std::string post_tool_input(std::string_view event, bool ok, std::string_view name) {
  std::string input;
  platform::JsonObjectWriter writer(input);
  writer.field("hook_event_name", event).field("ok", ok).field("tool_name", name);
  writer.close();
  return input;
}

}  // namespace

boost::asio::awaitable<ToolResult> ToolRegistry::execute(std::string name, Json args,
                                                          std::optional<ProgressSender> progress) const {
  // Everything this call needs of the registry, taken before the first suspension.
  const auto found = tools.find(name);
  if (found == tools.end()) {
    // The sender is released on each early return, so a receiver waiting on the progress channel
    // sees it close even though the tool never ran.
    progress.reset();
    co_return ToolError::not_found(std::move(name));
  }
  // Held by value, so the tool, policy and terminal manager each stay alive until this call
  // finishes.
  const std::shared_ptr<Tool> tool = found->second;
  const std::shared_ptr<const SessionPolicy> session_policy = policy;
  const std::shared_ptr<TerminalManager> terminal_manager = terminals;
  // A tool that reports on commands already gives their finished notices itself.
  const bool append_notices = !tool->traits().watches_commands;

  // Both hook stages are skipped when there is no session policy or its hook set is empty.
  const bool hooks_take_part = session_policy && !session_policy->hooks.is_empty();

  if (hooks_take_part) {
    const std::string input = pre_tool_input(name, args);
    HookVerdict verdict = co_await run_hooks(session_policy->hooks, "preToolUse", name, input);
    if (!verdict.allowed) {
      progress.reset();
      // A blocked call returns a not-ok output rather than a ToolError, with the hook's reason
      // passed through default_block_reason.
      co_return ToolOutput::of(default_block_reason(std::move(verdict.reason)), false);
    }
  }

  // The call is chosen first and awaited in a statement of its own (a GCC 12 pitfall,
  // see morvaine/platform/task.hpp).
  boost::asio::awaitable<ToolResult> call =
      progress ? tool->call_with_progress(std::move(args), std::move(*progress))
               : tool->call(std::move(args));
  ToolResult result = co_await std::move(call);
  // Releasing the sender here ends the progress stream before the notice and post-hook work.
  progress.reset();

  if (result.has_value() && terminal_manager && append_notices) {
    // Notices are taken only when the result holds a value, so an error result does not drain them
    // here.
    const std::vector<std::string> notices = terminal_manager->take_finished_notices();
    if (!notices.empty()) {
      std::string& text = result->text;
      // For example, the notices "a" and "b" append the heading, then "a\nb", with no newline
      // after the last one.
      text += kFinishedCommandsHeading;
      for (std::size_t i = 0; i < notices.size(); ++i) {
        if (i > 0) text += '\n';
        text += notices[i];
      }
    }
  }

  if (hooks_take_part) {
    // An error result counts as not ok, so it is reported to the hooks as postToolUseFailure.
    const bool ok = result.has_value() && result->ok;
    const std::string_view event = ok ? "postToolUse" : "postToolUseFailure";
    const std::string input = post_tool_input(event, ok, name);
    // The verdict changes nothing: the call has already happened.
    (void)co_await run_hooks(session_policy->hooks, event, name, input);
  }
  co_return result;
}

}  // namespace morvaine::tool_host
