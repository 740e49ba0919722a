#include "support/file_tools.hpp"

#include <fmt/format.h>

#include "morvaine/platform/json.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/diff.hpp"
#include "morvaine/tool_host/hook_runner.hpp"
#include "morvaine/tool_host/protected_files.hpp"
#include "morvaine/tool_host/structure.hpp"

namespace morvaine::tool_host::file_tools {
namespace fs = std::filesystem;

boost::system::result<fs::path, ToolError> resolve(const platform::Workspace& workspace, std::string_view path) {
  if (platform::has_nul_byte(path)) return ToolError::invalid_args(std::string(kNulInPath));
  auto resolved = platform::resolve_workspace_path(workspace, path);
  if (!resolved) return ToolError::path_escape(std::string(path));
  return std::move(*resolved);
}

std::optional<platform::FileError> replace_file_content(const fs::path& file, std::string_view content) {
  return platform::write_file_atomically(file, content);
}

std::string protected_file_refusal(std::string_view path) {
  return fmt::format(
      "blocked: {} decides which commands run in this workspace (hooks, MCP servers or git), so changing it "
      "needs the user's approval, and this change was not approved. Nothing was written.",
      path);
}

std::optional<ToolOutput> check_protected_write(const SessionPolicy& policy, const platform::Workspace& workspace,
                                                const fs::path& file, std::string_view path) {
  if (policy.level != AutonomyLevel::DefaultApprovals) return std::nullopt;
  if (!is_protected_config_file(workspace, file)) return std::nullopt;
  if (policy.approvals && policy.approvals->is_command_approved(path)) return std::nullopt;
  return ToolOutput::of(protected_file_refusal(path), false);
}

std::string hook_input(std::string_view path, std::string_view event) {
  std::string out;
  platform::JsonObjectWriter w(out);
  w.field("file_path", path).field("hook_event_name", event);
  w.close();
  return out;
}

boost::asio::awaitable<std::optional<ToolOutput>> run_before_read_file(const SessionPolicy* policy,
                                                                      std::string path) {
  if (policy == nullptr || policy->hooks.is_empty()) co_return std::nullopt;
  const std::string input = hook_input(path, "beforeReadFile");
  HookVerdict verdict = co_await run_hooks(policy->hooks, "beforeReadFile", path, input);
  if (verdict.allowed) co_return std::nullopt;
  co_return ToolOutput::of(default_block_reason(std::move(verdict.reason)), false);
}

boost::asio::awaitable<void> run_after_file_edit(const SessionPolicy* policy, std::string path) {
  if (policy == nullptr || policy->hooks.is_empty()) co_return;
  const std::string input = hook_input(path, "afterFileEdit");
  (void)co_await run_hooks(policy->hooks, "afterFileEdit", path, input);
}

ToolOutput written_output(std::string text, std::string_view path, std::string_view old_text,
                          std::string_view new_text) {
  if (auto warning = structure_warning(path, old_text, new_text)) text += *warning;
  ToolOutput out = ToolOutput::of(std::move(text));
  if (auto listing = unified_diff(path, old_text, new_text)) {
    out = std::move(out).with_diff(path, std::move(*listing));
  }
  return out;
}

}  // namespace morvaine::tool_host::file_tools
