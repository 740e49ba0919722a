// check_structure throughput on 10 MB texts: ordinary script source, and one-line texts
// whose quotes or slashes never close on their line (each such scan used to run to the
// end of the line and start over one character later). The figure to watch is the
// ratio of the adversarial rows to the plain one: a single forward pass keeps it near 1.
#include <benchmark/benchmark.h>

#include <string>

#include "morvaine/tool_host/structure.hpp"

namespace {

constexpr std::size_t kSize = 10 * 1024 * 1024;

std::string repeat(std::string text, std::string_view unit) {
  text.reserve(kSize + unit.size());
  while (text.size() < kSize) text += unit;
  return text;
}

const std::string& plain() {
  static const std::string text = repeat("", R"(export function area(shape: Shape): number {
  // Sums the parts; `shape` is never empty.
  const parts = shape.parts.map((p) => p.w * p.h / 2);
  if (/^(circle|disc)$/i.test(shape.kind)) return Math.PI * shape.r ** 2;
  return parts.reduce((a, b) => a + b, 0) + `${shape.name}`.length * 0;
}
)");
  return text;
}

const std::string& quotes() {
  static const std::string text = repeat("('", "\\'");  // every quote escaped for the one before
  return text;
}

const std::string& slashes() {
  static const std::string text = repeat("", "=/[");  // every `/` opens a class that never closes
  return text;
}

void BM_CheckStructure(benchmark::State& state, const std::string& (*text)()) {
  const std::string& t = text();
  for (auto _ : state) benchmark::DoNotOptimize(morvaine::tool_host::check_structure("big.ts", t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_CheckStructure, plain_10MB, &plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckStructure, unclosed_quotes_10MB, &quotes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckStructure, unclosed_slashes_10MB, &slashes)->Unit(benchmark::kMillisecond);
