#pragma once
//! Paths confined to a workspace.
//!
//! Every path a model or a client names (a tool's `path` argument, a workspace route,
//! a memory note) goes through `resolve_workspace_path`. The argument is joined to the
//! workspace root and normalised lexically, component by component; the result must lie
//! under the root or under one of the root's extra roots, compared by whole components
//! (`/ws2/a` is not under `/ws`, and names compare with case).
//!
//! The lexical check alone would let a symbolic link inside the workspace lead anywhere
//! (`ws/keys -> ~/.ssh`). So the result is then resolved on disk: the real path of its
//! deepest existing ancestor (links followed, dangling ones included), plus the rest,
//! must lie under the real root or a real extra root. A link that leads out is refused
//! exactly like a `..` that leads out; links that stay inside keep working.
//!
//! The check is done before the caller's file operation, so a link swapped in between
//! by another process is not caught; it guards against what the workspace holds, not
//! against a concurrent local attacker.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvaine::platform {

//! The refusal text for a path argument that leaves the workspace, with the argument
//! exactly as the caller wrote it: "path escapes workspace root: {path}".
std::string path_escape_message(std::string_view path);

//! Joins `path` to `root` (an absolute argument replaces the root), normalises it
//! (`.` dropped, `..` removes the last name, repeated and trailing `/` collapsed) and
//! returns it when it lies under `root` or one of its registered extra roots, both
//! lexically and on disk. `root` is used as given, not normalised (roots arrive
//! canonical). Returns nothing when the path escapes: a `..` above `/`, a path outside
//! every allowed root, or a link that leads outside them (a link loop counts too, since
//! where it leads cannot be known).
//!
//! Takes no lock when the path lies under `root`; reads the extra-roots table otherwise.
//! Blocking: it reads links and file types (lstat) along the path.
std::optional<std::filesystem::path> resolve_workspace_path(const std::filesystem::path& root,
                                                            std::string_view path);

//! Records folders that sessions on `root` may reach besides the root itself, in one
//! process-wide table keyed by root (compared component by component). An empty list
//! adds nothing; a root's list only grows, in order, without component-wise duplicates.
//! Entries are never removed, so later sessions on the same root inherit them.
//! Thread-safe.
void register_extra_roots(const std::filesystem::path& root, std::vector<std::filesystem::path> extras);

//! The extra roots registered for `root` (empty when none). Thread-safe.
std::vector<std::filesystem::path> extra_roots_of(const std::filesystem::path& root);

//! Whether two paths have the same components: repeated and trailing `/` do not count,
//! `.` is dropped except as the first component of a relative path; names compare byte
//! for byte.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

//! Whether `path` starts with all of `base`'s components (whole components, never text).
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace morvaine::platform
