#pragma once
//! Language-server tests: a scratch workspace, a search path that finds the scripted
//! stand-in under every server's name (or the real servers), and a runtime whose
//! threads outlive every client, so readers and writers run while the test waits.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "morvaine/lsp/client.hpp"
#include "morvaine/lsp/manager.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/tool_host/tool.hpp"
#include "morvaine/testing/processes.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::lsp::testing {

namespace fs = std::filesystem;
using platform::Json;

//! Where the npm test peers put their programs.
inline fs::path peers_bin() {
  return fs::weakly_canonical(fs::path(MORVAINE_TEST_DATA_DIR) / "../../../tests/peers/node_modules/.bin");
}

inline fs::path standin_script() {
  return fs::weakly_canonical(fs::path(MORVAINE_TEST_DATA_DIR) / "../../../tests/support/lsp/standin.py");
}

//! Runs one coroutine on the runtime's first context and waits for it.
template <typename T>
T run_on(platform::Runtime& runtime, boost::asio::awaitable<T> task) {
  return morvaine::testing::run_on(runtime.executor_at(0), std::move(task));
}

//! Calls a tool; the arguments live in the coroutine, not in the caller's expression.
inline boost::asio::awaitable<tool_host::ToolResult> call_tool(std::shared_ptr<tool_host::Tool> tool, Json args) {
  co_return co_await tool->call(std::move(args));
}

using morvaine::testing::eventually;
using morvaine::testing::find_program;
using morvaine::testing::process_exists;
using morvaine::testing::processes_in;

//! How long a test waits for what a language server brings about (servers start slowly
//! under the sanitizers on a loaded machine).
inline constexpr std::chrono::seconds kServerLimit{90};

class LspTest : public ::testing::Test {
 protected:
  //! The stand-in answers to every server name; the real servers stay reachable after
  //! it (but are shadowed by it) unless `standin` is false.
  void use_path(bool standin) {
    std::string path;
    if (standin) path = bin_.string() + ":";
    path += peers_bin().string() + ":" + system_path_;
    env_.set("PATH", path.c_str());
  }

  void SetUp() override {
    root_ = tmp_.make("ws");
    bin_ = tmp_.make("bin");
    // A wrapper with the interpreter's absolute path, so the stand-in starts whatever
    // PATH a test gives the daemon.
    const fs::path python = find_program("python3");
    ASSERT_FALSE(python.empty()) << "python3 is needed for the stand-in language server";
    for (const char* name : {"gopls", "rust-analyzer", "pyright-langserver", "typescript-language-server"}) {
      const fs::path wrapper = bin_ / name;
      std::ofstream(wrapper) << "#!/bin/sh\nexec '" << python.string() << "' '" << standin_script().string()
                             << "' \"$@\"\n";
      fs::permissions(wrapper, fs::perms::owner_all);
    }
    // The TypeScript that comes with the stand-in typescript-language-server, found
    // where Node would find it from the server (the daemon names it to the server).
    const fs::path typescript = tmp_.path() / "node_modules" / "typescript";
    fs::create_directories(typescript / "lib");
    std::ofstream(typescript / "package.json") << R"({"name":"typescript","version":"5.0.0"})";
    std::ofstream(typescript / "lib" / "tsserver.js") << "// stand-in\n";
    bundled_tsserver_ = typescript / "lib" / "tsserver.js";
    use_path(true);
  }

  //! Writes the stand-in's script into a workspace.
  static void script(const fs::path& root, const Json& script) {
    std::ofstream(root / ".standin.json") << platform::to_compact(script);
  }

  //! The bodies the stand-in of a workspace received, in order.
  static std::vector<Json> received(const fs::path& root) {
    std::vector<Json> out;
    std::ifstream log(root / ".standin-log.jsonl");
    std::string line;
    while (std::getline(log, line)) {
      auto entry = Json::parse(line);
      if (entry.contains("in")) out.push_back(Json::parse(entry["in"].get<std::string>()));
    }
    return out;
  }

  //! The raw bodies the stand-in received, in order.
  static std::vector<std::string> received_raw(const fs::path& root) {
    std::vector<std::string> out;
    std::ifstream log(root / ".standin-log.jsonl");
    std::string line;
    while (std::getline(log, line)) {
      auto entry = Json::parse(line);
      if (entry.contains("in")) out.push_back(entry["in"].get<std::string>());
    }
    return out;
  }

  //! The start records of the stand-ins of a workspace.
  static std::vector<Json> starts(const fs::path& root) {
    std::vector<Json> out;
    std::ifstream log(root / ".standin-log.jsonl");
    std::string line;
    while (std::getline(log, line)) {
      auto entry = Json::parse(line);
      if (entry.contains("start")) out.push_back(entry["start"]);
    }
    return out;
  }

  //! The messages with this method the stand-in received.
  static std::vector<Json> received_method(const fs::path& root, std::string_view method) {
    std::vector<Json> out;
    for (auto& message : received(root)) {
      if (message.value("method", "") == method) out.push_back(std::move(message));
    }
    return out;
  }

  const std::string system_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  morvaine::testing::TempDir tmp_{"morvaine-lsp"};
  fs::path root_;
  fs::path bin_;
  fs::path bundled_tsserver_;
  morvaine::testing::ScopedEnv env_;
  // Servers live in the test bodies, so they are gone before the runtime stops.
  platform::Runtime runtime_{2, 1};
};

}  // namespace morvaine::lsp::testing
