// What one `EventBus::publish` costs as a session's replay log grows, and what a long
// session costs the publishers of another one.
//
//   event_log_publish_bench [rounds] [events]      (defaults: 5 rounds, 1,048,576 events)
//
// Each round publishes `events` events of one session into a bus whose sink records
// them in the session's log (as the daemon does), timing every publish, and compares
// the first 10,000 publishes with the last 10,000. Then, on a fresh bus, it times
// publishes of a second session while the first grows to `events` from another thread,
// against the same publishes with the first session idle, the two alternating. Prints
// per-round ratios (late / early, busy / idle) and their minimum and median.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvaine/event_bus/bus.hpp"
#include "morvaine/orchestrator/event_log.hpp"

namespace {

using namespace morvaine;
using Clock = std::chrono::steady_clock;
using event_bus::SessionEvent;

constexpr std::size_t kWindow = 10'000;

struct Stats {
  double median_ns = 0;
  double p99_ns = 0;
  double max_ns = 0;
};

Stats stats_of(std::vector<double> ns) {
  std::sort(ns.begin(), ns.end());
  return {ns[ns.size() / 2], ns[ns.size() * 99 / 100], ns.back()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

SessionEvent token(const platform::Uuid& session, std::size_t i) {
  return SessionEvent::create(session, std::nullopt, event_bus::Token{"token number " + std::to_string(i) + " of the answer"});
}

//! A bus with one idle subscriber (the ring fills and wraps, as with a stream open) and
//! the session's log fed from its sink.
struct LoggedBus {
  event_bus::EventBus bus = event_bus::EventBus::create(4096);
  event_bus::EventReceiver idle = bus.subscribe();

  std::shared_ptr<orchestrator::SessionEventLog> log_for(const platform::Uuid& session) {
    auto log = std::make_shared<orchestrator::SessionEventLog>();
    bus.add_session_sink(session, [log](const SessionEvent& event) { return log->record(event); });
    return log;
  }
};

double publish_timed(const event_bus::EventBus& bus, SessionEvent event) {
  const auto t0 = Clock::now();
  bus.publish(std::move(event));
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

//! First and last `kWindow` publishes of one session that grows to `events`.
std::pair<Stats, Stats> growth_round(std::size_t events) {
  LoggedBus b;
  const auto session = platform::new_uuid_v4();
  const auto log = b.log_for(session);
  std::vector<double> early, late;
  early.reserve(kWindow);
  late.reserve(kWindow);
  for (std::size_t i = 0; i < events; ++i) {
    auto event = token(session, i);  // made outside the timed part
    if (i < kWindow) {
      early.push_back(publish_timed(b.bus, std::move(event)));
    } else if (i >= events - kWindow) {
      late.push_back(publish_timed(b.bus, std::move(event)));
    } else {
      b.bus.publish(std::move(event));
    }
  }
  return {stats_of(std::move(early)), stats_of(std::move(late))};
}

//! `kWindow` publishes of a small session, one every few microseconds, while another
//! session grows to `events` from a thread of its own (`busy`) or stays idle.
Stats neighbour_round(std::size_t events, bool busy) {
  LoggedBus b;
  const auto big = platform::new_uuid_v4();
  const auto small = platform::new_uuid_v4();
  const auto big_log = b.log_for(big);
  const auto small_log = b.log_for(small);
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    if (!busy) return;
    for (std::size_t i = 0; i < events && !stop.load(std::memory_order_relaxed); ++i) b.bus.publish(token(big, i));
  });
  // Start measuring once the big session is well under way.
  while (busy && big_log->size() < events / 2) std::this_thread::yield();
  std::vector<double> ns;
  ns.reserve(kWindow);
  for (std::size_t i = 0; i < kWindow; ++i) {
    auto event = token(small, i);
    ns.push_back(publish_timed(b.bus, std::move(event)));
    const auto until = Clock::now() + std::chrono::microseconds(5);
    while (Clock::now() < until) {
    }
  }
  stop = true;
  grower.join();
  return stats_of(std::move(ns));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t events = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (std::size_t{1} << 20);
  if (rounds < 1 || events < 2 * kWindow) {
    std::fprintf(stderr, "usage: %s [rounds >= 1] [events >= %zu]\n", argv[0], 2 * kWindow);
    return 2;
  }

  std::printf("== publish cost as one session's log grows to %zu events (%d rounds)\n", events, rounds);
  std::printf("%-6s %12s %12s %12s %12s %12s %12s %10s %10s\n", "round", "first med", "first p99", "first max",
              "last med", "last p99", "last max", "med ratio", "p99 ratio");
  std::vector<double> med_ratio, p99_ratio, max_ratio;
  for (int r = 0; r < rounds; ++r) {
    const auto [early, late] = growth_round(events);
    med_ratio.push_back(late.median_ns / early.median_ns);
    p99_ratio.push_back(late.p99_ns / early.p99_ns);
    max_ratio.push_back(late.max_ns / early.max_ns);
    std::printf("%-6d %10.0fns %10.0fns %10.0fns %10.0fns %10.0fns %10.0fns %10.2f %10.2f\n", r + 1, early.median_ns,
                early.p99_ns, early.max_ns, late.median_ns, late.p99_ns, late.max_ns, med_ratio.back(),
                p99_ratio.back());
  }
  std::printf("last / first, median publish: min %.2f, median %.2f\n", *std::min_element(med_ratio.begin(), med_ratio.end()),
              median(med_ratio));
  std::printf("last / first, p99 publish:    min %.2f, median %.2f\n", *std::min_element(p99_ratio.begin(), p99_ratio.end()),
              median(p99_ratio));
  std::printf("last / first, max publish:    min %.2f, median %.2f\n", *std::min_element(max_ratio.begin(), max_ratio.end()),
              median(max_ratio));

  std::printf("\n== publish cost of a small session while another grows to %zu events (%d rounds, alternating)\n", events,
              rounds);
  std::printf("%-6s %12s %12s %12s %12s %12s %12s\n", "round", "idle med", "idle p99", "idle max", "busy med", "busy p99",
              "busy max");
  std::vector<double> busy_med, busy_p99, busy_max;
  for (int r = 0; r < rounds; ++r) {
    Stats idle, busy;
    if (r % 2 == 0) {
      idle = neighbour_round(events, false);
      busy = neighbour_round(events, true);
    } else {
      busy = neighbour_round(events, true);
      idle = neighbour_round(events, false);
    }
    busy_med.push_back(busy.median_ns / idle.median_ns);
    busy_p99.push_back(busy.p99_ns / idle.p99_ns);
    busy_max.push_back(busy.max_ns / idle.max_ns);
    std::printf("%-6d %10.0fns %10.0fns %10.0fns %10.0fns %10.0fns %10.0fns\n", r + 1, idle.median_ns, idle.p99_ns,
                idle.max_ns, busy.median_ns, busy.p99_ns, busy.max_ns);
  }
  std::printf("busy / idle, median publish: min %.2f, median %.2f\n", *std::min_element(busy_med.begin(), busy_med.end()),
              median(busy_med));
  std::printf("busy / idle, p99 publish:    min %.2f, median %.2f\n", *std::min_element(busy_p99.begin(), busy_p99.end()),
              median(busy_p99));
  std::printf("busy / idle, max publish:    min %.2f, median %.2f\n", *std::min_element(busy_max.begin(), busy_max.end()),
              median(busy_max));
  return 0;
}
