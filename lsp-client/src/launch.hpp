#pragma once
//! How each language server is started so that no code the workspace holds runs in it.
//!
//! The agent can write any file of the workspace, and a language server reads the
//! workspace on its own. Each server is therefore started with the switch that keeps it
//! from running a program that a workspace file names:
//! - typescript-language-server prefers a TypeScript installed in the workspace
//!   (`node_modules/typescript`, `.yarn/sdks`, ...) to its own and runs that copy's
//!   tsserver. It is given the path of the tsserver that comes with it, as editors do
//!   unless the user opts in; when no TypeScript is found beside it, it is not started.
//! - rust-analyzer runs build scripts and procedural macros, and `cargo check` on save
//!   (which runs both): all three are off.
//! - gopls runs the go command, which fetches and runs the toolchain a `go.mod` or
//!   `go.work` names: it is kept to the installed one (GOTOOLCHAIN=local) unless the
//!   daemon's environment chooses otherwise.
//! - pyright runs a Python interpreter found on PATH or named by the client's settings
//!   (the daemon names none), with the workspace taken off its import path.
//! Files that name a program and have no such switch (cargo's configuration, rustup's
//! toolchain files, rust-analyzer.toml) are protected files instead: the agent changes
//! them only with the user's approval (morvaine/tool_host/protected_files.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "morvaine/lsp/client.hpp"

namespace morvaine::lsp {

//! What a server of the launch table is started with.
struct LspLaunch {
  //! The command name, or the path it was found at when the launch had to look.
  std::string program;
  std::vector<std::string> args;
  //! "NAME=value" entries.
  std::vector<std::string> env;
  //! The `initializationOptions` of "initialize"; null: none are sent.
  Json initialization_options;
};

//! The launch of `spec`'s server in the environment `env` (the daemon's, without its
//! secrets). Fails with "{command} not available: {why}" when the server cannot be
//! started safely: typescript-language-server not on PATH, or no TypeScript beside it.
//! Blocking: it looks programs up on disk.
LspResult<LspLaunch> lsp_launch(const LspServerSpec& spec, std::vector<std::string> env);

//! The tsserver that comes with the typescript-language-server at `server`: the
//! `lib/tsserver.js` of the first `node_modules/typescript` that Node looks in from the
//! server's real location (each folder upwards, never one named node_modules itself).
//! Blocking.
std::optional<std::filesystem::path> bundled_tsserver(const std::filesystem::path& server);

}  // namespace morvaine::lsp
