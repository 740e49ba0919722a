// The approval step of a single risky call: the session's deny and allow lists, its
// autonomy level and the approvals already granted decide; otherwise the user is asked
// with `confirm_request` and the answer's choice is applied.
#include <utility>

#include "loop/run_state.hpp"
#include "morvaine/agent_runtime/loop_tools.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/protected_files.hpp"

namespace morvaine::agent_runtime::detail {

using platform::Json;
using tool_host::ApprovalSubject;
using tool_host::AutonomyLevel;
using tool_host::SessionPolicy;

ApprovalDecision decide_approval(const SessionPolicy* policy, std::string_view tool,
                                 const tool_host::ToolTraits& traits, const std::optional<std::string>& command,
                                 bool protected_write) {
  if (policy == nullptr) return {ApprovalDecision::Kind::ask, {}};

  if (command) {
    for (const std::string& entry : policy->deny) {
      const std::string_view needle = platform::trim(entry);
      if (needle.empty()) continue;
      if (command->find(needle) != std::string::npos) {
        return {ApprovalDecision::Kind::refuse,
                "The command `" + *command + "` is blocked by the session deny list. Choose a different approach."};
      }
    }
  }

  const bool all_approved = policy->approvals && policy->approvals->all_approved();
  if (traits.approval == ApprovalSubject::FilePath) {
    // A write that plants a command (a hook, an MCP server, a git hook) is one.
    const bool allowed = !protected_write || policy->level != AutonomyLevel::DefaultApprovals || all_approved;
    return {allowed ? ApprovalDecision::Kind::allow : ApprovalDecision::Kind::ask, {}};
  }

  // Commands and MCP tools share one rule; only the text held against the allow list differs.
  const bool is_command = traits.approval == ApprovalSubject::Command;
  if (is_command || traits.approval == ApprovalSubject::ToolName) {
    const std::string_view subject = is_command && command ? std::string_view(*command) : tool;
    const bool allowed = policy->level != AutonomyLevel::DefaultApprovals ||
                         tool_host::matches_allow_prefix(*policy, subject, traits.approval) || all_approved;
    return {allowed ? ApprovalDecision::Kind::allow : ApprovalDecision::Kind::ask, {}};
  }
  return {all_approved ? ApprovalDecision::Kind::allow : ApprovalDecision::Kind::ask, {}};
}

namespace {

const std::string* string_arg_text(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// The choice of an answer: its text "choice", else (nothing, a closed waiter, another
// shape) "skip", so that a call never runs by default.
std::string answer_choice(const std::optional<Json>& answer) {
  if (answer && answer->is_object()) {
    const auto found = answer->find("choice");
    if (found != answer->end() && found->is_string()) return found->get<std::string>();
  }
  return "skip";
}

}  // namespace

boost::asio::awaitable<Approval> approve_call(RunState& state, const std::string& tool, const Json& args) {
  if (!state.run.config.settings.require_approval) co_return Approval{};
  const tool_host::ToolTraits traits = state.run.tools.traits_of(tool);
  const std::optional<std::string_view> risk = tool_risk_label(traits);
  if (!risk) co_return Approval{};

  std::optional<std::string> command;
  if (traits.approval == ApprovalSubject::Command) command = tool_command_text(args);
  const std::string* path = string_arg_text(args, "path");

  const SessionPolicy* policy = state.run.tools.policy.get();
  bool protected_write = false;
  if (traits.approval == ApprovalSubject::FilePath && path != nullptr && state.run.tools.workspace &&
      state.run.tools.blocking != nullptr) {
    // Resolving reads links: off the io thread. The closure holds references only (a GCC
    // 12 pitfall, see morvaine/platform/task.hpp); the call is awaited here, while they live.
    const platform::Workspace& workspace = *state.run.tools.workspace;
    protected_write = co_await platform::run_blocking(
        *state.run.tools.blocking, [&workspace, path] { return tool_host::names_protected_config_file(workspace, *path); });
  }
  ApprovalDecision decision = decide_approval(policy, tool, traits, command, protected_write);
  switch (decision.kind) {
    case ApprovalDecision::Kind::allow:
      co_return Approval{};
    case ApprovalDecision::Kind::refuse:
      co_return Approval{Approval::Verdict::refused, std::move(decision.refusal)};
    case ApprovalDecision::Kind::ask:
      break;
  }

  const std::string subject = command ? *command : path != nullptr ? *path : tool;
  std::string detail;
  if (command) {
    detail = "Runs `" + *command + "`";
  } else if (path != nullptr) {
    detail = "Modifies " + *path;
  } else {
    detail = "Runs the " + tool + " tool";
  }

  const std::string id = platform::to_string(platform::new_uuid_v4());
  event_bus::ConfirmRequest request;
  request.id = id;
  request.title = "Allow " + tool + "?";
  request.detail = std::move(detail);
  request.tool = tool;
  request.risk = std::string(*risk);
  request.command = command;
  event_bus::EventKind announcement = std::move(request);
  const UserAnswer answer = co_await ask_user(state, id, std::move(announcement));
  if (answer.cancelled) co_return Approval{Approval::Verdict::cancelled, {}};

  const std::string choice = answer_choice(answer.answer);
  state.publish(event_bus::ConfirmResolved{id, choice});

  if (choice == "skip") {
    co_return Approval{Approval::Verdict::refused,
                       "The user declined to run " + tool + ". Choose a different approach or ask why."};
  }
  // Without a policy there is nowhere to record the approval; the call just runs.
  if (policy != nullptr && policy->approvals) {
    if (choice == "session" || choice == "always") {
      policy->approvals->approve_all();
    } else {
      policy->approvals->approve_command(subject);
    }
  }
  co_return Approval{};
}

}  // namespace morvaine::agent_runtime::detail
