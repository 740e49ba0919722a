#pragma once
//! Wall-clock time for records and events, behind a clock that tests can replace.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace morvaine::platform {

//! A UTC instant with nanoseconds.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

//! The current UTC time at 100-nanosecond resolution (or what a test clock says).
UtcTime utc_now();

//! RFC 3339 in UTC with a "Z" offset. The fraction depends on the nanoseconds: none when
//! 0, 3 digits for whole milliseconds, 6 for whole microseconds, else 9.
std::string format_rfc3339(UtcTime time);

//! Replaces the clock behind `utc_now` for the lifetime of the object (tests only; not
//! meant to be nested across threads).
class ScopedUtcClock {
 public:
  explicit ScopedUtcClock(std::function<UtcTime()> clock);
  ~ScopedUtcClock();
  ScopedUtcClock(const ScopedUtcClock&) = delete;
  ScopedUtcClock& operator=(const ScopedUtcClock&) = delete;

 private:
  std::function<UtcTime()> previous_;
};

}  // namespace morvaine::platform
