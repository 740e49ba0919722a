/*
 * Gives the current UTC time through one process-wide replaceable clock, and formats times as RFC
 * 3339 text. utc_now calls the clock installed by the most recent live ScopedUtcClock, under a
 * mutex, or else reads the system clock. Each ScopedUtcClock keeps the clock it replaced and puts
 * it back when destroyed, so scopes must end in reverse order of creation.
 */
#include "morvaine/platform/time.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace morvaine::platform {
namespace {

std::mutex g_clock_mutex;
std::function<UtcTime()> g_clock;  // empty: the system clock

UtcTime system_now() {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(system_clock::now());
  // The system clock is read at 100 ns resolution wherever it is finer.
  return UtcTime(nanoseconds(ns.time_since_epoch().count() / 100 * 100));
}

}  // namespace

UtcTime utc_now() {
  {
    std::lock_guard lock(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  return system_now();
}

ScopedUtcClock::ScopedUtcClock(std::function<UtcTime()> clock) {
  std::lock_guard lock(g_clock_mutex);
  previous_ = std::exchange(g_clock, std::move(clock));
}

ScopedUtcClock::~ScopedUtcClock() {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(previous_);
}

std::string format_rfc3339(UtcTime time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<nanoseconds>(time - day));
  const auto nanos = static_cast<std::uint32_t>(hms.subseconds().count());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Fractions use the fewest of 3, 6 or 9 digits that lose nothing: 1,500,000 ns gives ".001500",
  // and zero gives none.
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out.push_back('Z');
  return out;
}

}  // namespace morvaine::platform
