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
//! They are protected at any depth, not only at the root: a session or a listing may use
//! a sub-folder as its root, and git reads `config`, `config.worktree`, `hooks/` and
//! `modules/*/` of any repository alike. And through links: a path whose real location
//! is protected counts, as does a location a root's protected entry is a link to.
//!
//! Files the user puts in a workspace are trusted as the user's own; this only guards
//! against the agent writing them.

#include <filesystem>
#include <string_view>

#include "morvaine/platform/confined_fs.hpp"
#include "morvaine/platform/workspace_path.hpp"

namespace morvaine::tool_host {

//! The folders whose `hooks.json` and `mcp.json` the daemon reads.
inline constexpr std::string_view kConfigFolders[] = {".morvaine", ".cursor"};
//! The files of those folders that decide what runs.
inline constexpr std::string_view kConfigFileNames[] = {"hooks.json", "mcp.json"};
//! Cargo's configuration folder (read in every folder above the one cargo runs in) and
//! the files of it that name programs.
inline constexpr std::string_view kCargoFolder = ".cargo";
inline constexpr std::string_view kCargoConfigNames[] = {"config", "config.toml"};
//! Files protected by their name alone, in any folder.
inline constexpr std::string_view kToolchainFileNames[] = {"rust-toolchain", "rust-toolchain.toml",
                                                           "rust-analyzer.toml"};
//! The folder git takes its configuration and hooks from: everything in it is
//! protected, and the entry itself (a `.git` file names the folder git uses instead).
inline constexpr std::string_view kGitFolder = ".git";

//! Whether `path` (absolute and normalised) is protected by its names alone: a
//! `hooks.json` or `mcp.json` directly inside a `.morvaine` or `.cursor` folder, cargo's
//! `config`/`config.toml` inside a `.cargo` folder, a toolchain file, a `.git` entry, or
//! anything inside a `.git` folder, at any depth. Pure text.
bool is_protected_config_path(const std::filesystem::path& path);

//! Whether the path `at` of `roots` names a protected file: by the path as written, by
//! where it really leads (links followed within the roots), or because a protected entry
//! of one of the roots is a link to it (`.git` or `.git/hooks` linked elsewhere: git
//! follows the link). Blocking: it reads links.
bool is_protected_config_file(const platform::ConfinedRoots& roots, const platform::PathLocation& at);

//! Whether a file tool's `path` argument names a protected file of the workspace. A
//! path the workspace refuses names none (the tool refuses it anyway). Blocking.
bool names_protected_config_file(const platform::Workspace& workspace, std::string_view path);

}  // namespace morvaine::tool_host
