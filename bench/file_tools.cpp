// The change listing of write_file/edit_file on two versions of a 50,000-line lock file,
// beside GNU `diff --minimal` on the same files, and read_file on a large file.
//
// Peak memory is measured in a forked child: "peak_growth_MiB" is how far the child's
// resident set grew above where it started while computing one listing (for GNU diff,
// its whole peak resident set as a fresh process).
//
// Figures on the 8-core development machine (Release, under load), 50,000 lines each:
//   unified_diff, every 50th package changed   198 ms, +4.6 MiB  | diff --minimal  91 ms, 20 MiB
//   unified_diff, one 200-line block changed   1.1 ms, +0.6 MiB  | diff --minimal  51 ms, 20 MiB
//   read_file on a 20 MB log: whole read (cut at 64 KiB) 25 ms; a 200-line window 25 ms.
// Filling the whole match table instead would take 50,001^2 counters: 20 GB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "morvaine/platform/runtime.hpp"
#include "morvaine/tool_host/diff.hpp"
#include "morvaine/tool_host/host.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using morvaine::tool_host::unified_diff;

// A package-lock-like file: four lines per package, the closing line repeated.
std::vector<std::string> lock_file(std::size_t lines) {
  std::vector<std::string> out;
  std::mt19937_64 rng(42);
  for (std::size_t p = 0; out.size() < lines; ++p) {
    out.push_back("    \"node_modules/pkg-" + std::to_string(p) + "\": {");
    out.push_back("      \"version\": \"1." + std::to_string(p % 40) + "." + std::to_string(p % 7) + "\",");
    out.push_back("      \"integrity\": \"sha512-" + std::to_string(rng()) + std::to_string(rng()) + "\"");
    out.push_back("    },");
  }
  out.resize(lines);
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

struct Versions {
  std::string old_text;
  std::string new_text;
};

// Every 50th package gets a new version and hash, from the first package to the last,
// so no long common prefix or suffix shortens the work.
const Versions& scattered() {
  static const Versions v = [] {
    auto lines = lock_file(50000);
    Versions out{join(lines), {}};
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 3 < lines.size(); i += 4 * 50) {
      lines[i + 1] = "      \"version\": \"2.0." + std::to_string(i) + "\",";
      lines[i + 2] = "      \"integrity\": \"sha512-" + std::to_string(rng()) + "\"";
    }
    lines.back() = "    }";
    out.new_text = join(lines);
    return out;
  }();
  return v;
}

// One block of 200 lines replaced in the middle: the everyday edit.
const Versions& one_block() {
  static const Versions v = [] {
    auto lines = lock_file(50000);
    Versions out{join(lines), {}};
    for (std::size_t i = 25000; i < 25200; ++i) lines[i] = "      \"dev\": true, // " + std::to_string(i);
    out.new_text = join(lines);
    return out;
  }();
  return v;
}

std::size_t current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Runs one listing in a forked child and returns how far its resident set grew (KiB).
long listing_peak_growth_kib(const Versions& v) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long base = static_cast<long>(current_rss_kib());
    auto listing = unified_diff("package-lock.json", v.old_text, v.new_text);
    benchmark::DoNotOptimize(listing);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long growth = usage.ru_maxrss - base;
    if (::write(fds[1], &growth, sizeof growth) != sizeof growth) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return growth;
}

void BM_UnifiedDiff(benchmark::State& state, const Versions& (*versions)()) {
  const Versions& v = versions();
  std::size_t listed = 0;
  for (auto _ : state) {
    auto listing = unified_diff("package-lock.json", v.old_text, v.new_text);
    listed = listing ? listing->size() : 0;
    benchmark::DoNotOptimize(listing);
  }
  state.counters["listing_bytes"] = static_cast<double>(listed);
  state.counters["peak_growth_MiB"] = static_cast<double>(listing_peak_growth_kib(v)) / 1024.0;
}
BENCHMARK_CAPTURE(BM_UnifiedDiff, lock50k_scattered, scattered)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnifiedDiff, lock50k_one_block, one_block)->Unit(benchmark::kMillisecond);

// GNU diff --minimal on the same two files, as a fresh process each time.
void BM_GnuDiffMinimal(benchmark::State& state, const Versions& (*versions)()) {
  const Versions& v = versions();
  const fs::path dir = fs::temp_directory_path() / ("morvaine-bench-diff-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "old") << v.old_text;
  std::ofstream(dir / "new") << v.new_text;
  const std::string old_path = (dir / "old").string();
  const std::string new_path = (dir / "new").string();
  long peak = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("diff"), const_cast<char*>("--minimal"), const_cast<char*>(old_path.c_str()),
                    const_cast<char*>(new_path.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "diff", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("diff not found");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    peak = std::max(peak, usage.ru_maxrss);
  }
  fs::remove_all(dir);
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK_CAPTURE(BM_GnuDiffMinimal, lock50k_scattered, scattered)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GnuDiffMinimal, lock50k_one_block, one_block)->Unit(benchmark::kMillisecond);

// read_file through the registry on a 20 MB file: a whole read (cut at 64 KiB) and a
// window of 200 lines near its end.
void BM_ReadFile(benchmark::State& state, bool window) {
  using namespace morvaine::tool_host;
  const fs::path root = fs::temp_directory_path() / ("morvaine-bench-read-" + std::to_string(::getpid()));
  fs::create_directories(root);
  {
    std::ofstream out(root / "big.log");
    for (int i = 0; i < 250000; ++i) out << "2024-05-01T12:00:00Z INFO request " << i << " served in 12ms ok\n";
  }
  const auto size = fs::file_size(root / "big.log");
  morvaine::platform::BlockingPool pool(1);
  ToolRegistry host = ToolRegistry::create({root}, std::make_shared<SessionPolicy>(), pool);
  const Json args = window ? Json{{"path", "big.log"}, {"view_range", {240000, 240200}}} : Json{{"path", "big.log"}};
  boost::asio::io_context io;
  std::size_t shown = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          ToolResult r = co_await host.execute("read_file", args);
          shown = r ? r->text.size() : 0;
        }
      },
      boost::asio::detached);
  io.run();
  fs::remove_all(root);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["shown_bytes"] = static_cast<double>(shown);
}
BENCHMARK_CAPTURE(BM_ReadFile, whole_20MB, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadFile, window_20MB, true)->Unit(benchmark::kMillisecond);

}  // namespace
