// get_errors on a warm language server against the server's own diagnostics latency.
//
// Two pyright servers (the pinned npm peer), each warm on its own copy of one small
// workspace. Each round changes the checked file to a new text with a type error:
// - server alone: a minimal synchronous client sends didChange and didSave and times
//   the wait for the server's non-empty publishDiagnostics for the file;
// - bridge: the file is written and `get_errors` is called through the daemon's
//   LspManager; the time is the whole call (read, sync, save, wait, report).
// The two run interleaved, alternating which goes first, and each round's pair gives a
// ratio bridge / server; the figures are the ratios' minimum and median and the median
// of the difference (what the bridge adds).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvaine/lsp/manager.hpp"
#include "morvaine/lsp/uri.hpp"
#include "morvaine/lsp/tools.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/testing/run_sync.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace morvaine;
using platform::Json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 30;

std::string text_for(int round) { return "value: int = \"text " + std::to_string(round) + "\"\n"; }

//! The smallest LSP client that can time a server: blocking pipes, one request or
//! notification at a time, every server request answered with null.
class MinimalClient {
 public:
  explicit MinimalClient(const fs::path& root) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    char program[] = "pyright-langserver";
    char stdio[] = "--stdio";
    char* argv[] = {program, stdio, nullptr};
    if (::posix_spawnp(&pid_, program, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_server_ = in[1];
    from_server_ = out[0];
    const std::string root_uri = lsp::file_uri(root);
    send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", lsp::lsp_initialize_params(root)}});
    while (!read_until([](const Json& m) { return m.value("id", Json()) == 1 && !m.contains("method"); })) {
    }
    send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}});
  }
  ~MinimalClient() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(to_server_);
    ::close(from_server_);
  }

  void open(const std::string& uri, const std::string& text) {
    uri_ = uri;
    send({{"jsonrpc", "2.0"},
          {"method", "textDocument/didOpen"},
          {"params", {{"textDocument", {{"uri", uri}, {"languageId", "python"}, {"version", 1}, {"text", text}}}}}});
    wait_for_report();
  }

  //! The time from the change to the server's non-empty report on the file.
  Clock::duration change_and_time(const std::string& text) {
    const auto start = Clock::now();
    send({{"jsonrpc", "2.0"},
          {"method", "textDocument/didChange"},
          {"params", {{"textDocument", {{"uri", uri_}, {"version", ++version_}}}, {"contentChanges", {{{"text", text}}}}}}});
    send({{"jsonrpc", "2.0"},
          {"method", "textDocument/didSave"},
          {"params", {{"textDocument", {{"uri", uri_}}}, {"text", text}}}});
    wait_for_report();
    return Clock::now() - start;
  }

 private:
  void wait_for_report() {
    read_until([&](const Json& m) {
      return m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == uri_ &&
             !m["params"]["diagnostics"].empty();
    });
  }

  void send(const Json& message) {
    const std::string body = message.dump();
    const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t done = 0;
    while (done < frame.size()) {
      const auto n = ::write(to_server_, frame.data() + done, frame.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }

  template <typename F>
  bool read_until(F wanted) {
    for (;;) {
      const auto header_end = buffer_.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        const auto at = buffer_.find("Content-Length: ");
        const std::size_t length = std::stoul(buffer_.substr(at + 16));
        if (buffer_.size() >= header_end + 4 + length) {
          Json message = Json::parse(buffer_.substr(header_end + 4, length));
          buffer_.erase(0, header_end + 4 + length);
          if (message.contains("id") && message.contains("method")) {
            send({{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", nullptr}});
          }
          if (wanted(message)) return true;
          continue;
        }
      }
      char chunk[65536];
      const auto n = ::read(from_server_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  std::string buffer_;
  std::string uri_;
  std::int64_t version_ = 1;
};

boost::asio::awaitable<tool_host::ToolResult> call_tool(std::shared_ptr<tool_host::Tool> tool, Json args) {
  co_return co_await tool->call(std::move(args));
}

void write_file(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_GetErrorsAgainstServerAlone(benchmark::State& state) {
  const std::string path = std::string(MORVAINE_PEERS_BIN) + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  const fs::path base = fs::temp_directory_path() / ("morvaine-lsp-bench-" + std::to_string(::getpid()));
  const fs::path alone_root = base / "alone";
  const fs::path bridge_root = base / "bridge";
  fs::create_directories(alone_root);
  fs::create_directories(bridge_root);
  write_file(alone_root / "main.py", text_for(0));
  write_file(bridge_root / "main.py", text_for(0));

  platform::Runtime runtime(2, 1);
  auto manager = std::make_shared<lsp::LspManager>();
  auto tool = std::make_shared<lsp::GetErrorsTool>(bridge_root, manager, runtime.blocking_pool());
  auto alone = std::make_unique<MinimalClient>(alone_root);
  alone->open(lsp::file_uri(alone_root / "main.py"), text_for(0));
  const Json args = {{"path", "main.py"}};
  // Warm both: the first checks load the standard library's stubs.
  for (int round = 1; round <= 3; ++round) {
    alone->change_and_time(text_for(round));
    write_file(bridge_root / "main.py", text_for(round));
    if (!morvaine::testing::run_on(runtime.executor_at(0), call_tool(tool, args))) std::abort();
  }

  std::vector<double> bridge_ms, alone_ms, ratios, added_ms;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string text = text_for(100 + round);
      auto time_bridge = [&] {
        const auto start = Clock::now();
        write_file(bridge_root / "main.py", text);
        auto result = morvaine::testing::run_on(runtime.executor_at(0), call_tool(tool, args));
        const auto took = Clock::now() - start;
        if (!result || result->text.find("error(s)") == std::string::npos) std::abort();
        return std::chrono::duration<double, std::milli>(took).count();
      };
      auto time_alone = [&] { return std::chrono::duration<double, std::milli>(alone->change_and_time(text)).count(); };
      double b = 0, a = 0;
      if (round % 2 == 0) {
        b = time_bridge();
        a = time_alone();
      } else {
        a = time_alone();
        b = time_bridge();
      }
      bridge_ms.push_back(b);
      alone_ms.push_back(a);
      ratios.push_back(b / a);
      added_ms.push_back(b - a);
      // Longer than the bridge's settle time, so no round waits for the one before.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    state.SetIterationTime(median(bridge_ms) / 1000.0);
  }
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = median(ratios);
  state.counters["added_ms_median"] = median(added_ms);
  state.counters["server_ms_median"] = median(alone_ms);
  state.counters["bridge_ms_median"] = median(bridge_ms);
  alone.reset();
  morvaine::testing::run_on(runtime.executor_at(0), [](std::shared_ptr<lsp::LspManager> m) -> boost::asio::awaitable<int> {
    co_await m->shutdown();
    co_return 0;
  }(manager));
  std::error_code ec;
  fs::remove_all(base, ec);
}

BENCHMARK(BM_GetErrorsAgainstServerAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
