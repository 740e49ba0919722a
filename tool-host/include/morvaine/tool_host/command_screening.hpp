#pragma once
//! Screening of shell commands before `run_terminal` runs them.
//!
//! Pure functions of the command text: no shell parsing and no quoting rules, only
//! substring and word tests. They decide whether a command that was not asked to run
//! in the background goes there anyway (it would not end by itself), and whether a
//! foreground command would spend too long in `sleep`.

#include <cstdint>
#include <string>
#include <string_view>

namespace morvaine::tool_host {

//! True when the command starts something that serves or watches until stopped: one of
//! the known server and watcher patterns as a whole word of the lower-cased text, or a
//! script runner (npm, pnpm, yarn, bun, deno) followed, after an optional "run", by a
//! long-running script name (dev, start, serve, watch, preview).
bool looks_like_dev_server(std::string_view command);

//! True when the first word after the command's last "&&" is "open", "start" or
//! "xdg-open" (case-sensitive).
bool looks_like_opener(std::string_view command);

//! Seconds the command would spend in plain `sleep` calls, saturating at the largest
//! 64-bit value; 0 for any command that mentions a loop keyword ("while ", "until ",
//! "for "), since such a sleep is polling a condition rather than idling.
std::uint64_t sleep_seconds_in_command(std::string_view command);

//! The refusal for a foreground command whose sleeps add up to more than a minute.
std::string sleep_refusal_text(std::uint64_t seconds);

//! Foreground commands may sleep for at most this many seconds in total.
inline constexpr std::uint64_t kMaxForegroundSleepSeconds = 60;

}  // namespace morvaine::tool_host
