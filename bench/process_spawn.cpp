// Starting and awaiting `sh -c true` through the child-process layer, beside a bare
// posix_spawn + waitpid of the same command: what the layer's own work costs (pipes,
// pidfd, process group, signal reset, descriptor closing, the reactor round trip).
//
// Recorded (RelWithDebInfo, 8 cores shared with parallel builds, load average ~10; wall
// time per spawn-and-wait, parent CPU in brackets):
//   bare posix_spawn + waitpid         6.6 ms  [0.47 ms]
//   process layer, all /dev/null       6.8 ms  [0.56 ms]
//   process layer, three pipes         7.8 ms  [0.72 ms]
//   run_process (a hook run)           7.0 ms  [0.75 ms]
// Under heavier load (~37) all four rose alike to 14-18 ms: the cost is the kernel's
// process start, not the layer.
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "morvaine/platform/process.hpp"

extern char** environ;

namespace {

using morvaine::platform::ChildProcess;
using morvaine::platform::SpawnOptions;
using morvaine::platform::Stdio;

void BM_BarePosixSpawn(benchmark::State& state) {
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char command[] = "true";
  char* argv[] = {sh, dash_c, command, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

// stdin, stdout and stderr as given by the argument: 0 = all /dev/null, 1 = all pipes.
void BM_ProcessLayerSpawnWait(benchmark::State& state) {
  boost::asio::io_context io;
  SpawnOptions options = SpawnOptions::shell("true");
  const Stdio mode = state.range(0) == 0 ? Stdio::null : Stdio::pipe;
  options.stdin_mode = options.stdout_mode = options.stderr_mode = mode;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          auto child = ChildProcess::spawn(io.get_executor(), options);
          if (!child) {
            state.SkipWithError("spawn failed");
            break;
          }
          auto status = co_await child->wait();
          benchmark::DoNotOptimize(status);
        }
      },
      boost::asio::detached);
  io.run();
}
BENCHMARK(BM_ProcessLayerSpawnWait)->Arg(0)->Arg(1)->UseRealTime();

// What a hook run costs: spawn, write the input, read both outputs, wait, reap.
void BM_RunProcess(benchmark::State& state) {
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          SpawnOptions options = SpawnOptions::shell("true");
          options.stdin_mode = Stdio::pipe;
          auto out = co_await morvaine::platform::run_process(std::move(options), "{}", {});
          benchmark::DoNotOptimize(out);
        }
      },
      boost::asio::detached);
  io.run();
}
BENCHMARK(BM_RunProcess)->UseRealTime();

}  // namespace
