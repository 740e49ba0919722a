/*
 * Table tests for the command screening helpers: which commands count as dev servers or watchers,
 * which count as opening a file or page, how many seconds of plain `sleep` a command holds, and
 * the wording of the refusal for long sleeps. Each test loops over cases and traces the command on
 * failure.
 */
#include <cstdint>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

#include "morvaine/tool_host/command_screening.hpp"

namespace morvaine::tool_host {
namespace {

TEST(LooksLikeDevServer, RecognisesServersAndWatchers) {
  struct Case {
    std::string_view command;
    bool expected;
  };
  // The shown cases match whole words regardless of case; "npm run" needs the script name right
  // after "run", spacing must be single, and an underscore, a letter or a non-ASCII letter next to
  // a name keeps it from matching, while "=" does not.
  constexpr Case kCases[] = {
      {"npm run dev", true},
      {"pnpm dev", true},
      {"yarn start", true},
      {"bun run watch", true},
      {"deno run preview", true},
      {"cd web && npm run dev", true},
      {"NPM RUN DEV", true},
      {"npm run build", false},
      {"npm test", false},
      {"npm run", false},
      {"npm run --silent dev", false},
      {"tsc --watch", true},
      {"jest --watchAll", false},
      {"jest --watch=false", true},
      {"python -m http.server 8000", true},
      {"python manage.py runserver", true},
      {"myuvicorn", false},
      {"uvicorn_app", false},
      {"next  dev", false},
      {"next dev", true},
      {"vite preview --port 3000", true},
      // Overlapping occurrences: the first "runserver" is glued to a letter, the
      // second stands alone.
      {"xrunserver runserver", true},
      // A non-ASCII letter is a word character, so it glues the pattern.
      {"énodemon", false},
      {"ls -la", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(looks_like_dev_server(c.command), c.expected);
  }
}

TEST(LooksLikeOpener, OnlyTheLastAndAndStepCounts) {
  struct Case {
    std::string_view command;
    bool expected;
  };
  // Only the step after the last "&&" counts: leading spaces are skipped, the word must be exactly
  // lowercase open, xdg-open or start, and an empty last step matches nothing.
  constexpr Case kCases[] = {
      {"open index.html", true},
      {"npm run build && open dist/index.html", true},
      {"xdg-open docs.html", true},
      {"  start   x", true},
      {"echo done && Open x", false},
      {"open x && make", false},
      {"make &&", false},
      {"", false},
      {"opener x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(looks_like_opener(c.command), c.expected);
  }
}

TEST(SleepSecondsInCommand, AddsUpPlainSleeps) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view command;
    std::uint64_t expected;
  };
  // Sleeps joined by "&&" add up; m and h scale the number and fractions of a second are cut off
  // (2.9 gives 2, 1.5m gives 90). infinity, INF and numbers too large to fit give the maximum,
  // even when added to. Uppercase, commented, negative, NaN, unknown-suffix and loop-body sleeps
  // give 0.
  constexpr Case kCases[] = {
      {"sleep 61", 61},
      {"sleep 60", 60},
      {"sleep 1.5m", 90},
      {"sleep 2h", 7200},
      {"sleep 30 && sleep 31", 61},
      {"sleep 10;sleep 10", 10},
      {"echo a;sleep 70", 70},
      {"SLEEP 100", 0},
      {"sleep 100 # wait for it", 0},
      {"until curl -sf x; do sleep 5; done", 0},
      {"sleep infinity", kMax},
      {"sleep INF", kMax},
      {"sleep 1e30", kMax},
      {"sleep -5", 0},
      {"sleep abc", 0},
      {"sleep 1d", 0},
      {"sleep 5)", 5},
      {"sleep 5;", 5},
      {"sleep 2.9", 2},
      {"sleep nan", 0},
      {"sleep .5m", 30},
      {"sleep 1e", 0},
      {"sleep", 0},
      {"echo hi sleep", 0},
      // The duration word is itself read as a sleep word when it is one.
      {"sleep sleep 70", 70},
      {"sleep 99999999999999999999 && sleep 5", kMax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(sleep_seconds_in_command(c.command), c.expected);
  }
}

TEST(SleepRefusal, NamesTheSecondsAndTheBackgroundRoute) {
  auto text = sleep_refusal_text(61);
  // The refusal names the seconds and a two-step route: start the command in the background, then
  // wait on it with check_terminal.
  EXPECT_TRUE(text.starts_with("blocked: this command would sit in `sleep` for 61s. Polling"));
  EXPECT_NE(text.find("1. run_terminal {\"command\":\"…\",\"background\":true} → returns"),
            std::string::npos);
  EXPECT_NE(text.find("2. check_terminal {\"id\":\"…\",\"wait_s\":1800} → blocks"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("then await that with check_terminal."));
}

}  // namespace
}  // namespace morvaine::tool_host
