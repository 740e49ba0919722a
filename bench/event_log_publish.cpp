// What one `EventBus::publish` costs as a session's replay log grows, and what a long
// session costs the publishers of another one.
//
//   event_log_publish_bench [rounds] [events]      (defaults: 5 rounds, 1,048,576 events)
//
// Each round publishes `events` events of one session into a bus whose sink records
// them in the session's log (as the daemon does), timing every publish, and compares
// the first 10,000 publishes with the last 10,000. Then, on a fresh bus, it times
// publishes of a second session while the first grows to `events` from another thread,
// against the same publishes with the first session idle. Each round runs the daemon's
// chunked log and, side by side, the layout it replaced (a vector appended to under a
// lock shared by all publishers), in alternating order. Prints the ratios (last /
// first, busy / idle) with their minimum and median over the rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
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

//! "<label> min <x>, median <y>" of per-round ratios.
void print_ratios(const char* label, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s min %.2f, median %.2f\n", label, v.front(), v[v.size() / 2]);
}

SessionEvent token(const platform::Uuid& session, std::size_t i) {
  return SessionEvent::create(session, std::nullopt, event_bus::Token{"token number " + std::to_string(i) + " of the answer"});
}

//! How the log is kept. `chunked`: the daemon's `SessionEventLog`, fed by the bus's
//! sink under its session's lock. `vector_under_bus_lock`: the layout this replaced, for
//! the side-by-side figures: a vector of events, appended to under one lock that every
//! publisher of every session takes.
enum class Layout { chunked, vector_under_bus_lock };

const char* name_of(Layout layout) { return layout == Layout::chunked ? "chunked log" : "vector under bus lock"; }

//! A bus with one idle subscriber (the ring fills and wraps, as with a stream open) and
//! logs fed from its sinks.
struct LoggedBus {
  explicit LoggedBus(Layout l) : layout(l) {}

  void add_log(const platform::Uuid& session) {
    if (layout == Layout::chunked) {
      auto log = std::make_shared<orchestrator::SessionEventLog>();
      bus.add_session_sink(session, [log](const SessionEvent& event) { return log->record(event); });
    } else {
      auto log = std::make_shared<std::vector<SessionEvent>>();
      bus.add_session_sink(session, [log](const SessionEvent& event) {
        log->push_back(event);
        return true;
      });
    }
  }

  void publish(SessionEvent event) {
    if (layout == Layout::chunked) {
      bus.publish(std::move(event));
      return;
    }
    std::lock_guard lock(bus_lock);
    bus.publish(std::move(event));
  }

  double publish_timed(SessionEvent event) {
    const auto t0 = Clock::now();
    publish(std::move(event));
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }

  const Layout layout;
  event_bus::EventBus bus = event_bus::EventBus::create(4096);
  event_bus::EventReceiver idle = bus.subscribe();
  std::mutex bus_lock;
};

//! First and last `kWindow` publishes of one session that grows to `events`.
std::pair<Stats, Stats> growth_round(Layout layout, std::size_t events) {
  LoggedBus b(layout);
  const auto session = platform::new_uuid_v4();
  b.add_log(session);
  std::vector<double> early, late;
  early.reserve(kWindow);
  late.reserve(kWindow);
  for (std::size_t i = 0; i < events; ++i) {
    auto event = token(session, i);  // made outside the timed part
    if (i < kWindow) {
      early.push_back(b.publish_timed(std::move(event)));
    } else if (i >= events - kWindow) {
      late.push_back(b.publish_timed(std::move(event)));
    } else {
      b.publish(std::move(event));
    }
  }
  return {stats_of(std::move(early)), stats_of(std::move(late))};
}

//! Publishes of a small session, one every few microseconds: while another session
//! grows to `events` from a thread of its own (`busy`), or `kWindow` of them with the
//! other session idle.
Stats neighbour_round(Layout layout, std::size_t events, bool busy) {
  LoggedBus b(layout);
  const auto big = platform::new_uuid_v4();
  const auto small = platform::new_uuid_v4();
  b.add_log(big);
  b.add_log(small);
  std::atomic<bool> grown{!busy};
  std::thread grower([&] {
    if (!busy) return;
    for (std::size_t i = 0; i < events; ++i) b.publish(token(big, i));
    grown = true;
  });
  std::vector<double> ns;
  for (std::size_t i = 0; busy ? !grown.load() : i < kWindow; ++i) {
    auto event = token(small, i);
    ns.push_back(b.publish_timed(std::move(event)));
    const auto until = Clock::now() + std::chrono::microseconds(5);
    while (Clock::now() < until) {
    }
  }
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
  const Layout layouts[] = {Layout::chunked, Layout::vector_under_bus_lock};

  std::printf("== publish cost as one session's log grows to %zu events (%d rounds, layouts alternating)\n", events,
              rounds);
  std::printf("%-22s %-6s %10s %10s %10s %10s %10s %10s\n", "layout", "round", "first med", "first p99", "first max",
              "last med", "last p99", "last max");
  std::vector<double> med_ratio[2], p99_ratio[2], max_ratio[2];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int l = (r % 2) ? 1 - k : k;
      const auto [early, late] = growth_round(layouts[l], events);
      med_ratio[l].push_back(late.median_ns / early.median_ns);
      p99_ratio[l].push_back(late.p99_ns / early.p99_ns);
      max_ratio[l].push_back(late.max_ns / early.max_ns);
      std::printf("%-22s %-6d %8.0fns %8.0fns %8.0fns %8.0fns %8.0fns %8.0fns\n", name_of(layouts[l]), r + 1,
                  early.median_ns, early.p99_ns, early.max_ns, late.median_ns, late.p99_ns, late.max_ns);
    }
  }
  for (int l = 0; l < 2; ++l) {
    std::printf("%s\n", name_of(layouts[l]));
    print_ratios("  last / first, median publish:", med_ratio[l]);
    print_ratios("  last / first, p99 publish:   ", p99_ratio[l]);
    print_ratios("  last / first, max publish:   ", max_ratio[l]);
  }

  std::printf("\n== publish cost of a small session while another grows to %zu events (%d rounds, alternating)\n",
              events, rounds);
  std::printf("%-22s %-6s %10s %10s %10s %10s %10s %10s\n", "layout", "round", "idle med", "idle p99", "idle max",
              "busy med", "busy p99", "busy max");
  std::vector<double> busy_med[2], busy_p99[2], busy_max[2];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int l = (r % 2) ? 1 - k : k;
      const Stats idle = neighbour_round(layouts[l], events, false);
      const Stats busy = neighbour_round(layouts[l], events, true);
      busy_med[l].push_back(busy.median_ns / idle.median_ns);
      busy_p99[l].push_back(busy.p99_ns / idle.p99_ns);
      busy_max[l].push_back(busy.max_ns / idle.max_ns);
      std::printf("%-22s %-6d %8.0fns %8.0fns %8.0fns %8.0fns %8.0fns %8.0fns\n", name_of(layouts[l]), r + 1,
                  idle.median_ns, idle.p99_ns, idle.max_ns, busy.median_ns, busy.p99_ns, busy.max_ns);
    }
  }
  for (int l = 0; l < 2; ++l) {
    std::printf("%s\n", name_of(layouts[l]));
    print_ratios("  busy / idle, median publish:", busy_med[l]);
    print_ratios("  busy / idle, p99 publish:   ", busy_p99[l]);
    print_ratios("  busy / idle, max publish:   ", busy_max[l]);
  }
  return 0;
}
