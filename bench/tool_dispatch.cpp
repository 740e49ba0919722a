// The cost of the dispatch path over a direct call of the tool, for a session without
// hooks: the map lookup, the argument copy, the notice check on the terminal manager.
//
// Recorded (RelWithDebInfo, shared 8-core machine): direct call 253 ns, dispatch 371 ns,
// so about 120 ns of dispatch per call (twice both under a load average of ~37).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "morvaine/tool_host/host.hpp"
#include "morvaine/tool_host/terminal_manager.hpp"

namespace {

using namespace morvaine::tool_host;

class NoopTool final : public Tool {
 public:
  std::string_view name() const override { return "noop"; }
  std::string_view description() const override { return "does nothing"; }
  boost::asio::awaitable<ToolResult> call(Json) override { co_return ToolOutput::of("ok"); }
};

Json sample_args() {
  return Json::parse(R"({"path":"src/main.rs","view_range":[1,200],"note":"a typical small call"})");
}

template <typename Body>
void run_loop(benchmark::State& state, Body body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) co_await body();
      },
      boost::asio::detached);
  io.run();
}

void BM_DirectToolCall(benchmark::State& state) {
  auto tool = std::make_shared<NoopTool>();
  const Json args = sample_args();
  run_loop(state, [&]() -> boost::asio::awaitable<void> {
    Json copy = args;
    ToolResult result = co_await tool->call(std::move(copy));
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_DirectToolCall);

void BM_DispatchWithoutHooks(benchmark::State& state) {
  ToolRegistry host;
  host.policy = std::make_shared<SessionPolicy>();
  host.terminals = TerminalManager::create();
  host.register_tool(std::make_shared<NoopTool>());
  const Json args = sample_args();
  run_loop(state, [&]() -> boost::asio::awaitable<void> {
    ToolResult result = co_await host.execute("noop", args);
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_DispatchWithoutHooks);

}  // namespace
