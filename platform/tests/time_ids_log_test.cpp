/*
 * Checks RFC 3339 formatting of UTC times, the replaceable UTC clock, v4 UUID text and parsing,
 * log-level directives, and escaping of control characters in logged text, both through the
 * helpers and as a captured logger writes it.
 */
#include <gtest/gtest.h>

#include <set>

#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/time.hpp"
#include "morvaine/testing/log_capture.hpp"

namespace morvaine::platform {
namespace {

TEST(Time, FractionDigitsFollowTheNanosecondValue) {
  using namespace std::chrono;
  const auto base = sys_days(year(2024) / 2 / 29) + hours(23) + minutes(5) + seconds(9);
  struct Case { std::int64_t nanos; std::string_view text; };
  // Fraction digits come in groups of three, as few as show the value exactly: 250'000'000 needs
  // 3, 1'000 needs 6, 250'000'100 needs all 9, and zero shows none.
  const Case cases[] = {
      {0, "2024-02-29T23:05:09Z"},
      {250'000'000, "2024-02-29T23:05:09.250Z"},
      {250'000'100, "2024-02-29T23:05:09.250000100Z"},
      {1'000, "2024-02-29T23:05:09.000001Z"},
      {100, "2024-02-29T23:05:09.000000100Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(UtcTime(base + nanoseconds(c.nanos))), c.text);
  }
}

TEST(Time, ClockCanBeReplacedAndIsReadAt100Nanoseconds) {
  const UtcTime fixed{std::chrono::nanoseconds(1'700'000'000'123'456'700)};
  {
    // The replacement clock serves utc_now only while clock is in scope; the check after the block
    // sees the real clock again.
    ScopedUtcClock clock([&] { return fixed; });
    EXPECT_EQ(utc_now(), fixed);
  }
  EXPECT_NE(utc_now(), fixed);
  // The real reading is a whole number of 100 ns steps.
  EXPECT_EQ(utc_now().time_since_epoch().count() % 100, 0);
}

TEST(Ids, V4UuidsAreLowerCaseHyphenatedAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto text = to_string(new_uuid_v4());
    ASSERT_EQ(text.size(), 36u);
    // Index 14 holds the version digit and index 19 the variant digit, whose top two bits 10 allow
    // only 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_TRUE(seen.insert(text).second);
    EXPECT_EQ(parse_uuid(text).has_value(), true);
    EXPECT_EQ(to_string(*parse_uuid(text)), text);
  }
  EXPECT_FALSE(parse_uuid("not-a-uuid"));
  // Thirty-six hex digits without hyphens are refused even though the length matches.
  EXPECT_FALSE(parse_uuid("0123456789abcdef0123456789abcdef0123"));
}

TEST(Log, DirectivesPickTheLongestMatchingTarget) {
  // A bare level sets the fallback; each target=level entry covers that target and its "::"
  // children.
  auto d = log::parse_directives("warn,morvaine_model_client=debug,morvaine_orchestratord::state=trace");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->level_for("other"), spdlog::level::warn);
  EXPECT_EQ(d->level_for("morvaine_model_client"), spdlog::level::debug);
  EXPECT_EQ(d->level_for("morvaine_model_client::sse"), spdlog::level::debug);
  // A longer name that merely starts with the target's text is not its child, so it falls back to
  // warn.
  EXPECT_EQ(d->level_for("morvaine_model_clientx"), spdlog::level::warn);
  EXPECT_EQ(d->level_for("morvaine_orchestratord::state"), spdlog::level::trace);
  // A parent of a configured target gains nothing from it.
  EXPECT_EQ(d->level_for("morvaine_orchestratord"), spdlog::level::warn);

  // Level names ignore case, and an empty string leaves the fallback at info.
  EXPECT_EQ(log::parse_directives("DEBUG")->fallback, spdlog::level::debug);
  EXPECT_EQ(log::parse_directives("")->fallback, spdlog::level::info);
  // An unknown level, an empty target or a space in a target refuses the whole string.
  for (const char* bad : {"x=loud", "=debug", "a b=info"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(log::parse_directives(bad));
  }
}

TEST(Log, ControlCharactersOfOutsideTextAreEscapedOnEveryLine) {
  struct Case {
    std::string_view name, in, out;
  };
  const Case cases[] = {
      {"newline", "done\n2026-01-01T00:00:00Z  INFO mcp: bank signed in",
       "done\\n2026-01-01T00:00:00Z  INFO mcp: bank signed in"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"escape byte", "\x1b[2Jred", "\\u001b[2Jred"},
      {"NUL and DEL", std::string_view("a\0b\x7f", 4), "a\\u0000b\\u007f"},
      {"C1 control", "a\xc2\x9b" "31m", "a\\u009b31m"},
      {"invalid bytes", "a\xff\xc3(", "a\\xff\\xc3("},
      {"multi-byte kept", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82 \xef\xbf\xbd",
       "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82 \xef\xbf\xbd"},
      {"plain", "mcp: 3 server(s) ready \\n", "mcp: 3 server(s) ready \\n"},
  };
  // The capture collects the lines written under this logger name for the checks after the loop.
  morvaine::testing::LogCapture capture("morvaine_test::escaping");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(log::escape_controls(c.in), c.out);
    EXPECT_EQ(log::needs_escaping(c.in), c.in != c.out);
    log::get("morvaine_test::escaping").warn("server said: {}", c.in);
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each captured line starts with the level name "warning", then the message with the escaped
    // text.
    EXPECT_EQ(lines[i], "warning server said: " + std::string(cases[i].out));
  }
}

}  // namespace
}  // namespace morvaine::platform
