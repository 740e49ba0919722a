// Capture throughput of a background terminal: `head -c 500M /dev/zero | base64` (about
// 675 MB of output) read by the terminal reader into its TerminalManager record (UTF-8
// decoding across reads, CR LF folding, the 256 KiB cap), beside the same command with
// its output sent to /dev/null, and beside a foreground run_terminal call, which keeps a
// bounded head and tail of the output.
//
// Recorded (RelWithDebInfo, 8 cores shared with parallel builds, load average 30-37;
// wall time per run of the whole command, daemon-side CPU in brackets):
//   same command into /dev/null          1.5 s  [0.001 s]   455 MB/s
//   background terminal capture          4.0 s  [1.7 s]     167 MB/s
//   foreground run_terminal (bounded)    3.6 s  [1.3 s]     185 MB/s
// The capture reads 4 KiB at a time (about 165,000 reads), so its cost is mostly the
// read round trips; decoding is skipped for pieces that are plain ASCII. Before that
// fast path and before the cap's trimming was made amortised (it moved 256 KiB per read
// once the record was full) the background capture took 9.7 s [5.2 s].
#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "morvaine/platform/process.hpp"
#include "morvaine/tool_host/terminal_tools.hpp"

namespace {

namespace asio = boost::asio;
using namespace morvaine::tool_host;
using namespace std::chrono_literals;

constexpr const char* kCommand = "head -c 500M /dev/zero | base64";
// base64 writes 76 characters and a line feed per 57 input bytes.
constexpr double kOutputBytes = 500.0 * 1024 * 1024 / 57 * 77;

template <typename T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (result.wait_for(0s) != std::future_status::ready) io.run_one();
  return result.get();
}

void BM_BackgroundTerminalCapture(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto manager = TerminalManager::create();
    auto answer = run_until_done(io, start_background_command("bench", 0ms, kCommand,
                                                              std::filesystem::current_path(), manager, 10ms));
    if (!answer) {
      state.SkipWithError("start failed");
      break;
    }
    io.restart();
    while (manager->contains("bench") != TerminalState::exited) io.run_one();
    auto snap = manager->snapshot("bench");
    benchmark::DoNotOptimize(snap);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kOutputBytes * static_cast<double>(state.iterations())));
}
BENCHMARK(BM_BackgroundTerminalCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SameCommandIntoDevNull(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto options = morvaine::platform::SpawnOptions::shell(kCommand);
    options.stdout_mode = morvaine::platform::Stdio::null;
    options.stderr_mode = morvaine::platform::Stdio::null;
    auto status = run_until_done(io, [&]() -> asio::awaitable<int> {
      auto child = morvaine::platform::ChildProcess::spawn(io.get_executor(), options);
      if (!child) co_return -1;
      auto exit = co_await child->wait();
      co_return exit.code().value_or(-1);
    }());
    if (status != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(kOutputBytes * static_cast<double>(state.iterations())));
}
BENCHMARK(BM_SameCommandIntoDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ForegroundRunTerminal(benchmark::State& state) {
  auto policy = std::make_shared<SessionPolicy>();
  policy->level = AutonomyLevel::FullAuto;
  RunTerminalTool tool(std::make_shared<const std::filesystem::path>(std::filesystem::current_path()), policy,
                       TerminalManager::create());
  for (auto _ : state) {
    asio::io_context io;
    auto result = run_until_done(io, tool.call({{"command", kCommand}}));
    if (!result || !result->ok) {
      state.SkipWithError("command failed");
      break;
    }
    benchmark::DoNotOptimize(result->text.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(kOutputBytes * static_cast<double>(state.iterations())));
}
BENCHMARK(BM_ForegroundRunTerminal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
