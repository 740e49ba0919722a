#pragma once
//! Paths confined to a workspace.
//!
//! Every path a model or a client names (a tool's `path` argument, a workspace route,
//! a memory note) goes through `resolve_workspace_path`. The argument is joined to the
//! workspace root and normalised lexically, component by component; the result must lie
//! under the root or under one of the session's extra roots, compared by whole
//! components (`/ws2/a` is not under `/ws`, and names compare with case).
//!
//! The lexical check alone would let a symbolic link inside the workspace lead anywhere
//! (`ws/keys -> ~/.ssh`). So the result is then resolved on disk: the real path of its
//! deepest existing ancestor (links followed, dangling ones included), plus the rest,
//! must lie under the real root or a real extra root. A link that leads out is refused
//! exactly like a `..` that leads out; links that stay inside keep working.
//!
//! This check is done before the caller's file operation, so a link swapped in between
//! by another process is not caught by it. Whatever opens, creates or runs something in
//! a workspace path goes through confined_fs.hpp instead, which leaves no such gap.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvaine::platform {

//! The refusal text for a path argument that leaves the workspace, with the argument
//! exactly as the caller wrote it: "path escapes workspace root: {path}".
std::string path_escape_message(std::string_view path);

//! Whether `text` holds a NUL byte. A path or command with one is refused before any
//! check: the checks compare whole texts, while the system calls stop at the NUL.
bool has_nul_byte(std::string_view text);

//! The folders one session's tools may reach: its workspace root and the extra roots
//! the session was created to cover. Each session holds its own value, so one
//! session's extra roots never reach another's.
struct Workspace {
  std::filesystem::path root;
  //! In the order given, without component-wise duplicates (see `create`).
  std::vector<std::filesystem::path> extra_roots;

  //! `root` with `extras`, a later extra root equal (component by component) to an
  //! earlier one left out.
  static Workspace create(std::filesystem::path root, std::vector<std::filesystem::path> extras = {});
};

//! Joins `path` to the workspace root (an absolute argument replaces the root),
//! normalises it (`.` dropped, `..` removes the last name, repeated and trailing `/`
//! collapsed) and returns it when it lies under the root or one of the extra roots,
//! both lexically and on disk. The roots are used as given, not normalised (they
//! arrive canonical). Returns nothing when the path escapes: a `..` above `/`, a path
//! outside every allowed root, a link that leads outside them (a link loop counts too,
//! since where it leads cannot be known), or a path holding a NUL byte.
//!
//! Blocking: it reads links and file types (lstat) along the path.
std::optional<std::filesystem::path> resolve_workspace_path(const Workspace& workspace, std::string_view path);

//! Where a path lies before anything is opened: the root it is under and its normalised
//! components below that root.
struct PathLocation {
  std::size_t root = 0;   //!< 0 for the workspace root, then the extra roots in order
  std::string relative;   //!< "/"-joined names, no `.` or `..`; empty for the root itself
};

//! The lexical half of `resolve_workspace_path`: `path` joined to the root and
//! normalised, and the first of the roots (the workspace root, then the extra roots) it
//! lies under. Nothing when it lies under none, a `..` climbs above "/", or it holds a
//! NUL byte. Touches no file; links are judged when the path is opened (confined_fs.hpp).
std::optional<PathLocation> locate_in_workspace(const Workspace& workspace, std::string_view path);

//! Where `path` really leads: its deepest existing ancestor with every link resolved
//! (dangling ones included), plus the rest. Nothing on a link loop or a NUL byte.
//! A relative path is taken from the process's working directory. Blocking.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

//! Whether two paths have the same components: repeated and trailing `/` do not count,
//! `.` is dropped except as the first component of a relative path; names compare byte
//! for byte.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

//! Whether `path` starts with all of `base`'s components (whole components, never text).
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace morvaine::platform
