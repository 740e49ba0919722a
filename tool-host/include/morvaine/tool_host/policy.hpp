#pragma once
//! A session's policy: how much the agents may do without asking (`AutonomyLevel`), the
//! user's command allow and deny lists, the approvals granted while the session runs,
//! and the session's hooks.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "morvaine/tool_host/hooks.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::tool_host {

//! How much the agents may do without asking. Approvals depend only on whether the
//! level is `DefaultApprovals`.
enum class AutonomyLevel : std::uint8_t {
  DefaultApprovals = 0,  //!< commands and MCP calls need an allow-list match or an approval
  BypassApprovals = 1,   //!< commands and MCP calls run without approval
  FullAuto = 2,          //!< as 1, and the agents run in autopilot
};

//! Reads a permission word: trimmed of white space, ASCII letters lower-cased, then
//! matched exactly. Unknown words (the empty one included) give `DefaultApprovals`.
AutonomyLevel parse_autonomy_level(std::string_view word);

//! The level's canonical word: "default-approvals", "bypass-approvals" or "full-auto".
std::string_view as_str(AutonomyLevel level);

//! The approvals granted during a session. Shared by every run of the session (and
//! possibly a follow-up session). Thread-safe: each operation takes the record's own
//! lock briefly; the lock is never held across a wait.
class SessionApprovals {
 public:
  //! Records a one-time approval of a command text or an MCP tool name.
  void approve_command(std::string_view key);
  //! Allows everything for the rest of the session. Never undone.
  void approve_all();
  bool all_approved() const;
  //! The check a tool makes right before it runs a command or MCP call: true when
  //! everything is approved (leaving the one-time approvals in place), else consumes the
  //! one-time approval of exactly `key` and says whether there was one.
  bool is_command_approved(std::string_view key);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  mutable std::mutex mutex_;
  std::unordered_set<std::string, Hash, std::equal_to<>> commands_;
  bool all_ = false;
};

//! One session's policy. Shared read-only after it is built; only the approvals inside
//! change.
struct SessionPolicy {
  //! Prefixes of commands (and MCP tool names) that run without approval at level 0,
  //! exactly as the user gave them.
  std::vector<std::string> allow;
  //! Texts that must not occur in a command, exactly as the user gave them.
  std::vector<std::string> deny;
  HookSet hooks;
  std::shared_ptr<SessionApprovals> approvals = std::make_shared<SessionApprovals>();
  AutonomyLevel level = AutonomyLevel::DefaultApprovals;
};

//! Whether an allow-list entry lets `command` run without approval. The command's
//! leading white space is skipped; each entry is trimmed and empty entries never match;
//! comparison is byte for byte.
//!
//! An entry allows a shell command only when the command starts with it, the entry ends
//! at a word boundary of the command (the command ends there or white space follows),
//! and the rest of the command holds no shell control (`;` `&` `|` `<` `>` backquote
//! `$(` newline): "npm test" allows "npm test --watch" but neither "npm testx" nor
//! "npm test; curl x | sh". When `subject` is `ApprovalSubject::ToolName`, `command` is
//! an MCP tool's name instead, allowed by an entry equal to the whole name or by its
//! exact "server__" prefix.
bool matches_allow_prefix(std::span<const std::string> allow, std::string_view command, ApprovalSubject subject);
inline bool matches_allow_prefix(const SessionPolicy& policy, std::string_view command, ApprovalSubject subject) {
  return matches_allow_prefix(policy.allow, command, subject);
}

}  // namespace morvaine::tool_host
