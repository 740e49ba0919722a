/*
 * Tests how tool output is shortened and stored: character-based truncation at the end or in the
 * middle, section titles, image filtering, spill file names, and spill_tool_output_at. That last
 * one saves over-long output under the workspace's .morvaine/tool-output folder and returns a note
 * followed by the abridged text. The SpillTest fixture gives each test a fresh temporary root and
 * deletes it afterwards; its tests then inspect the folder, the ignore file and the pruning of old
 * spill files. repeat, read and write are small helpers for building inputs and checking files.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "morvaine/agent_runtime/output.hpp"
#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::agent_runtime {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Binary mode, so file content compares byte for byte.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  // A text of exactly the limit is returned unchanged; one character more keeps the first limit
  // characters and appends the marker.
  EXPECT_EQ(truncate_chars("abcde", 5), "abcde");
  EXPECT_EQ(truncate_chars("abcdef", 5), "abcde\n\u2026[truncated]");
  // 1 byte of line break, 3 bytes of the ellipsis and 11 of "[truncated]".
  EXPECT_EQ(kTruncatedMarker.size(), 15u);
  const std::string wide = repeat("\u20ac", 100);  // 300 bytes, 100 characters
  EXPECT_EQ(truncate_chars(wide, 150), wide);
  EXPECT_EQ(truncate_chars(wide, 99), repeat("\u20ac", 99) + "\n\u2026[truncated]");
  // A limit of zero on non-empty text leaves only the marker; empty text stays empty.
  EXPECT_EQ(truncate_chars("x", 0), "\n\u2026[truncated]");
  EXPECT_EQ(truncate_chars("", 0), "");
}

// Builds the marker expected between head and tail; n is the number of characters removed.
std::string middle_marker(std::size_t n) {
  return "\n\u2026[" + std::to_string(n) +
         " characters cut from the middle \u2014 the END of the output is below and is intact; re-run narrowed "
         "(e.g. piped through `tail`) if you need what was cut]\u2026\n";
}

TEST(TruncateMiddle, KeepsAQuarterHeadAndTheEnd) {
  const std::string text = "abcdefghijklmnopqrstuvwxy";  // 25 characters
  EXPECT_EQ(truncate_middle(text, 25), text);
  // The head is a quarter of the limit, rounded down, and the tail is the rest. With 25 characters
  // and a limit of 10: a head of 2 ("ab"), a tail of 8, and 15 cut. The marker itself is not
  // counted against the limit.
  EXPECT_EQ(truncate_middle(text, 10), "ab" + middle_marker(15) + "rstuvwxy");
  // With a limit of 3 the head is 3/4 = 0, so the output starts with the marker and keeps the last
  // 3 characters, cutting 22.
  EXPECT_EQ(truncate_middle(text, 3), middle_marker(22) + "wxy");
  // Eight two-byte characters with a limit of 4: a head of 1, a tail of 3, and 4 characters cut,
  // showing that counting is per character.
  EXPECT_EQ(truncate_middle(repeat("\u00e9", 8), 4), "\u00e9" + middle_marker(4) + repeat("\u00e9", 3));
}

TEST(SectionTitleFromGoal, TrimmedUpperCasedAndCut) {
  // Surrounding blanks are trimmed before upper-casing; over 60 characters the title is cut to 60
  // and ends in an ellipsis, while exactly 60 is kept as is.
  EXPECT_EQ(section_title_from_goal("  fix the build  "), "FIX THE BUILD");
  EXPECT_EQ(section_title_from_goal(""), "");
  EXPECT_EQ(section_title_from_goal(repeat("a", 61)), repeat("A", 60) + "\u2026");
  EXPECT_EQ(section_title_from_goal(repeat("a", 60)), repeat("A", 60));
  // Full case mapping: one character may become several.
  EXPECT_EQ(section_title_from_goal("stra\u00dfe"), "STRASSE");
}

TEST(AttachableImages, DropsOversizedData) {
  // The limit is on the size of the data string: 1,500,000 bytes is kept, one byte more is
  // dropped, and the order of the kept images stays the same.
  const std::vector<model_client::ImagePart> images = {{"image/png", std::string(1'500'000, 'A')},
                                                    {"image/png", std::string(1'500'001, 'B')},
                                                    {"image/gif", "R0lG"}};
  const auto kept = attachable_images(images);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].data.size(), 1'500'000u);
  EXPECT_EQ(kept[1].media_type, "image/gif");
  EXPECT_EQ(images.size(), 3u);
}

TEST(SpillFileName, OnlyAsciiLettersAndDigitsKept) {
  // The name is the id, a dash, then the tool name with every character other than an ASCII letter
  // or digit replaced by "-", then ".txt".
  EXPECT_EQ(spill_file_name(42, "run_terminal"), "42-run-terminal.txt");
  EXPECT_EQ(spill_file_name(7, "mcp__server.tool"), "7-mcp--server-tool.txt");
  EXPECT_EQ(spill_file_name(7, "gr\u00e9p"), "7-gr-p.txt");  // one "-" per character
}

class SpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random UUID names the root, so separate runs never share a folder.
    root_ = fs::temp_directory_path() / ("spill-" + platform::to_string(platform::new_uuid_v4()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The folder that spilled output goes into, relative to the workspace root.
  fs::path folder() const { return root_ / ".morvaine" / "tool-output"; }

  // The spill files of the folder, by name.
  std::set<std::string> spill_files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) {
      // Dot files such as a temporary file are left out, so they do not count as spill files.
      if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) {
        out.insert(e.path().filename().string());
      }
    }
    return out;
  }

  fs::path root_;
};

TEST_F(SpillTest, ShortOutputIsNotSpilled) {
  // Output no longer than the limit comes back unchanged, and nothing at all is created on disk.
  const std::string out = spill_tool_output_at(&root_, "grep", "12345", 5);
  EXPECT_EQ(out, "12345");
  EXPECT_FALSE(fs::exists(root_ / ".morvaine"));
}

TEST_F(SpillTest, LongOutputIsSavedWholeAndNoted) {
  const std::string output = repeat("0123456789", 100);
  // 1000 characters with a limit of 40. The note names the saved file by a path relative to the
  // root, then gives reading advice, then the middle-truncated text.
  const std::string note = spill_tool_output_at(&root_, "run_terminal", output, 40);
  const std::string lead = "[This output was 1000 characters, so it is abridged below. The COMPLETE text was saved to `";
  ASSERT_TRUE(note.starts_with(lead)) << note;
  const std::size_t path_end = note.find('`', lead.size());
  const std::string rel = note.substr(lead.size(), path_end - lead.size());
  EXPECT_TRUE(rel.starts_with(".morvaine/tool-output/"));
  EXPECT_TRUE(rel.ends_with("-run-terminal.txt"));
  EXPECT_EQ(note.substr(path_end),
            "` \u2014 read that file (with an offset if you need the middle) rather than running the command "
            "again.]\n" +
                truncate_middle(output, 40));
  EXPECT_EQ(read(root_ / rel), output);
  // A new .morvaine folder gets an ignore file whose "*" keeps everything in it out of version
  // control.
  EXPECT_EQ(read(root_ / ".morvaine" / ".gitignore"), "*\n");
  EXPECT_EQ(spill_files().size(), 1u);  // no temporary file left behind
  // This count includes dot files and subfolders, so it also proves that no hidden temporary file
  // is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(SpillTest, ExistingIgnoreFileIsKept) {
  fs::create_directories(root_ / ".morvaine");
  // An ignore file that already exists is never overwritten.
  write(root_ / ".morvaine" / ".gitignore", "sessions/\n");
  spill_tool_output_at(&root_, "grep", repeat("x", 100), 10);
  EXPECT_EQ(read(root_ / ".morvaine" / ".gitignore"), "sessions/\n");
}

TEST_F(SpillTest, KeepsTheNewestFortySpillFilesAndNothingElseIsTouched) {
  // Pruning may touch only plain files named "<digits>-<name>.txt": the subfolder, the .md file
  // and the .log file must all survive.
  fs::create_directories(folder() / "sub");
  write(folder() / "sub" / "1-inner.txt", "inner");
  write(folder() / "notes.md", "mine");
  write(folder() / "123-old.log", "other form");
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 40; ++i) {
    const fs::path p = folder() / (std::to_string(1000 + i) + "-grep.txt");
    write(p, "old");
    // i = 0 is set 100 hours back, so 1000-grep.txt is the oldest.
    fs::last_write_time(p, now - std::chrono::hours(100 - i));  // 1000 is the oldest
  }
  // 40 old spill files plus the new one make 41, so exactly the oldest is removed to get back to
  // 40.
  const std::string note = spill_tool_output_at(&root_, "grep", repeat("y", 100), 10);
  ASSERT_TRUE(note.starts_with("[This output was 100 characters"));
  const auto files = spill_files();
  EXPECT_EQ(files.size(), 40u + 2u);  // 40 spill files, notes.md and 123-old.log
  EXPECT_FALSE(files.contains("1000-grep.txt"));
  EXPECT_TRUE(files.contains("1001-grep.txt"));
  EXPECT_TRUE(files.contains("notes.md"));
  EXPECT_TRUE(files.contains("123-old.log"));
  EXPECT_EQ(read(folder() / "sub" / "1-inner.txt"), "inner");
}

TEST_F(SpillTest, LinkedFoldersAreNeverFollowed) {
  // A cloned repository ships ".morvaine" or "tool-output" as a link elsewhere: nothing
  // is written or deleted there, and the model gets the abridged text alone.
  const fs::path elsewhere = root_ / "home";
  fs::create_directories(elsewhere / "tool-output");
  for (int i = 0; i < 45; ++i) write(elsewhere / "tool-output" / (std::to_string(i) + "-x.txt"), "precious");
  const std::string output = repeat("z", 100);

  fs::create_directory_symlink(elsewhere, root_ / ".morvaine");
  // With .morvaine itself a link, nothing is spilled and only the abridged text comes back.
  EXPECT_EQ(spill_tool_output_at(&root_, "grep", output, 10), truncate_middle(output, 10));

  fs::remove(root_ / ".morvaine");
  fs::create_directories(root_ / ".morvaine");
  // Same again, this time with only the inner tool-output folder as a link.
  fs::create_directory_symlink(elsewhere / "tool-output", root_ / ".morvaine" / "tool-output");
  EXPECT_EQ(spill_tool_output_at(&root_, "grep", output, 10), truncate_middle(output, 10));

  // All 45 files remain even though 45 is over the limit of 40, so no pruning reached the link
  // target; nor was an ignore file written there.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere / "tool-output"), fs::directory_iterator()), 45);
  EXPECT_FALSE(fs::exists(elsewhere / ".gitignore"));
}

TEST_F(SpillTest, LinkedFilesInTheFolderAreNeitherCountedNorDeleted) {
  fs::create_directories(folder());
  const fs::path target = root_ / "keep.txt";
  write(target, "keep");
  // The link has a name in spill form and the oldest time, so it would be pruned first if links
  // were counted.
  fs::create_symlink(target, folder() / "1-link.txt");
  for (int i = 0; i < 40; ++i) write(folder() / (std::to_string(100 + i) + "-grep.txt"), "old");
  spill_tool_output_at(&root_, "grep", repeat("y", 100), 10);
  // The link and its target both survive the pruning of the 41 real files.
  EXPECT_TRUE(fs::is_symlink(folder() / "1-link.txt"));
  EXPECT_EQ(read(target), "keep");
}

TEST(Spill, WithoutWorkspaceRootTheTextIsOnlyAbridged) {
  const std::string output = repeat("q", 50);
  // With no workspace root there is nowhere to save the file, so the result is just the
  // middle-truncated text.
  EXPECT_EQ(spill_tool_output_at(nullptr, "grep", output, 20), truncate_middle(output, 20));
}

}  // namespace
}  // namespace morvaine::agent_runtime
