// Per-turn overhead of the agent loop, everything but the model: an instant model that
// answers each turn with a tool call, a trivial tool, and a transcript of 200 messages
// that the loop copies into every request. Reported as `turn_time` (time per turn), beside
// the same run with no prior transcript.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "morvaine/agent_runtime/agent.hpp"

namespace {

using namespace morvaine;
using agent_runtime::AgentConfig;
using model_client::ChatMessage;
using model_client::Role;

constexpr int kTurns = 20;

// Answers at once: a tool call on each of the first kTurns - 1 turns, then done (again
// for the loop's re-check of a finish, which takes a turn of its own).
class InstantModel final : public model_client::ModelClient {
 public:
  boost::asio::awaitable<model_client::ModelResult> complete(model_client::ChatRequest request) override {
    model_client::ChatResponse response;
    response.model = "mock";
    response.finish_reason = "stop";
    response.input_tokens = 50000;
    response.output_tokens = 40;
    response.text = ++calls_ >= kTurns ? std::string(R"({"action":"done","summary":"finished"})")
                                       : R"(Checking the next file. {"action":"tool","tool":"echo","args":{"turn":)" +
                                             std::to_string(calls_) + "}}";
    benchmark::DoNotOptimize(request.messages.data());
    co_return response;
  }

 private:
  int calls_ = 0;
};

class EchoTool final : public tool_host::Tool {
 public:
  std::string_view name() const override { return "echo"; }
  std::string_view description() const override { return "Echoes its arguments."; }
  boost::asio::awaitable<tool_host::ToolResult> call(platform::Json args) override {
    co_return tool_host::ToolOutput::of("echo " + args.dump() + "\n" + std::string(600, 'x'));
  }
};

// `count` messages of a working session: assistant actions and observations of about 1 KB.
std::vector<ChatMessage> prior_transcript(std::size_t count) {
  std::vector<ChatMessage> messages{{Role::System, "old system prompt", {}}};
  for (int i = 0; messages.size() < count; ++i) {
    messages.push_back({Role::Assistant, R"({"action":"tool","tool":"read_file","args":{"path":"src/f)" +
                                             std::to_string(i) + R"(.rs"}})", {}});
    messages.push_back({Role::User, "Observation from read_file:\n" + std::string(1000, 'a' + i % 26), {}});
  }
  return messages;
}

void BM_AgentLoopTurn(benchmark::State& state) {
  auto bus = event_bus::EventBus::create(4096);
  auto recorder = bus.subscribe();  // a listener, as the daemon's session recorder is
  tool_host::ToolRegistry tools;
  tools.register_tool(std::make_shared<EchoTool>());
  const auto prior = prior_transcript(static_cast<std::size_t>(state.range(0)));
  const auto session_id = platform::new_uuid_v4();

  std::int64_t turns = 0;
  for (auto _ : state) {
    auto config = AgentConfig::create("Bench", "coder", "keep going", session_id);
    config.transcript = prior;
    const agent_runtime::AgentRun run{std::move(config),
                                      agent_runtime::AgentServices(std::make_shared<InstantModel>(), bus,
                                                                   event_bus::PendingRequests(),
                                                                   agent_runtime::CancelFlag()),
                                      tools};
    boost::asio::io_context io;
    bool ok = false;
    boost::asio::co_spawn(io, run.run(), [&](std::exception_ptr e, agent_runtime::RunResult result) {
      ok = !e && result.has_value() && result->turns >= kTurns;
      if (ok) turns += result->turns;
    });
    io.run();
    if (!ok) state.SkipWithError("run did not finish as scripted");
  }
  state.counters["turn_time"] =
      benchmark::Counter(static_cast<double>(turns), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The argument is the prior transcript's length: 1 (only a system prompt) is the anchor
// that shows what copying a long transcript into every request adds.
BENCHMARK(BM_AgentLoopTurn)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
