/*
 * Builds the command, arguments, environment and `initializationOptions` a language server is
 * started with, chosen by the spec's `language_id`. For TypeScript the command is looked up in
 * `env`, and the launch stops with an error unless `bundled_tsserver` finds a TypeScript beside
 * the resolved server; that tsserver's path goes into the options. Rust gets options that turn its
 * build-running features off. Go gets `GOTOOLCHAIN=local` appended unless `env` already sets it.
 * Every other language is passed through with its environment only.
 */
#include "launch.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::lsp {

namespace fs = std::filesystem;

namespace {

bool has_variable(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    // A match needs "=" right after the name: "GOTOOLCHAIN=" (empty value) counts as set, while
    // "GOTOOLCHAINX=1" and a bare "GOTOOLCHAIN" do not.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
  }
  return false;
}

LspError not_available(std::string_view command, std::string_view why) {
  return LspError{fmt::format("{} not available: {}", command, why)};
}

}  // namespace

std::optional<fs::path> bundled_tsserver(const fs::path& server) {
  std::error_code ec;
  // Links are resolved first, so the search starts from the server's real directory, not from the
  // link found on PATH.
  const fs::path real = fs::canonical(server, ec);
  if (ec) return std::nullopt;
  // The search starts at the server's own folder, e.g. /opt/x/node_modules/tsls/lib, then tsls,
  // skips /opt/x/node_modules itself, then reaches /opt/x.
  for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
    if (dir.filename() != "node_modules") {
      const fs::path package = dir / "node_modules" / "typescript";
      const fs::path tsserver = package / "lib" / "tsserver.js";
      // `ec` is reused and not checked: a file that cannot be examined counts as absent.
      if (fs::is_regular_file(tsserver, ec) && fs::is_regular_file(package / "package.json", ec)) return tsserver;
    }
    // Only the root is its own parent, so the walk ends there.
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

LspResult<LspLaunch> lsp_launch(const LspServerSpec& spec, std::vector<std::string> env) {
  LspLaunch launch;
  launch.program = std::string(spec.command);
  for (const auto arg : spec.args) launch.args.emplace_back(arg);
  if (spec.language_id == "typescript") {
    // The server is started from the very path it was found at, so the TypeScript named
    // is the one beside the server that runs.
    auto program = platform::resolve_program(launch.program, env);
    // Any lookup failure is reported with the "no such file" text.
    if (!program) return not_available(spec.command, platform::errno_text(ENOENT));
    auto tsserver = bundled_tsserver(*program);
    if (!tsserver) {
      return not_available(spec.command, fmt::format("no TypeScript installed beside {} (a workspace's own is never "
                                                     "used)",
                                                     platform::to_utf8_lossy(*program)));
    }
    launch.program = std::move(*program);
    launch.initialization_options = Json{{"tsserver", {{"path", platform::to_utf8_lossy(tsserver->native())}}}};
  } else if (spec.language_id == "rust") {
    launch.initialization_options = Json{{"cargo", {{"buildScripts", {{"enable", false}}}}},
                                         {"procMacro", {{"enable", false}}},
                                         {"checkOnSave", false}};
  } else if (spec.language_id == "go") {
    // Appended after the daemon's entries, and only when none of them names the variable.
    if (!has_variable(env, "GOTOOLCHAIN")) env.emplace_back("GOTOOLCHAIN=local");
  }
  launch.env = std::move(env);
  return launch;
}

}  // namespace morvaine::lsp
