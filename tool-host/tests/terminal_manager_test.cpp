/*
 * Tests TerminalManager: a terminal's buffered output is cut to kTerminalOutputCap bytes on whole
 * UTF-8 characters, each finished command is reported once (by a notice or by a snapshot that saw
 * the end), listing and status text are built from the records, and a re-registered id shuts out
 * the key of the record it replaced. The text helpers format_duration and shorten_middle are
 * tested last. Every test builds its own manager, registers terminals by id, command and pid,
 * feeds output and exits through the returned key, and reads back by id.
 */
#include <string>

#include <gtest/gtest.h>

#include "morvaine/tool_host/terminal_manager.hpp"

namespace morvaine::tool_host {
namespace {

TEST(TerminalManagerCap, KeepsExactlyTheCapAndCutsWholeCharacters) {
  TerminalManager m;
  auto key = m.register_terminal("term-1", "yes", 42);
  // Exactly the cap fits, so the snapshot returns every byte and reports no drop.
  m.append_output(key, std::string(kTerminalOutputCap, 'a'));
  auto snap = m.snapshot("term-1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->new_output.size(), kTerminalOutputCap);
  EXPECT_FALSE(snap->output_dropped);

  // Fill again with a three-byte character at the very front: one more byte must drop
  // that whole character, never a part of it.
  auto key2 = m.register_terminal("term-2", "x", 1);
  m.append_output(key2, "€");  // 3 bytes
  m.append_output(key2, std::string(kTerminalOutputCap - 3, 'b'));
  m.append_output(key2, "c");
  auto snap2 = m.snapshot("term-2");
  ASSERT_TRUE(snap2);
  EXPECT_TRUE(snap2->output_dropped);
  // Worked: 3 + (cap − 3) bytes fill the buffer and "c" makes it cap + 1. Dropping one byte would
  // split the euro sign, so all three of its bytes go, leaving cap − 2 bytes from the first 'b' to
  // the 'c'.
  EXPECT_EQ(snap2->new_output.size(), kTerminalOutputCap - 2);
  EXPECT_EQ(snap2->new_output.front(), 'b');
  EXPECT_EQ(snap2->new_output.back(), 'c');
}

TEST(TerminalManagerCap, DroppingMovesTheReadPositionBack) {
  TerminalManager m;
  auto key = m.register_terminal("t", "cmd", 1);
  m.append_output(key, std::string(10, 'x'));
  ASSERT_EQ(m.snapshot("t")->new_output, std::string(10, 'x'));  // read position at 10
  // The buffer now holds 10 + cap + 90 bytes, 100 over the cap, so the 10 read 'x' bytes and 90
  // 'y' bytes drop. The read position would fall before the kept start, so the next snapshot
  // returns the whole kept buffer and flags the drop. The one after finds nothing new and no flag,
  // so a drop is reported once.
  m.append_output(key, std::string(kTerminalOutputCap + 90, 'y'));  // 100 bytes dropped
  auto first = m.snapshot("t");
  EXPECT_TRUE(first->output_dropped);
  EXPECT_EQ(first->new_output, std::string(kTerminalOutputCap, 'y'));
  auto second = m.snapshot("t");
  EXPECT_FALSE(second->output_dropped);
  EXPECT_EQ(second->new_output, "");
}

TEST(TerminalManagerNotices, ReportedOnceEitherByNoticeOrBySnapshot) {
  TerminalManager m;
  auto a = m.register_terminal("term-1", "make build", 10);
  auto b = m.register_terminal("term-2", "make test", 11);
  auto c = m.register_terminal("term-3", "crash", 12);
  EXPECT_TRUE(m.take_finished_notices().empty());

  // Three endings: code 0, no code, and -9.
  m.mark_exited(a, 0);
  m.mark_exited(b, std::nullopt);
  m.mark_exited(c, -9);
  // A snapshot that sees the end counts as announcing it.
  auto snap = m.snapshot("term-2");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->exited);
  EXPECT_EQ(snap->exit_code, std::nullopt);

  // term-2 is missing because its snapshot already counted as the report; the two left come in the
  // order term-1, term-3, and "after 0s" holds because the test ends within the first second.
  auto notices = m.take_finished_notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0],
            "Background command term-1 finished (exit 0) after 0s: make build. Call "
            "check_terminal with this id to read its output.");
  EXPECT_EQ(notices[1],
            "Background command term-3 finished (exit -9) after 0s: crash. Call check_terminal "
            "with this id to read its output.");
  // Taking notices empties them, so a second call finds none.
  EXPECT_TRUE(m.take_finished_notices().empty());
  // Announced by a notice, the record still answers snapshots.
  EXPECT_TRUE(m.snapshot("term-1"));

  auto d = m.register_terminal("term-4", "lost", 13);
  // An exit with no code reads "(exit unknown)" in its notice.
  m.mark_exited(d, std::nullopt);
  auto unknown = m.take_finished_notices();
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_NE(unknown[0].find("(exit unknown)"), std::string::npos);
}

TEST(TerminalManagerListing, StatusLinesRunningLinesAndStatus) {
  TerminalManager m;
  EXPECT_EQ(m.list_text(), "no background commands are running");
  auto k2 = m.register_terminal("term-2", "npm run dev", 200);
  m.register_terminal("term-10", "cargo watch", 100);
  auto k3 = m.register_terminal("term-3", "false", 300);
  m.mark_exited(k3, 1);

  // running() leaves out the exited term-3 and puts "term-10" before "term-2", the order of the
  // ids as text. list_text shows every record, exited ones with their code, joined by line feeds
  // with none after the last.
  EXPECT_EQ(m.running(), (std::vector<std::string>{"term-10 (running 0s): cargo watch",
                                                   "term-2 (running 0s): npm run dev"}));
  EXPECT_EQ(m.list_text(),
            "term-10  [running after 0s]  pid 100  cargo watch\n"
            "term-2  [running after 0s]  pid 200  npm run dev\n"
            "term-3  [exited 1 after 0s]  pid 300  false");
  m.mark_exited(k2, std::nullopt);
  // An exit with no code shows only "exited" in the listing.
  EXPECT_NE(m.list_text().find("term-2  [exited after 0s]"), std::string::npos);

  EXPECT_EQ(m.status("nope"), std::nullopt);
  std::string long_command = std::string(100, 'a') + std::string(100, 'b');
  m.register_terminal("long", long_command, 1);
  // The 200-character command is shortened to 40 characters from each end around " … ".
  EXPECT_EQ(m.status("long"), std::string(40, 'a') + " … " + std::string(40, 'b'));
  EXPECT_EQ(m.contains("long"), TerminalState::running);
  EXPECT_EQ(m.contains("term-3"), TerminalState::exited);
  // contains compares ids exactly, so a trailing space finds no record.
  EXPECT_EQ(m.contains("term-3 "), TerminalState::unknown);
}

TEST(TerminalManagerIds, ReRegisteringReplacesAndTiesEachReaderToItsRecord) {
  TerminalManager m;
  auto old_key = m.register_terminal("term-1", "first", 1);
  m.append_output(old_key, "old output");
  auto new_key = m.register_terminal("term-1", "second", 2);
  // The earlier command's reader still runs: it must neither feed nor end the new record.
  m.append_output(old_key, "late old output");
  m.mark_exited(old_key, 0);
  m.append_output(new_key, "new output");

  auto snap = m.snapshot("term-1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->command, "second");
  EXPECT_EQ(snap->new_output, "new output");
  EXPECT_FALSE(snap->exited);
  EXPECT_EQ(m.list_text(), "term-1  [running after 0s]  pid 2  second");
  EXPECT_TRUE(m.take_finished_notices().empty());

  m.append_output(TerminalRecordKey{"nobody", 1}, "x");  // unknown ids are ignored
  EXPECT_EQ(m.snapshot("nobody"), std::nullopt);
}

// Below 60 the seconds stand alone; below an hour minutes and seconds; from an hour on, hours and
// minutes with seconds dropped (7325 = 2h 2m 5s gives "2h 2m"). Hours never roll into days: 90061
// gives "25h 1m".
TEST(TerminalText, FormatDurationAndShortenMiddle) {
  EXPECT_EQ(format_duration(0), "0s");
  EXPECT_EQ(format_duration(59), "59s");
  EXPECT_EQ(format_duration(60), "1m 0s");
  EXPECT_EQ(format_duration(61), "1m 1s");
  EXPECT_EQ(format_duration(3599), "59m 59s");
  EXPECT_EQ(format_duration(3600), "1h 0m");
  EXPECT_EQ(format_duration(7325), "2h 2m");
  EXPECT_EQ(format_duration(90061), "25h 1m");

  std::string eighty(80, 'x');
  // A text at the limit comes back unchanged; past it, half the limit rounded down is kept at each
  // end (80 keeps 40 and 40, 5 keeps 2 and 2).
  EXPECT_EQ(shorten_middle(eighty, 80), eighty);
  std::string e81 = std::string(40, 'a') + "M" + std::string(40, 'z');
  EXPECT_EQ(shorten_middle(e81, 80), std::string(40, 'a') + " … " + std::string(40, 'z'));
  // Characters, not bytes: 81 two-byte characters.
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "é";
  std::string half;
  for (int i = 0; i < 40; ++i) half += "é";
  EXPECT_EQ(shorten_middle(wide, 80), half + " … " + half);
  EXPECT_EQ(shorten_middle("abcdef", 5), "ab … ef");
}

}  // namespace
}  // namespace morvaine::tool_host
