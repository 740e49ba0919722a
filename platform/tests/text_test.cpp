/*
 * Checks the UTF-8 helpers: lossy decoding and validation, counting and cutting by scalar value,
 * decoding a stream in chunks, Unicode white space and case, and splitting lines, mostly from
 * tables of cases each under SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include "morvaine/platform/text.hpp"

namespace morvaine::platform {
namespace {

// The UTF-8 bytes of U+FFFD, which each invalid subsequence becomes.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, LossyDecodingReplacesMaximalInvalidSubsequences) {
  struct Case { std::string_view name; std::string in, out; };
  // One replacement per maximal invalid subsequence: "\xE2\x82" is a valid start cut short, so
  // one; in "\xC0\xAF" and the surrogate no byte may follow the one before it, so every byte is
  // replaced alone.
  const Case cases[] = {
      {"valid", "h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"lone continuation", "a\x80" "b", "a" + kFffd + "b"},
      {"truncated 3-byte then ascii", "\xE2\x82" "a", kFffd + "a"},
      {"surrogate encoded", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"overlong", "\xC0\xAF", kFffd + kFffd},
      {"truncated at end", "x\xF0\x9F\x98", "x" + kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf8_lossy(c.in), c.out);
    // Validation agrees with the decoder: text is valid exactly when lossy decoding leaves it
    // unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

// ASCII runs are skipped many bytes at a time: a byte that breaks the text, or a valid
// sequence, is judged alike wherever it falls in a long run.
TEST(Text, JudgesUtf8AlikeAtEveryOffsetOfALongRun) {
  // before and after always total 80 ASCII bytes, so only the piece's offset changes from one pass
  // to the next.
  for (std::size_t at = 0; at < 80; ++at) {
    const std::string before(at, 'a');
    const std::string after(80 - at, 'b');
    for (const auto& [piece, valid] : std::initializer_list<std::pair<std::string_view, bool>>{
             {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false}, {"\xC3", false},
             {"\xED\xA0\x80", false}, {"\x80", false}}) {
      const std::string text = before + std::string(piece) + after;
      SCOPED_TRACE(::testing::Message() << at << " " << ::testing::PrintToString(std::string(piece)));
      EXPECT_EQ(is_valid_utf8(text), valid);
    }
  }
}

TEST(Text, CountsAndCutsScalarValues) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(char_count(s), 4u);
  EXPECT_EQ(take_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(last_chars(s, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(take_chars(s, 10), s);
  // The emoji spans bytes 3 to 6, so offset 4 falls inside it: floor goes back to its start at 3,
  // ceil forward to 7 where "z" begins.
  EXPECT_EQ(floor_char_boundary(s, 4), 3u);
  EXPECT_EQ(ceil_char_boundary(s, 4), 7u);
}

TEST(Text, StreamDecoderJoinsSequencesSplitAcrossChunks) {
  Utf8StreamDecoder d;
  const std::string smile = "\xF0\x9F\x98\x80";
  std::string got;
  // Fed one byte at a time, the decoder must hold the emoji's first three bytes and emit it only
  // once the fourth arrives.
  for (char byte : "a" + smile + "b") got += d.feed(std::string_view(&byte, 1));
  got += d.finish();
  EXPECT_EQ(got, "a" + smile + "b");

  Utf8StreamDecoder cut;
  EXPECT_EQ(cut.feed("x\xF0\x9F"), "x");
  EXPECT_TRUE(cut.has_pending());
  // finish turns the held prefix into one replacement and clears it, so the next feed starts
  // afresh and "\xFF" becomes its own replacement.
  EXPECT_EQ(cut.finish(), kFffd);
  EXPECT_EQ(cut.feed("\xFF" "ok"), kFffd + "ok");
}

TEST(Text, UnicodeWhiteSpaceAndCase) {
  EXPECT_EQ(trim("\xE2\x80\x83 hi\t\n\xC2\xA0"), "hi");  // em space, no-break space
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_TRUE(is_alphabetic(U'\u00E9'));
  EXPECT_TRUE(is_numeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-type"));
}

TEST(Text, SplitLinesDropsLineEndsAndAnEmptyLastLine) {
  struct Case { std::string_view in; std::vector<std::string_view> lines; };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\r", {"a\rb\r"}},  // a carriage return counts only before a line feed
      {"\r\n\r\n", {"", ""}},
  };
  // "\n" yields one empty line while "" yields none: only an empty line after the last line end is
  // dropped.
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.lines) << c.in;
}

}  // namespace
}  // namespace morvaine::platform
