// What the start-up restore of saved sessions costs beside the least any restore must
// do: read every file of the folder whole.
//
//   restore_floor_bench STATE-DIR [rounds]      (default: 8 rounds; run by
//                                               bench/session_memory_bench.sh)
//
// STATE-DIR holds a `sessions` folder. Each round runs, in alternating order, the
// daemon's `restore_sessions` and a bare reading of the same files: the same listing,
// each file opened relative to the folder and read whole into a reused buffer, with
// the same split over the calling thread and four threads of a blocking pool. Both sides
// run in this one process, so the start-up of a process is left out of both. Prints the
// wall time of each side (min / median) and the ratio restore / bare reading per round
// (min / median).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "morvaine/orchestrator/session_store.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/runtime.hpp"

namespace {

using namespace morvaine;
using Clock = std::chrono::steady_clock;

//! Reads every ".json" file of `dir` whole, split as the restore splits its files;
//! returns the bytes read (so that the reading cannot be left out).
std::size_t read_all(const std::string& dir, platform::BlockingPool& pool) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<std::string> names;
  if (DIR* listing = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name.size() > 5 && name.ends_with(".json")) names.emplace_back(name);
    }
    ::closedir(listing);
  }
  std::atomic<std::size_t> next{0}, total{0};
  auto work = [&] {
    std::string buffer, error;
    std::size_t bytes = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
      if (platform::read_file_into(fd, names[i], buffer, error)) bytes += buffer.size();
    }
    total += bytes;
  };
  platform::share_work(pool, std::min<std::size_t>(names.size() / 64, 4), work);
  ::close(fd);
  return total;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double min_of(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // scripts/run-bench.sh passes Google Benchmark's flags to every *_bench: without a
  // folder there is nothing to measure, which is not a failure of the run.
  if (argc < 2 || argv[1][0] == '-') {
    std::printf("restore_floor_bench: no state folder given; bench/session_memory_bench.sh runs it on one\n");
    return 0;
  }
  const std::string state = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  ::setenv("MORVAINE_STATE_DIR", state.c_str(), 1);
  const std::string folder = orchestrator::sessions_dir().string();

  platform::BlockingPool pool;
  // Warm both: the pool's threads, the page cache and malloc's arenas.
  const std::size_t bytes = read_all(folder, pool);
  const std::size_t restored = orchestrator::restore_sessions(pool).size();

  std::vector<double> restore_ms, read_ms, ratio;
  for (int r = 0; r < rounds; ++r) {
    double restore = 0, read = 0;
    for (int side = 0; side < 2; ++side) {
      const auto start = Clock::now();
      if ((side + r) % 2 == 0) {
        auto entries = orchestrator::restore_sessions(pool);
        restore = ms_since(start);
        if (entries.size() != restored) std::fprintf(stderr, "restore_floor_bench: the folder changed\n");
      } else {
        if (read_all(folder, pool) != bytes) std::fprintf(stderr, "restore_floor_bench: the folder changed\n");
        read = ms_since(start);
      }
    }
    restore_ms.push_back(restore);
    read_ms.push_back(read);
    ratio.push_back(restore / read);
  }
  std::printf("== restore_floor_bench: %zu files restored (%zu bytes), %d rounds\n", restored, bytes, rounds);
  std::printf("%-44s %.2f / %.2f\n", "restore_sessions ms (min / median)", min_of(restore_ms), median_of(restore_ms));
  std::printf("%-44s %.2f / %.2f\n", "reading the files alone ms (min / median)", min_of(read_ms),
              median_of(read_ms));
  std::printf("%-44s %.2f / %.2f\n", "restore / reading alone (min / median)", min_of(ratio), median_of(ratio));
  return 0;
}
