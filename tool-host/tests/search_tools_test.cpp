// grep and file_search on real file trees; ripgrep and fd serve as oracles on a
// generated tree.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core_test_support.hpp"
#include "morvaine/testing/processes.hpp"
#include "support/line_search.hpp"
#include "support/search_tools.hpp"
#include "support/search_walk.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/host.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Keeps every piece, empty ones too: "a\n" gives {"a", ""} and "" gives {""}; the `<=` lets a
// final separator yield its empty last piece.
std::vector<std::string> split(std::string_view text, char sep = '\n') {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto next = text.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// For results whose order does not matter; duplicates merge, and a one-line reply such as "no
// matches" becomes a one-element set.
std::set<std::string> as_set(std::string_view text) {
  auto lines = split(text);
  return {lines.begin(), lines.end()};
}

class SearchToolsTest : public ::testing::Test {
 protected:
  // The workspace folder is created in the body, after grep_ and find_ have already been built
  // from root_.
  SearchToolsTest() : root_(dir_.path() / "ws") { fs::create_directories(root_); }

  ToolResult call(const std::shared_ptr<Tool>& tool, Json args) {
    return morvaine::testing::run_sync(io_, tool->call(std::move(args)));
  }
  // A tool error is recorded as a failure, and an empty output with ok false is returned so the
  // test can continue.
  ToolOutput output(const std::shared_ptr<Tool>& tool, Json args) {
    ToolResult r = call(tool, std::move(args));
    if (!r) {
      ADD_FAILURE() << "tool error: " << r.error().to_string();
      return ToolOutput::of("", false);
    }
    return std::move(*r);
  }
  // Returns the tool error's display text; an output instead is a recorded failure and gives "".
  std::string error(const std::shared_ptr<Tool>& tool, Json args) {
    ToolResult r = call(tool, std::move(args));
    if (r) {
      ADD_FAILURE() << "expected a tool error, got output: " << r->text;
      return {};
    }
    return r.error().to_string();
  }
  ToolOutput grep(Json args) { return output(grep_, std::move(args)); }
  ToolOutput find(Json args) { return output(find_, std::move(args)); }

  // Writes a file relative to the workspace root, making any folders on the way.
  void file(const std::string& rel, std::string_view text) { write_text(root_ / rel, text); }

  boost::asio::io_context io_;
  morvaine::testing::TempDir dir_;
  fs::path root_;
  std::shared_ptr<Tool> grep_ = make_grep_tool(testing::workspace_of(root_), testing::blocking_pool());
  std::shared_ptr<Tool> find_ = make_file_search_tool(testing::workspace_of(root_), testing::blocking_pool());
};

// ---------------------------------------------------------------------------------------
// Registration

TEST_F(SearchToolsTest, EverySessionRegistryHasTheLocalTools) {
  // Copying into a map sorts the names, so the check does not depend on list_tools' order.
  ToolRegistry host = ToolRegistry::create({root_}, std::make_shared<SessionPolicy>(), testing::blocking_pool());
  std::map<std::string, std::string> listed;
  for (auto& [name, description] : host.list_tools()) listed[name] = description;
  std::vector<std::string> names;
  for (const auto& [name, description] : listed) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"check_terminal", "edit_file", "file_search", "grep", "list_dir", "memory",
                                             "open_browser", "read_file", "run_terminal", "view_image", "web_fetch",
                                             "write_file"}));
  EXPECT_EQ(listed["grep"],
            "Search file contents; returns path:line:text (max 200). args: {pattern, path?, is_regexp?, include?}. Set "
            "is_regexp:true to use a regular expression — prefer one alternation like `foo|bar|baz` over three "
            "separate searches. `include` is a glob (e.g. \"src/**/*.ts\") limiting which files are searched.");
  EXPECT_EQ(listed["file_search"],
            "Find files by path using a glob, e.g. \"**/*.{ts,tsx}\", \"src/**\", \"**/AgentsHome.tsx\". Matches the "
            "workspace-relative path. args: {query, max_results?}. Use this to locate a file by name instead of "
            "walking directories with list_dir.");
  EXPECT_EQ(listed["web_fetch"], "HTTP GET a URL and return the body text. args: {url}");
  EXPECT_EQ(listed["open_browser"],
            "Open or navigate the IDE's built-in browser pane to a URL so the user can see a running app or page. "
            "Use this to preview a local dev server (e.g. http://localhost:8080) after you start it, or whenever "
            "asked to \"open / launch / show / preview\" something in the in-built browser. args: "
            "{\"url\":\"http://localhost:8080\"}");
  EXPECT_TRUE(listed["view_image"].starts_with("Look at an image file: a screenshot you just captured"));
  for (const char* name : {"grep", "file_search", "view_image", "web_fetch", "open_browser"}) {
    // These tools carry no title; at() also makes the test fail if a name is missing.
    EXPECT_FALSE(host.tools.at(name)->title()) << name;
  }
  // Reached through the registry's dispatch like any tool.
  file("a.txt", "hit\n");
  // With no path, the whole workspace is searched, and each hit is reported as "path:line:text".
  EXPECT_EQ(morvaine::testing::run_sync(io_, host.execute("grep", {{"pattern", "hit"}}))->text, "a.txt:1:hit");
}

// ---------------------------------------------------------------------------------------
// The glob dialect and the skipped folders

TEST(GlobToRegex, TranslatesEachConstruct) {
  EXPECT_EQ(*search::glob_to_regex_text("**/*.{ts,tsx}"), R"(^(?:[^/]+/)*[^/]*\.(?:ts|tsx)$)");
  EXPECT_EQ(*search::glob_to_regex_text("src/**"), "^src/.*$");
  EXPECT_EQ(*search::glob_to_regex_text("a?[b-c],}"), R"(^a[^/][b\-c],\}$)");
}

TEST(GlobToRegex, MatchesWholeWorkspaceRelativePaths) {
  struct Case {
    const char* glob;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/a.ts", false},
      {"**/*.ts", "a.ts", true},
      {"**/*.ts", "src/b/a.ts", true},
      {"**/*.ts", "a.tsx", false},
      {"src/**", "src/a/b.c", true},
      {"src/**", "src", false},
      {"src/**", "lib/src/a", false},
      {"**", "a/b", true},
      {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},
      {"{a,{b,c}}.md", "c.md", true},
      {"?.ts", "a.ts", true},
      {"?.ts", "ab.ts", false},
      {"a?b", "a/b", false},
      {"[a-z].ts", "-.ts", true},  // a set of literal characters: a, -, z
      {"[a-z].ts", "b.ts", false},
      {"[!a].ts", "!.ts", true},
      {"x.ts", "xxts", false},
      {"a+b(1)|^$#&~.txt", "a+b(1)|^$#&~.txt", true},
      {"a,b}", "a,b}", true},
      {"*.TS", "a.ts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " vs " + c.path);
    auto regex = search::glob_to_regex(c.glob);
    ASSERT_TRUE(regex) << regex.error();
    EXPECT_EQ(search::glob_matches(**regex, c.path), c.matches);
  }
}

TEST(GlobToRegex, RefusesUnbalancedBracesAndWhatTheEngineRefuses) {
  // "x{a,{b}" closes only the inner brace, which leaves one open.
  EXPECT_EQ(search::glob_to_regex("{a,b").error(), "unbalanced { } in glob");
  EXPECT_EQ(search::glob_to_regex("x{a,{b}").error(), "unbalanced { } in glob");
  // An unclosed bracket passes the brace check; the refusal comes from the regular-expression
  // engine, hence the search for its "missing ]" wording.
  const auto unclosed = search::glob_to_regex("[ab");
  ASSERT_FALSE(unclosed);
  EXPECT_NE(unclosed.error().find("missing ]"), std::string::npos) << unclosed.error();
}

// Only exact names are skipped: a difference in case, an added character or a trailing slash means
// the folder is searched.
TEST(SkippedDirs, ExactNamesOnly) {
  for (const char* name : {".git", "build", ".venv", ".turbo", "coverage", ".morvaine", "dist", ".next", "target",
                           "node_modules", "__pycache__", ".vscode-test", ".vscode-memory-import"}) {
    EXPECT_TRUE(search::is_skipped_dir(name)) << name;
  }
  for (const char* name : {"Build", "node_modules2", ".gitx", "src", "", "dist/"}) {
    EXPECT_FALSE(search::is_skipped_dir(name)) << name;
  }
}

// ---------------------------------------------------------------------------------------
// Line matching and bounded reads

//! A matching line as grep shows it: its number, and the line trimmed of white space,
//! with its length in bytes and its first `kLongLineHead` bytes.
struct Reported {
  std::uint64_t number = 0;
  std::string head;
  std::uint64_t bytes = 0;
  friend bool operator==(const Reported&, const Reported&) = default;
  // Prints only the first 60 bytes of the head, which keeps failure messages short for long lines.
  friend std::ostream& operator<<(std::ostream& os, const Reported& r) {
    return os << r.number << ":" << r.bytes << ":" << r.head.substr(0, 60);
  }
};

// When the scanner has already trimmed and cut the line, it gives the trimmed length and the text
// is the head. Otherwise the line is trimmed here and cut to kLongLineHead bytes, so both paths
// give the same shape.
Reported reported(const search::FoundLine& line) {
  if (line.trimmed_bytes) return {line.number, std::string(line.text), *line.trimmed_bytes};
  const std::string_view trimmed = platform::trim(line.text);
  return {line.number, std::string(trimmed.substr(0, search::kLongLineHead)), trimmed.size()};
}

// The matching lines of `text` as reading it whole and testing each line gives them.
std::vector<Reported> reference_lines(std::string_view text, const std::function<bool(std::string_view)>& matches) {
  std::vector<Reported> out;
  auto lines = split(text);
  // A final LF leaves an empty last piece, which is not a line; text without a final LF keeps its
  // last line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // no line after a final line feed
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // A CR is dropped only where a LF follows it, so a lone CR at the end of an unterminated file
    // stays in the line.
    if (i + 1 < lines.size() || text.ends_with('\n')) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    // Lines are numbered from 1; with no trimmed length, reported trims and cuts the line itself.
    if (matches(line)) out.push_back(reported({i + 1, line, std::nullopt}));
  }
  return out;
}

std::optional<std::vector<Reported>> scan_text(const fs::path& file, search::LineMatcher& matcher,
                                               search::ScanLimits limits, std::size_t want = SIZE_MAX) {
  search::FileScanner scanner(limits);
  std::vector<Reported> out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const auto outcome = scanner.scan(fd, matcher, [&](const search::FoundLine& line) {
    out.push_back(reported(line));
    return out.size() < want;
  });
  ::close(fd);
  if (outcome == search::FileScanner::Outcome::Rejected) return std::nullopt;
  return out;
}

std::function<bool(std::string_view)> whole_line_matcher(const std::string& pattern, bool regex) {
  if (regex) {
    // RE2 cannot be copied, and std::function needs a copyable callable, so the lambda shares the
    // expression through a shared_ptr.
    auto re = std::make_shared<re2::RE2>(pattern);
    // PartialMatch finds the expression anywhere in the line, as grep does.
    return [re](std::string_view line) { return re2::RE2::PartialMatch(line, *re); };
  }
  return [pattern](std::string_view line) { return line.find(pattern) != std::string_view::npos; };
}

search::LineMatcher line_matcher(const std::string& pattern, bool regex) {
  // Every pattern in these tests compiles, so the result of regex() is dereferenced without a
  // check.
  return regex ? std::move(*search::LineMatcher::regex(pattern)) : search::LineMatcher::literal(pattern);
}

// Random texts of short and long lines, CR LF and LF endings, words that the patterns
// look for placed across every piece boundary: whatever the piece size, and whether a
// line is held whole or searched in pieces, the lines found are those of the whole text
// tested line by line.
TEST(LineSearch, PiecesGiveTheSameLinesAsWholeTexts) {
  morvaine::testing::TempDir dir;
  // A fixed seed, so a failing round can be reproduced.
  std::mt19937 random(7);
  const char* words[] = {"alpha", "Beta", "gamma_ray", "x", "  ", "\t", "end", "é", "foo", "BAR", "baz", ";", "\r"};
  struct Pattern {
    const char* text;
    bool regex;
  };
  // Literals; patterns with required literals (long, and single characters before a
  // line end), searched as whole texts (case-insensitive, empty), and tested line by line.
  const Pattern patterns[] = {{"gamma_ray", false}, {"a\r", false},      {"", false},       {"é", false},
                              {"foo|BAR|baz", true}, {"al.ha\\s+Beta", true}, {"[a-z]+_ray", true}, {"end$", true},
                              {"a\\s*$", true},     {"^\\s*x", true},      {"(?i)bar", true},  {"\\bx\\b", true},
                              {"", true},           {"^\\s*$", true}};
  for (int round = 0; round < 25; ++round) {
    std::string text;
    // Up to 59 lines, zero included.
    const int lines = static_cast<int>(random() % 60);
    for (int l = 0; l < lines; ++l) {
      // One line in eight gets 200 to 499 words: longer than the small max_line limits below, so
      // those lines are searched in pieces.
      const int count = random() % 8 == 0 ? 200 + static_cast<int>(random() % 300) : static_cast<int>(random() % 12);
      for (int w = 0; w < count; ++w) {
        text += words[random() % std::size(words)];
        if (random() % 3 == 0) text += ' ';
      }
      text += random() % 2 == 0 ? "\r\n" : "\n";
    }
    // Half the texts lose their last byte: the final line is then unterminated, and after a CR LF
    // a lone CR is left.
    if (random() % 2 == 0 && !text.empty()) text.pop_back();
    const fs::path path = dir.path() / "t.txt";
    write_text(path, text);
    for (const auto& p : patterns) {
      SCOPED_TRACE(std::string("round ") + std::to_string(round) + " pattern " + p.text);
      const auto expected = reference_lines(text, whole_line_matcher(p.text, p.regex));
      // Each pair is {chunk, max_line}: 37 is not a power of two, and the small max_line values
      // force long lines into pieces.
      const search::ScanLimits limits[] = {{16, 1 << 20}, {37, 1 << 20}, {256, 1 << 20}, {1 << 20, 1 << 20},
                                           {16, 64},      {37, 200},     {64, 1000}};
      for (const auto& limit : limits) {
        // A fresh matcher for each scan, since scan takes it by non-const reference.
        auto matcher = line_matcher(p.text, p.regex);
        const auto found = scan_text(path, matcher, limit);
        ASSERT_TRUE(found) << "chunk " << limit.chunk << " max_line " << limit.max_line;
        EXPECT_EQ(*found, expected) << "chunk " << limit.chunk << " max_line " << limit.max_line;
      }
    }
  }
}

TEST(LineSearch, InvalidUtf8AnywhereRejectsTheFileEvenAfterEnoughMatches) {
  morvaine::testing::TempDir dir;
  std::string text;
  // 100 matching lines come before the bad byte, so the three wanted are found long before it.
  for (int i = 0; i < 100; ++i) text += "hit " + std::to_string(i) + "\n";
  text += "bad \xff byte\n";
  write_text(dir.path() / "f.txt", text);
  for (const std::size_t chunk : {std::size_t{64}, std::size_t{1} << 20}) {
    auto matcher = search::LineMatcher::literal("hit");
    // Stopping after three lines does not excuse the rest of the file: the scan still meets the
    // bad byte and rejects the file, whatever the chunk size.
    EXPECT_FALSE(scan_text(dir.path() / "f.txt", matcher, {chunk, 1 << 20}, /*want=*/3)) << chunk;
  }
  // Without the bad byte the three wanted lines count.
  write_text(dir.path() / "g.txt", text.substr(0, text.find("bad")));
  auto matcher = search::LineMatcher::literal("hit");
  const auto found = scan_text(dir.path() / "g.txt", matcher, {64, 1 << 20}, 3);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 3u);
  EXPECT_EQ(found->back(), (Reported{3, "hit 2", 5}));
}

TEST(LineSearch, LongLinesGrowThePieceUpToTheLimitThenGoInPieces) {
  morvaine::testing::TempDir dir;
  write_text(dir.path() / "f.txt", "a\n" + std::string(1000, 'x') + "needle\nb\nneedle\n");
  for (const std::size_t max_line : {std::size_t{2048}, std::size_t{512}, std::size_t{64}}) {
    SCOPED_TRACE(max_line);
    auto matcher = search::LineMatcher::literal("needle");
    const auto found = scan_text(dir.path() / "f.txt", matcher, {64, max_line});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector<Reported>{{2, std::string(1000, 'x') + "needle", 1006}, {4, "needle", 6}}));
  }
}

// One line far longer than the pieces, searched with a pattern at every position around
// every piece boundary: found exactly where the whole line shows it, reported with the
// whole line's trimmed start and length, and the lines after it numbered on.
TEST(LineSearch, ALineLongerThanThePieceIsSearchedInOverlappingPieces) {
  morvaine::testing::TempDir dir;
  const fs::path path = dir.path() / "long.txt";
  struct Pattern {
    const char* text;
    bool regex;
    //! Its shortest match may reach from the line's start or to its end: beyond the
    //! half piece that a regular expression's match may span when the white space
    //! there is longer (the last body below).
    bool spans_white_space;
  };
  const Pattern patterns[] = {{"needle", false, false},       {"ne+dle", true, false}, {"\\bneedle\\b", true, false},
                              {"^\\s*needle", true, true}, {"needle\\s*$", true, true}, {"é", false, false}};
  // é takes two bytes, so some insert positions fall inside a character; floor_char_boundary moves
  // them back to its start.
  const std::string filler = "word \u00e9t\u00e9 ";  // two-byte characters land on every boundary
  for (std::size_t at = 0; at < 1000; at += 11) {
    std::string line;
    while (line.size() < 1000) line += filler;
    const std::string with = line.substr(0, platform::floor_char_boundary(line, at)) + "needle" +
                             line.substr(platform::floor_char_boundary(line, at));
    // Body 1 adds white space at both ends, U+3000 included, which must be trimmed from the
    // report; body 2 surrounds the needle with 700 spaces.
    const std::string bodies[] = {with, "   \t" + with + " \u3000 ",
                                  std::string(700, ' ') + "needle" + std::string(700, ' ')};
    // Body 2 does not depend on `at`, so it is tested only once, when at is 0.
    for (std::size_t b = 0; b < (at == 0 ? std::size(bodies) : 2); ++b) {  // the last has no position
      const std::string text = "first\n" + bodies[b] + "\r\nneedle after\n";
      write_text(path, text);
      for (const auto& p : patterns) {
        // Those patterns' shortest match on body 2 runs through 700 spaces, more than a piece can
        // span.
        if (b == 2 && p.spans_white_space) continue;
        SCOPED_TRACE(std::string(p.text) + " at " + std::to_string(at) + " body " + std::to_string(b));
        const auto expected = reference_lines(text, whole_line_matcher(p.text, p.regex));
        // The chunk stays at 16 while max_line varies; 101 is not a power of two.
        for (const search::ScanLimits limits : {search::ScanLimits{16, 64}, search::ScanLimits{16, 101}}) {
          auto matcher = line_matcher(p.text, p.regex);
          const auto found = scan_text(path, matcher, limits);
          ASSERT_TRUE(found);
          EXPECT_EQ(*found, expected) << "max_line " << limits.max_line;
        }
      }
    }
  }
  // A literal longer than half the piece still fits across a boundary.
  const std::string needle(150, 'n');
  // One unterminated line of 1000 + 150 + 1000 = 2150 bytes, which is the length reported.
  write_text(path, std::string(1000, 'x') + needle + std::string(1000, 'y'));
  auto matcher = search::LineMatcher::literal(needle);
  const auto found = scan_text(path, matcher, {16, 64});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().bytes, 2150u);
}

TEST(LineSearch, ALongLineWithInvalidUtf8RejectsTheFile) {
  morvaine::testing::TempDir dir;
  const std::string start = "needle " + std::string(500, 'x');
  // A sequence cut short before the line feed, a stray byte deep in the line, and one
  // cut short by the end of the file.
  for (const std::string& text : {start + "\xe2\x82\n", start + "\xff" + std::string(500, 'y') + "\n", start + "\xe2\x82"}) {
    write_text(dir.path() / "f.txt", text);
    auto matcher = search::LineMatcher::literal("needle");
    EXPECT_FALSE(scan_text(dir.path() / "f.txt", matcher, {16, 64}));
  }
  // The same start with a complete euro sign (three bytes) is accepted, even without a final LF.
  write_text(dir.path() / "f.txt", start + "\xe2\x82\xac");
  auto matcher = search::LineMatcher::literal("needle");
  EXPECT_TRUE(scan_text(dir.path() / "f.txt", matcher, {16, 64}));
}

TEST(LineSearch, ValidatesUtf8LikeTheStandard) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain ascii text that is longer than sixteen bytes", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 and then more ascii after it", true},
      {"\xc0\xaf", false},                // overlong
      {"\xe0\x80\xaf", false},            // overlong
      {"\xed\xa0\x80", false},            // surrogate
      {"\xf4\x90\x80\x80", false},        // above U+10FFFF
      {"abcdefghijklmnopq\xe2\x82", false},  // cut short at the end
      {"\x80", false},
      {std::string("nul \0 is fine", 13), true},
  };
  // NUL bytes count as valid; overlong forms, surrogates, code points above U+10FFFF, stray
  // continuation bytes and truncated sequences do not.
  for (const auto& c : cases) EXPECT_EQ(search::is_valid_utf8_fast(c.bytes), c.valid) << c.bytes;
}

// ---------------------------------------------------------------------------------------
// grep

class GrepTest : public SearchToolsTest {
 protected:
  GrepTest() {
    file("src/app.ts", "import x from 'y';\n\n    export function start() {\n}\n");
    // A CR LF file: the reported line and a "$" anchor must not see the CR.
    file("src/util/helpers.ts", "export function helper() {}\r\n");
    file("README.md", "export function in a readme\n");
    // "Build" differs from the skipped "build" only in case, so it is searched.
    file("Build/x.ts", "export function built\n");
    for (const char* skipped : {"node_modules/pkg/index.ts", "deep/er/.git/x.ts", "a/target/x.ts", ".morvaine/x.ts"}) {
      file(skipped, "export function hidden\n");
    }
    // 0xE9 on its own is not UTF-8, so this file is passed over.
    file("latin1.ts", "export function caf\xe9\n");
    // A UTF-16 text with a byte order mark; it is not UTF-8 either.
    file("utf16.ts", std::string("\xff\xfe" "e\0x\0p\0", 8));
    // Links to a file and to a folder; neither is followed, so app.ts is reported once.
    fs::create_symlink(root_ / "src/app.ts", root_ / "link.ts");
    fs::create_directory_symlink(root_ / "src", root_ / "linkdir");
  }
};

TEST_F(GrepTest, FindsLinesOfTextFilesOutsideSkippedFoldersAndLinks) {
  auto out = grep({{"pattern", "export function"}});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(as_set(out.text), (std::set<std::string>{"src/app.ts:3:export function start() {",
                                                     "src/util/helpers.ts:1:export function helper() {}",
                                                     "README.md:1:export function in a readme",
                                                     "Build/x.ts:1:export function built"}));
}

TEST_F(GrepTest, PathAndIncludeNarrowTheSearch) {
  struct Case {
    const char* name;
    Json args;
    std::set<std::string> lines;
  };
  // path narrows the walk, but the reported paths stay workspace-relative; include is matched
  // against the workspace path; "*.md" matches top-level files only; a null include means none;
  // "$" matches before CR LF.
  const Case cases[] = {
      {"path_keeps_workspace_relative_paths",
       {{"pattern", "export"}, {"path", "src"}},
       {"src/app.ts:3:export function start() {", "src/util/helpers.ts:1:export function helper() {}"}},
      {"include_against_workspace_path", {{"pattern", "export"}, {"path", "src"}, {"include", "src/util/*"}},
       {"src/util/helpers.ts:1:export function helper() {}"}},
      {"include_star_is_top_level_only", {{"pattern", "export"}, {"include", "*.md"}},
       {"README.md:1:export function in a readme"}},
      {"include_any_depth",
       {{"pattern", "export"}, {"include", "**/*.ts"}},
       {"src/app.ts:3:export function start() {", "src/util/helpers.ts:1:export function helper() {}",
        "Build/x.ts:1:export function built"}},
      {"null_include_is_none", {{"pattern", "helper"}, {"include", nullptr}},
       {"src/util/helpers.ts:1:export function helper() {}"}},
      {"regex_end_anchor_before_crlf", {{"pattern", "\\{\\}$"}, {"is_regexp", true}},
       {"src/util/helpers.ts:1:export function helper() {}"}},
      {"regex_alternation", {{"pattern", "start|built"}, {"is_regexp", true}},
       {"src/app.ts:3:export function start() {", "Build/x.ts:1:export function built"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = grep(c.args);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(as_set(out.text), c.lines);
  }
}

TEST_F(GrepTest, NoMatchesForAFileOrMissingPathAndPatternErrorsComeFirst) {
  // A file given as path yields no matches, just like a missing path.
  EXPECT_EQ(grep({{"pattern", "export"}, {"path", "src/app.ts"}}).text, "no matches");
  EXPECT_EQ(grep({{"pattern", "export"}, {"path", "missing"}}).text, "no matches");
  // The only top-level .ts files are a link and two files that are not UTF-8, so nothing matches.
  EXPECT_EQ(grep({{"pattern", "export"}, {"include", "*.ts"}}).text, "no matches");
  // An escaping path is a tool error, not an output.
  EXPECT_EQ(error(grep_, {{"pattern", "x"}, {"path", "../elsewhere"}}), "path escapes workspace root: ../elsewhere");

  // The path here also escapes, yet the pattern's error comes back first, as an ok-false output.
  auto bad_regex = grep({{"pattern", "(a"}, {"is_regexp", true}, {"path", "../elsewhere"}});
  EXPECT_FALSE(bad_regex.ok);
  EXPECT_EQ(bad_regex.text, "invalid regex: missing ): (a");
  // Lookahead and backreferences are not supported by RE2, so both are refused.
  for (const char* unsupported : {"(?=x)", "(a)\\1"}) {
    auto refused = grep({{"pattern", unsupported}, {"is_regexp", true}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.text.starts_with("invalid regex: ")) << refused.text;
  }
  // A bad include glob is an ok-false output.
  auto bad_glob = grep({{"pattern", "x"}, {"include", "{a,b"}});
  EXPECT_FALSE(bad_glob.ok);
  EXPECT_EQ(bad_glob.text, "invalid include glob: unbalanced { } in glob");
}

TEST_F(GrepTest, ArgumentErrors) {
  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  // Unlike include, path may not be null.
  const Case cases[] = {
      {"missing_pattern", Json::object(), "invalid arguments: missing field `pattern`"},
      {"wrong_type", {{"pattern", 5}}, "invalid arguments: invalid type: integer `5`, expected a string"},
      {"null_path", {{"pattern", "x"}, {"path", nullptr}}, "invalid arguments: invalid type: null, expected a string"},
      {"bool_as_string", {{"pattern", "x"}, {"is_regexp", "yes"}},
       "invalid arguments: invalid type: string \"yes\", expected a boolean"},
      {"empty_array", Json::array(), "invalid arguments: invalid length 0, expected struct GrepArgs with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(grep_, c.args), c.text);
  }
  // The positional form, in key order.
  EXPECT_EQ(grep(Json::array({"helper", "src", false, nullptr})).text,
            "src/util/helpers.ts:1:export function helper() {}");
}

TEST_F(SearchToolsTest, GrepTrimsAndCutsLongLinesOnCharacterBoundaries) {
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += "€";  // 600 bytes; byte 400 falls inside a character
  file("a.txt", "\u3000\t key = 1 \u00a0\n" + std::string(1000, 'k') + "\n" + euros + "k\n");
  auto out = grep({{"pattern", "k"}});
  const auto lines = split(out.text);
  ASSERT_EQ(lines.size(), 3u) << out.text;
  EXPECT_EQ(lines[0], "a.txt:1:key = 1");
  // A long line is cut to its first 400 bytes and followed by its total length.
  EXPECT_EQ(lines[1], "a.txt:2:" + std::string(400, 'k') +
                          "… [line truncated, 1000 bytes total — read the file for the rest]");
  // Byte 400 falls inside the 134th euro sign (bytes 399 to 401), so the cut moves back to 399
  // bytes, which is 133 whole signs.
  EXPECT_EQ(lines[2], "a.txt:3:" + euros.substr(0, 399) + "… [line truncated, 601 bytes total — read the file for the rest]");
}

TEST_F(SearchToolsTest, GrepStopsWhenTheTwoHundredthLineIsRecorded) {
  std::string two_hundred;
  for (int i = 1; i <= 200; ++i) two_hundred += "  line " + std::to_string(i) + "\n";
  file("a.txt", two_hundred);
  // An empty pattern matches every line, and each line is reported trimmed.
  auto out = grep({{"pattern", ""}});
  EXPECT_TRUE(out.ok);
  // The note appears as soon as the 200th line is recorded, even though no 201st line exists.
  const std::string note = "\n\n[stopped at 200 matches — narrow the pattern, set `include`, or pass a `path`]";
  ASSERT_TRUE(out.text.ends_with(note)) << out.text.substr(out.text.size() - 200);
  const auto lines = split(out.text.substr(0, out.text.size() - note.size()));
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "a.txt:1:line 1");
  EXPECT_EQ(lines.back(), "a.txt:200:line 200");

  file("a.txt", two_hundred.substr(0, two_hundred.rfind("  line 200")));
  out = grep({{"pattern", "line"}});
  EXPECT_EQ(split(out.text).size(), 199u);
  EXPECT_FALSE(out.text.ends_with(note));
}

// Files of a folder come before everything below it; subfolders are read last-listed first.
TEST_F(SearchToolsTest, GrepFollowsTheWalkOrder) {
  file("top.txt", "hit\n");
  file("one/a.txt", "hit\n");
  file("two/b.txt", "hit\n");
  file("one/deeper/c.txt", "hit\n");
  std::vector<std::string> listed;
  // Reads the root's own listing order to know which folder the walk meets last.
  DIR* dir = ::opendir(root_.c_str());
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..", which readdir also lists.
    if (e->d_type == DT_DIR && e->d_name[0] != '.') listed.emplace_back(e->d_name);
  }
  ::closedir(dir);
  ASSERT_EQ(listed.size(), 2u);
  const std::string last = listed[1];
  const std::string first = listed[0];
  std::vector<std::string> expected = {"top.txt:1:hit"};
  // Inside "one", its file comes before its subfolder's.
  const auto below = [](const std::string& folder) -> std::vector<std::string> {
    if (folder == "one") return {"one/a.txt:1:hit", "one/deeper/c.txt:1:hit"};
    return {"two/b.txt:1:hit"};
  };
  for (const auto& line : below(last)) expected.push_back(line);
  for (const auto& line : below(first)) expected.push_back(line);
  EXPECT_EQ(split(grep({{"pattern", "hit"}}).text), expected);
}

// A pipe or socket in the workspace is passed over, never opened for reading.
TEST_F(SearchToolsTest, GrepSearchesRegularFilesOnly) {
  file("a.txt", "hit\n");
  // No writer ever opens this pipe; opening it for reading would block.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(grep({{"pattern", "hit"}}).text, "a.txt:1:hit");
  // Even when matched by name with a pattern that matches anything, the pipe gives no match.
  EXPECT_EQ(grep({{"pattern", ""}, {"include", "pipe"}}).text, "no matches");
}

// Lines far longer than a line may be to be held whole (sparse files: mostly NUL bytes,
// which are text): matches at the line's start, in its middle, across the first piece
// boundary and at its end are reported as a whole read would report them, and the
// search holds a bounded part of the line, not the line.
//! A file of one line of `size` bytes: `head`, then NUL bytes with the markers at their
//! offsets, then "end marker" and a line feed. Its grep result line.
std::string giant_line(const fs::path& root, const std::string& name, std::uint64_t size,
                       const std::vector<std::pair<std::uint64_t, std::string>>& markers) {
  // "start of the line:" followed by " word" until at least 500 bytes; the result shows its first
  // 400.
  std::string head = "start of the line:";
  while (head.size() < 500) head += " word";
  std::ofstream out(root / name, std::ios::binary);
  const auto put = [&](std::uint64_t at, std::string_view text) {
    // Seeking past the end leaves a hole that reads back as NUL bytes.
    out.seekp(static_cast<std::streamoff>(at));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  put(0, head);
  for (const auto& [at, text] : markers) put(at, text);
  // "end marker\n" is 11 bytes, so the file is exactly `size` bytes, and its one line has size - 1
  // bytes without the LF.
  put(size - 11, "end marker\n");
  return name + ":1:" + head.substr(0, 400) + "… [line truncated, " + std::to_string(size - 1) +
         " bytes total — read the file for the rest]";
}

TEST_F(SearchToolsTest, GrepSearchesALineLongerThanThePieceAsAWholeRead) {
  // The pieces shrunk from 64 MiB to 1 MiB: the same reading, on a smaller file.
  constexpr std::uint64_t kPiece = 1 << 20;
  // Built with limits of 64 KiB pieces and a max_line of 1 MiB.
  auto grep = make_grep_tool(testing::workspace_of(root_), testing::blocking_pool(), {64 << 10, kPiece});
  const std::string expected =
      giant_line(root_, "long.txt", 3 * kPiece, {{kPiece + kPiece / 2, "middle marker"}, {kPiece - 4, "boundary"}});
  struct Case {
    const char* pattern;
    bool regex;
    bool found;
  };
  // "endmarker" never occurs, and "line:$" cannot match because the line goes on after the head.
  const Case cases[] = {{"^start of", true, true},   {"middle marker", false, true}, {"boundary", false, true},
                        {"end marker$", true, true}, {"endmarker", false, false},    {"line:$", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(output(grep, {{"pattern", c.pattern}, {"is_regexp", c.regex}}).text, c.found ? expected : "no matches");
  }
}

// In a suite of its own, so that its process's peak memory is its own.
class GrepGiantLineTest : public SearchToolsTest {};

TEST_F(GrepGiantLineTest, HoldsAPieceOfTheLineNotTheLine) {
  constexpr std::uint64_t kSize = std::uint64_t{1} << 29;
  // The file is larger than four times the default max_line, so it can only be searched in pieces.
  static_assert(kSize > 4 * search::ScanLimits{}.max_line);
  const std::string expected = giant_line(root_, "giant.txt", kSize, {{kSize / 2, "middle marker"}});
  // VmHWM is the process's peak resident memory in KiB; it can only rise, so the difference is
  // what this search added.
  const std::uint64_t peak_before = morvaine::testing::status_kib(::getpid(), "VmHWM");
  // A 512 MiB line with one marker at its middle.
  EXPECT_EQ(grep({{"pattern", "middle marker"}}).text, expected);
  // Held whole, the line alone would have taken half a gibibyte.
  EXPECT_LT(morvaine::testing::status_kib(::getpid(), "VmHWM") - peak_before, 256u * 1024) << "KiB";
}

// ---------------------------------------------------------------------------------------
// file_search

class FileSearchTest : public SearchToolsTest {
 protected:
  FileSearchTest() {
    // Includes files in skipped folders (node_modules, build), in a hidden folder, and a link.
    for (const char* rel : {"package.json", "sub/package.json", "node_modules/x/package.json", "src/a.ts",
                            "src/b/c.tsx", "src/d.js", "build/out.ts", ".hidden/e.ts"}) {
      file(rel, "");
    }
    fs::create_symlink(root_ / "src/a.ts", root_ / "src/link.ts");
  }
};

TEST_F(FileSearchTest, GlobsOverWorkspacePaths) {
  struct Case {
    const char* query;
    std::string text;
  };
  const Case cases[] = {
      {"**/*.{ts,tsx}", ".hidden/e.ts\nsrc/a.ts\nsrc/b/c.tsx"},
      {"*.ts", ".hidden/e.ts\nsrc/a.ts"},
      {"package.json", "package.json\nsub/package.json"},
      {"src/**", "src/a.ts\nsrc/b/c.tsx\nsrc/d.js"},
      {"src/*.ts", "src/a.ts"},
      {"src", "no files match `**/src`"},
      {"Foo.tsx", "no files match `**/Foo.tsx`"},
      {"*.TS", "no files match `**/*.TS`"},
      {"", "no files match `**/`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto out = find({{"query", c.query}});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, c.text);
  }
  auto bad = find({{"query", "{a,b"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "invalid glob: unbalanced { } in glob");
}

TEST_F(FileSearchTest, StopsAtTheCapInWalkOrderThenSorts) {
  // When the cap stops the walk, it is reported with the cap's number.
  const std::string note2 = "\n\n[stopped at 2 results — narrow the glob]";
  auto two = find({{"query", "**/*.{ts,tsx,js}"}, {"max_results", 2}});
  ASSERT_TRUE(two.text.ends_with(note2)) << two.text;
  EXPECT_EQ(split(two.text.substr(0, two.text.size() - note2.size())).size(), 2u);
  // Exactly as many as the cap still carries the note.
  EXPECT_EQ(find({{"query", "package.json"}, {"max_results", 2}}).text, "package.json\nsub/package.json" + note2);
  // Root files are met before anything in a folder; 0 counts as 1.
  EXPECT_EQ(find({{"query", "*.json"}, {"max_results", 0}}).text,
            "package.json\n\n[stopped at 1 results — narrow the glob]");
  // A null max_results means the default.
  EXPECT_EQ(find({{"query", "*.json"}, {"max_results", nullptr}}).text, "package.json\nsub/package.json");

  for (int i = 0; i < 1001; ++i) file("many/f" + std::to_string(i) + ".txt", "");
  // A cap above 1000 is held to 1000: 1000 paths, then a blank line and the note, which splits
  // into 1002 pieces.
  auto capped = find({{"query", "many/*"}, {"max_results", 5000}});
  EXPECT_TRUE(capped.text.ends_with("\n\n[stopped at 1000 results — narrow the glob]"));
  EXPECT_EQ(split(capped.text).size(), 1000u + 2u);
}

TEST_F(FileSearchTest, ArgumentErrors) {
  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  // Only two fields, query and max_results, so the positional form has 2 elements.
  const Case cases[] = {
      {"missing_query", {{"max_results", 3}}, "invalid arguments: missing field `query`"},
      {"negative", {{"query", "x"}, {"max_results", -1}},
       "invalid arguments: invalid value: integer `-1`, expected usize"},
      {"fraction", {{"query", "x"}, {"max_results", 1.5}},
       "invalid arguments: invalid type: floating point `1.5`, expected usize"},
      {"string", {{"query", "x"}, {"max_results", "3"}}, "invalid arguments: invalid type: string \"3\", expected usize"},
      {"empty_array", Json::array(), "invalid arguments: invalid length 0, expected struct FileSearchArgs with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(find_, c.args), c.text);
  }
}

// ---------------------------------------------------------------------------------------
// ripgrep and fd as oracles

//! Runs a command in `cwd` and returns its standard output.
std::string run_in(const fs::path& cwd, const std::vector<std::string>& argv) {
  // Everything the child needs is made before the fork: another thread may hold the
  // allocator's lock at that moment, and the child would wait for it for ever.
  std::vector<char*> args;
  // execvp needs a NUL-terminated array of char*; the strings stay owned by argv.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // 126 reports a failed chdir; 127 below, a failed exec.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[65536];
  // Reads until end of file, which comes only once every write end is closed; that is why the
  // parent closes its own copy first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Other exit codes are accepted: rg ends with 1 when nothing matched.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127) << argv[0] << " is not installed";
  return text;
}

bool has_program(const char* name) {
  // The shell's "command -v" succeeds only if the name resolves.
  const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

class OracleTest : public SearchToolsTest {
 protected:
  // A tree of text files with words the patterns look for, nested folders, skipped
  // folders at several depths, a folder whose name differs from a skipped one only in
  // case, hidden files, links, CR LF files, and files that are not UTF-8.
  OracleTest() {
    // A fixed seed, so the tree is the same on every run.
    std::mt19937 random(11);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "fn", "return", "TODO", "x1", "end", "{", "}", "//"};
    // Skipped names at several depths, "Build/" differing only in case, a hidden folder, and a
    // comma in a folder name.
    const char* folders[] = {"", "src/", "src/core/", "src/core/deep/", "lib/", ".config/", "Build/", "docs/a,b/",
                             "node_modules/p/", "src/target/", "lib/.git/", "x/dist/", "src/__pycache__/"};
    const char* names[] = {"main.rs", "util.ts", "view.tsx", "notes.md", ".env", "b.txt", "Makefile", "c.h"};
    for (const char* folder : folders) {
      for (const char* name : names) {
        // About a third of the name and folder pairs get no file.
        if (random() % 3 == 0) continue;
        std::string text;
        const bool crlf = random() % 4 == 0;
        const int lines = static_cast<int>(random() % 30);
        for (int l = 0; l < lines; ++l) {
          if (random() % 5 == 0) text += "  ";
          const int count = static_cast<int>(random() % 7);
          for (int w = 0; w < count; ++w) {
            text += words[random() % std::size(words)];
            text += ' ';
          }
          text += words[random() % std::size(words)];
          text += crlf ? "\r\n" : "\n";
        }
        file(std::string(folder) + name, text);
      }
    }
    file("src/latin1.txt", "alpha caf\xe9 end\n");
    not_utf8_.insert("src/latin1.txt");
    file("lib/late.txt", std::string(5000, 'a') + " alpha end\n\xc3\x28\n");
    not_utf8_.insert("lib/late.txt");
    fs::create_symlink(root_ / "src/main.rs", root_ / "src/link.rs");
    // Links to a file and to a folder; neither tool follows them.
    fs::create_directory_symlink(root_ / "src", root_ / "lib/srclink");
  }

  //! "path:line" of each line rg reports, without the files grep must pass over.
  std::set<std::string> rg_lines(const std::string& pattern, bool regex, const std::vector<std::string>& globs) {
    // No config or ignore files, hidden files included, one thread, line numbers on each line
    // without headings, no error messages, binary read as text, and "$" matching before CR LF.
    std::vector<std::string> argv = {"rg", "--no-config", "--no-ignore", "--hidden", "-j1", "-n", "--no-heading",
                                      "--no-messages", "-a", "--crlf"};
    // Later globs win in rg: the skipped folders come last so no include can let one in.
    for (const auto& g : globs) {
      argv.push_back("-g");
      argv.push_back(g);
    }
    for (std::string_view skipped : {".git", "build", ".venv", ".turbo", "coverage", ".morvaine", "dist", ".next",
                                     "target", "node_modules", "__pycache__", ".vscode-test", ".vscode-memory-import"}) {
      argv.push_back("-g");
      argv.push_back("!" + std::string(skipped) + "/");
    }
    // Literal searches use a fixed string.
    if (!regex) argv.push_back("-F");
    argv.push_back("-e");
    argv.push_back(pattern);
    std::set<std::string> out;
    // "path:line:text" is cut to "path:line"; pieces without two colons, such as the final empty
    // one, are skipped.
    for (const auto& line : split(run_in(root_, argv))) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      if (second == std::string::npos) continue;
      if (not_utf8_.count(line.substr(0, first)) != 0) continue;
      out.insert(line.substr(0, second));
    }
    return out;
  }

  std::set<std::string> grep_lines(Json args) {
    auto out = grep(std::move(args));
    EXPECT_TRUE(out.ok);
    std::set<std::string> lines;
    // The one-line "no matches" reply stands for an empty set.
    if (out.text == "no matches") return lines;
    for (const auto& line : split(out.text)) {
      const auto second = line.find(':', line.find(':') + 1);
      lines.insert(line.substr(0, second));
    }
    return lines;
  }

  std::set<std::string> fd_paths(const std::string& effective_glob) {
    // fd chooses case sensitivity from the whole pattern, which begins with the temporary
    // folder's random name: without "-s" a name without capitals makes `[mn]*` match
    // "Makefile" as well.
    std::vector<std::string> argv = {"fdfind", "--no-ignore", "--hidden", "-s", "-j1", "-t", "f", "-p", "-g",
                                     root_.string() + "/" + effective_glob};
    for (std::string_view skipped : {".git", "build", ".venv", ".turbo", "coverage", ".morvaine", "dist", ".next",
                                     "target", "node_modules", "__pycache__", ".vscode-test", ".vscode-memory-import"}) {
      argv.push_back("-E");
      argv.push_back(std::string(skipped) + "/");
    }
    std::set<std::string> out;
    for (auto line : split(run_in(root_, argv))) {
      // fd may prefix a path with "./".
      if (line.starts_with("./")) line.erase(0, 2);
      if (!line.empty()) out.insert(line);
    }
    return out;
  }

  std::set<std::string> not_utf8_;
};

TEST_F(OracleTest, GrepAgreesWithRipgrep) {
  ASSERT_TRUE(has_program("rg")) << "ripgrep is needed (scripts/install-deps.sh)";
  struct Case {
    const char* pattern;
    bool regex;
    std::optional<std::string> include;  // ours
    std::vector<std::string> rg_globs;    // the same files for rg
  };
  const Case cases[] = {
      {"alpha beta", false, std::nullopt, {}},
      {"TODO x1", false, std::nullopt, {}},
      {"alpha x1|TODO end|gamma \\}", true, std::nullopt, {}},
      {"^\\s*fn", true, std::nullopt, {}},
      {"end$", true, std::nullopt, {}},
      {"[0-9]\\s+\\}", true, std::nullopt, {}},
      {"gamma", false, "**/*.ts", {"*.ts"}},
      {"gamma", false, "*.md", {"/*.md"}},
      {"delta", false, "src/**/*.{rs,h}", {"src/**/*.{rs,h}"}},
      {"delta", false, "**/[mn]*", {"[mn]*"}},
      {"beta", false, "docs/a,b/*", {"docs/a,b/*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + (c.include ? " in " + *c.include : std::string()));
    Json args = {{"pattern", c.pattern}, {"is_regexp", c.regex}};
    if (c.include) args["include"] = *c.include;
    const auto expected = rg_lines(c.pattern, c.regex, c.rg_globs);
    // Under the stop at 200, so that every line counts.
    EXPECT_FALSE(expected.empty());
    EXPECT_LT(expected.size(), 200u);
    EXPECT_EQ(grep_lines(args), expected);
  }
}

TEST_F(OracleTest, FileSearchAgreesWithFd) {
  ASSERT_TRUE(has_program("fdfind")) << "fd-find is needed (scripts/install-deps.sh)";
  struct Case {
    const char* query;
    const char* effective;
  };
  const Case cases[] = {
      {"*.ts", "**/*.ts"},           {"**/*.{ts,tsx}", "**/*.{ts,tsx}"}, {"src/**", "src/**"},
      {"src/*/*", "src/*/*"},  {"[mn]*", "**/[mn]*"},              {"?akefile", "**/?akefile"},
      {".env", "**/.env"},           {"docs/a,b/*", "docs/a,b/*"},       {"**/deep/*", "**/deep/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto expected = fd_paths(c.effective);
    EXPECT_FALSE(expected.empty());
    // 1000 is more than this tree holds, so the cap never cuts the list.
    auto out = find({{"query", c.query}, {"max_results", 1000}});
    EXPECT_EQ(as_set(out.text), expected);
  }
}

}  // namespace
}  // namespace morvaine::tool_host
