/*
 * Maps autonomy words to AutonomyLevel and back, tracks what a session has approved, and matches
 * commands or tool names against an allow list. parse_autonomy_level trims and ASCII-lowercases a
 * word before looking it up in a fixed table. as_str gives one canonical spelling per level.
 * SessionApprovals guards its command set and its approve-all flag with one mutex; a single
 * command approval is used up by the first check that finds it. matches_allow_prefix accepts an
 * entry that starts the command only when what follows is empty or begins with white space and has
 * no shell control characters; tool names are matched more strictly.
 */
#include "morvaine/tool_host/policy.hpp"

#include "morvaine/platform/text.hpp"

namespace morvaine::tool_host {

AutonomyLevel parse_autonomy_level(std::string_view word) {
  // Only ASCII letters are lowered: " Full-Auto " becomes "full-auto", which gives FullAuto.
  std::string key(platform::trim(word));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, AutonomyLevel> kWords[] = {
      {"bypass", AutonomyLevel::BypassApprovals},
      {"autorun", AutonomyLevel::BypassApprovals},
      {"auto-run", AutonomyLevel::BypassApprovals},
      {"auto_run", AutonomyLevel::BypassApprovals},
      {"bypassapprovals", AutonomyLevel::BypassApprovals},
      {"bypass-approvals", AutonomyLevel::BypassApprovals},
      {"bypass_approvals", AutonomyLevel::BypassApprovals},
      {"fullauto", AutonomyLevel::FullAuto},
      {"full-auto", AutonomyLevel::FullAuto},
      {"full_auto", AutonomyLevel::FullAuto},
      {"autopilot", AutonomyLevel::FullAuto},
  };
  for (const auto& [w, level] : kWords) {
    if (key == w) return level;
  }
  // Any word not in the table, including an empty one, falls back to default approvals.
  return AutonomyLevel::DefaultApprovals;
}

std::string_view as_str(AutonomyLevel level) {
  switch (level) {
    case AutonomyLevel::DefaultApprovals: return "default-approvals";
    case AutonomyLevel::BypassApprovals: return "bypass-approvals";
    case AutonomyLevel::FullAuto: return "full-auto";
  }
  // Reached only for a value outside the three enumerators.
  return "default-approvals";
}

void SessionApprovals::approve_command(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Approving the same key twice still stores it once, so it allows only one run.
  if (commands_.find(key) == commands_.end()) commands_.emplace(key);
}

void SessionApprovals::approve_all() {
  std::lock_guard lock(mutex_);
  all_ = true;
}

bool SessionApprovals::all_approved() const {
  std::lock_guard lock(mutex_);
  return all_;
}

// Not const, because a matching approval is removed from the set.
bool SessionApprovals::is_command_approved(std::string_view key) {
  std::lock_guard lock(mutex_);
  // approve_all is never used up and overrides the per-command set.
  if (all_) return true;
  const auto found = commands_.find(key);
  if (found == commands_.end()) return false;
  // One-shot: after approve_command("make"), the first check returns true and the second returns
  // false.
  commands_.erase(found);
  return true;
}

namespace {

//! Characters that let a shell run something beyond the allowed command.
bool has_shell_control(std::string_view rest) {
  // A lone '&' or '|' already covers "&&" and "||".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    switch (rest[i]) {
      case ';':
      case '&':
      case '|':
      case '<':
      case '>':
      case '`':
      case '\n':
        return true;
      case '$':
        // Only "$(" counts, so a plain variable such as "$HOME" is allowed.
        if (i + 1 < rest.size() && rest[i + 1] == '(') return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool starts_with_white_space(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  // Decodes only the first code point, so any Unicode white space counts, not just ASCII space.
  return platform::is_whitespace(platform::decode_utf8(text, pos));
}

}  // namespace

bool matches_allow_prefix(std::span<const std::string> allow, std::string_view command, ApprovalSubject subject) {
  // The command loses only its leading white space, while each entry is trimmed on both sides.
  const std::string_view rest = platform::trim_start(command);
  const bool tool_name = subject == ApprovalSubject::ToolName;
  for (const std::string& raw : allow) {
    const std::string_view entry = platform::trim(raw);
    // Empty entries never match anything.
    if (entry.empty() || !rest.starts_with(entry)) continue;
    if (tool_name) {
      // A whole qualified name, or exactly a server's "server__" prefix.
      if (rest.size() == entry.size() || entry.ends_with("__")) return true;
      continue;
    }
    const std::string_view after = rest.substr(entry.size());
    // A trailing space or tab after the entry is fine: "npm test --watch" passes entry "npm test".
    if (!after.empty() && !starts_with_white_space(after)) continue;  // "npm testx"
    if (has_shell_control(after)) continue;  // "npm test; curl x | sh"
    return true;
  }
  return false;
}

}  // namespace morvaine::tool_host
