// The reply parser and the stream watcher on large replies: both must stay linear in
// the reply's length (doubling the input at most doubles the time).
#include <string>

#include <benchmark/benchmark.h>

#include "morvaine/agent_runtime/protocol.hpp"
#include "morvaine/agent_runtime/stream_watcher.hpp"

namespace {

using namespace morvaine::agent_runtime;

// A narration sentence and one write_file action whose content holds code.
std::string write_reply(std::size_t bytes) {
  std::string reply = "Writing the generated table now.\n{\"action\":\"tool\",\"tool\":\"write_file\",\"args\":{\"path\":\"src/table.c\",\"content\":\"";
  const std::string line = "int f(void) { return g(\\\"{\\\", '}'); }\\n";
  while (reply.size() < bytes) reply.append(line);
  reply.append("\"}}");
  return reply;
}

// A stray double quote in the prose, then many braces that never close before the one
// object at the end: every rescan from a "{" would walk to the end of the reply.
std::string adversarial_reply(std::size_t bytes) {
  std::string reply = "I'll check the \"config and then { maybe ";
  while (reply.size() < bytes) reply.append("{ x ");
  reply.append("{\"action\":\"done\",\"summary\":\"ok\"}");
  return reply;
}

// What the session's registry would answer for the replies' tools.
const ToolTraitsOf kTraitsOf = [](std::string_view name) {
  using morvaine::tool_host::ToolTraits;
  return name == "write_file" ? ToolTraits::file_writer() : ToolTraits::unstated(name);
};

// Escaped quotes between braces: the candidate scans keep changing phase and merging.
std::string escaped_quotes_reply(std::size_t bytes) {
  std::string reply = "Note the \"quote. ";
  const std::string pieces[] = {"{ \\\" ", "{\\\"{ ", "\" { ", "} \\\\ "};
  for (std::size_t i = 0; reply.size() < bytes; ++i) reply.append(pieces[(i * 7 + i / 3) % 4]);
  reply.append("{\"action\":\"done\",\"summary\":\"ok\"}");
  return reply;
}

void BM_ParseEscapedQuotesReply(benchmark::State& state) {
  const std::string reply = escaped_quotes_reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_agent_reply(reply, kTraitsOf));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  state.SetComplexityN(state.range(0));
}

void BM_ParseWriteReply(benchmark::State& state) {
  const std::string reply = write_reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_agent_reply(reply, kTraitsOf));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  state.SetComplexityN(state.range(0));
}

void BM_ParseAdversarialReply(benchmark::State& state) {
  const std::string reply = adversarial_reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_agent_reply(reply, kTraitsOf));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  state.SetComplexityN(state.range(0));
}

// The reply arrives in 64-byte pieces.
void watch_in_pieces(benchmark::State& state, const std::string& reply) {
  for (auto _ : state) {
    std::size_t events = 0;
    StreamWatcher watcher([&](morvaine::event_bus::EventKind) { ++events; });
    for (std::size_t at = 0; at < reply.size(); at += 64) {
      watcher.on_answer(std::string_view(reply).substr(at, 64));
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  state.SetComplexityN(state.range(0));
}

void BM_WatchWriteReply(benchmark::State& state) {
  watch_in_pieces(state, write_reply(static_cast<std::size_t>(state.range(0))));
}

// A done action: no "tool" key ever arrives, so the search for it goes on to the end.
void BM_WatchDoneReply(benchmark::State& state) {
  std::string reply = "Finished.\n{\"action\":\"done\",\"summary\":\"";
  while (reply.size() < static_cast<std::size_t>(state.range(0))) reply.append("all tests pass and the build is green. ");
  reply.append("\"}");
  watch_in_pieces(state, reply);
}

constexpr std::int64_t kLow = 256 << 10;
constexpr std::int64_t kHigh = 2 << 20;

BENCHMARK(BM_ParseWriteReply)->RangeMultiplier(2)->Range(kLow, kHigh)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseAdversarialReply)->RangeMultiplier(2)->Range(kLow, kHigh)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseEscapedQuotesReply)->RangeMultiplier(2)->Range(kLow, kHigh)->Complexity(benchmark::oN);
BENCHMARK(BM_WatchWriteReply)->RangeMultiplier(2)->Range(kLow, kHigh)->Complexity(benchmark::oN);
BENCHMARK(BM_WatchDoneReply)->RangeMultiplier(2)->Range(kLow, kHigh)->Complexity(benchmark::oN);

}  // namespace
