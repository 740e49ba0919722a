#pragma once
//! The workspace files whose content decides what will run later: the hooks and MCP
//! configuration files the daemon reads when a session starts, git's own hooks and
//! configuration, and the files that name a program for a language server's tools to
//! run where the server has no switch against them (cargo's configuration names rustc
//! and its wrappers, rustup's toolchain files name a toolchain folder, rust-analyzer.toml
//! names commands rust-analyzer runs). Changing one of them plants a command, so when the agent's tools
//! change one, that change takes the road of a command that is not on the allow list:
//! at the default autonomy level the user is asked first (`confirm_request`), and the
//! tool itself refuses a change that was not approved.
//!
//! Files the user puts in a workspace are trusted as the user's own; this only guards
//! against the agent writing them.

#include <filesystem>
#include <string_view>

#include "morvaine/platform/workspace_path.hpp"

namespace morvaine::tool_host {

//! Protected files, relative to a workspace root (the session's root or an extra root).
inline constexpr std::string_view kProtectedConfigFiles[] = {
    ".morvaine/hooks.json", ".cursor/hooks.json", ".morvaine/mcp.json", ".cursor/mcp.json", ".git/config",
    ".cargo/config",        ".cargo/config.toml", "rust-toolchain",     "rust-toolchain.toml", "rust-analyzer.toml",
};
//! Protected folders: everything below them, at any depth.
inline constexpr std::string_view kProtectedConfigFolders[] = {".git/hooks"};

//! Whether `file` (a path as `resolve_workspace_path` gives it) is one of the protected
//! files of the workspace's roots, by its own name or through links (a link to
//! `.git/hooks`, or `.git/hooks` itself a link). Blocking: it resolves links.
bool is_protected_config_file(const platform::Workspace& workspace, const std::filesystem::path& file);

//! Whether a file tool's `path` argument names a protected file of the workspace. A
//! path the workspace refuses names none (the tool refuses it anyway). Blocking.
bool names_protected_config_file(const platform::Workspace& workspace, std::string_view path);

}  // namespace morvaine::tool_host
