/*
 * Checks unified_diff against two references. The first is table_diff, a full
 * longest-common-subsequence table whose walk fixes the tie order; it is checked on fixed cases
 * and on 600 seeded random pairs. The second is the system's `diff --minimal`, run on system
 * headers and edited copies of them. Against GNU diff only the counts of removed and added lines
 * are compared, since minimal listings of equal length may pair different lines.
 */
#include "morvaine/tool_host/diff.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using morvaine::tool_host::unified_diff;

namespace {

// A final LF adds no empty line, so "\n" gives {""} and "" gives {}. Only a CR right before an LF
// is dropped: "a\r\nb" gives {"a","b"}, but "a\r" keeps its CR, as the lone_cr_stays case expects.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    std::string line(text.substr(pos, nl - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// The listing as the whole (m+1) x (n+1) table defines it; the oracle for small inputs.
std::optional<std::string> table_diff(std::string_view path, std::string_view old_text,
                                      std::string_view new_text) {
  const auto a = split_lines(old_text);
  const auto b = split_lines(new_text);
  const std::size_t m = a.size();
  const std::size_t n = b.size();
  // t[i][j] is the length of the longest common subsequence of a[i..] and b[j..]. It is built
  // backwards from the zero row m and the zero column n.
  std::vector<std::vector<std::size_t>> t(m + 1, std::vector<std::size_t>(n + 1, 0));
  for (std::size_t i = m; i-- > 0;) {
    for (std::size_t j = n; j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  std::string body;
  std::size_t i = 0;
  std::size_t j = 0;
  // Equal lines are kept. Otherwise a line is added only when removing would lose strictly more
  // common lines, so on a tie the removal comes first. In removal_first_on_tie, after "a" matches,
  // t[2][1] and t[1][2] are both 0, so "-c" precedes "+b".
  while (i < m && j < n) {
    if (a[i] == b[j]) {
      ++i;
      ++j;
    } else if (t[i + 1][j] < t[i][j + 1]) {
      body += "+" + b[j++] + "\n";
    } else {
      body += "-" + a[i++] + "\n";
    }
  }
  while (i < m) body += "-" + a[i++] + "\n";
  while (j < n) body += "+" + b[j++] + "\n";
  // With no differing lines the result is nullopt. Since split_lines folds CR LF and ignores a
  // final newline, those changes alone count as no difference.
  if (body.empty()) return std::nullopt;
  // The listing has no hunk headers or context lines, only the two file headers and the - and +
  // lines.
  return "--- a/" + std::string(path) + "\n+++ b/" + std::string(path) + "\n" + body;
}

// final_newline decides only whether the last line gets an LF. An empty vector gives "" either
// way.
std::string join(const std::vector<std::string>& lines, bool final_newline) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || final_newline) out += "\n";
  }
  return out;
}

TEST(UnifiedDiff, ListingTable) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::optional<std::string> body;  // after the two header lines
  };
  const Case cases[] = {
      {"removal_first_on_tie", "a\nc\n", "a\nb\n", "-c\n+b\n"},
      {"new_file", "", "x\ny", "+x\n+y\n"},
      {"emptied_file", "x\r\ny\r\n", "", "-x\n-y\n"},
      {"crlf_to_lf_only", "a\r\nb\r\n", "a\nb\n", std::nullopt},
      {"final_newline_added", "a\nb", "a\nb\n", std::nullopt},
      {"identical", "a\n", "a\n", std::nullopt},
      {"lone_cr_stays", "a\r", "a", "-a\r\n+a\n"},
      {"single_newline_is_one_empty_line", "\n", "", "-\n"},
      {"suffix_tail_adds_greedily", "x\n", "x\ny\nx\n", "+y\n+x\n"},
      {"suffix_tail_removes_greedily", "x\ny\nx\n", "x\n", "-y\n-x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unified_diff("src/f.txt", c.old_text, c.new_text);
    EXPECT_EQ(got, table_diff("src/f.txt", c.old_text, c.new_text));
    if (c.body) {
      EXPECT_EQ(got, "--- a/src/f.txt\n+++ b/src/f.txt\n" + *c.body);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// Small alphabets make many equally good listings, so the tie order is exercised;
// lengths past 64 and past a few checkpoint blocks reach every part of the row code.
TEST(UnifiedDiff, AgreesWithTheFullTableOnRandomInputs) {
  // A fixed seed keeps the inputs the same from run to run; a failure prints its round and both
  // texts.
  std::mt19937 rng(12345);
  for (int round = 0; round < 600; ++round) {
    // Rounds 0 to 399 use at most 12 lines, and the last 200 rounds use up to 300.
    const std::size_t max_len = round < 400 ? 12 : 300;
    const int alphabet = 1 + static_cast<int>(rng() % 6);
    auto make = [&](std::size_t len) {
      std::vector<std::string> lines;
      for (std::size_t k = 0; k < len; ++k) lines.push_back(std::string(1, char('a' + rng() % alphabet)));
      return lines;
    };
    auto a = make(rng() % (max_len + 1));
    std::vector<std::string> b;
    if (rng() % 2 == 0) {
      b = make(rng() % (max_len + 1));
    } else {
      // A near-copy: a few edits in the middle keep long common ends.
      b = a;
      for (int e = static_cast<int>(rng() % 4); e > 0; --e) {
        // When b is empty the removal is skipped and the insert goes to position 0.
        const std::size_t at = b.empty() ? 0 : rng() % b.size();
        if (rng() % 2 == 0 && !b.empty()) {
          b.erase(b.begin() + static_cast<long>(at));
        } else {
          b.insert(b.begin() + static_cast<long>(at), std::string(1, char('a' + rng() % alphabet)));
        }
      }
    }
    // The final newline is chosen at random on each side, which has no effect on the listing.
    const std::string old_text = join(a, rng() % 2 == 0);
    const std::string new_text = join(b, rng() % 2 == 0);
    ASSERT_EQ(unified_diff("p", old_text, new_text), table_diff("p", old_text, new_text))
        << "round " << round << "\nold:\n" << old_text << "\nnew:\n" << new_text;
  }
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts of removed and added lines as GNU diff reports them for a minimal listing.
std::pair<std::size_t, std::size_t> gnu_diff_counts(const fs::path& a, const fs::path& b) {
  // --minimal asks for a minimal listing, so its counts must equal those of the common-subsequence
  // walk.
  const std::string cmd = "diff --minimal '" + a.string() + "' '" + b.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char buf[65536];
  std::size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, got);
  ::pclose(pipe);
  std::size_t removed = 0;
  std::size_t added = 0;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // In diff's normal format "< " marks a removed line and "> " an added one. The range lines and
    // "---" are not counted.
    if (line.rfind("< ", 0) == 0) ++removed;
    if (line.rfind("> ", 0) == 0) ++added;
  }
  return {removed, added};
}

std::pair<std::size_t, std::size_t> our_counts(const std::optional<std::string>& listing) {
  std::size_t removed = 0;
  std::size_t added = 0;
  if (!listing) return {0, 0};
  auto lines = split_lines(*listing);
  // Starts at index 2 so that the "--- a/" and "+++ b/" headers are not counted as a removal and
  // an addition.
  for (std::size_t k = 2; k < lines.size(); ++k) {
    if (lines[k].rfind('-', 0) == 0) ++removed;
    if (lines[k].rfind('+', 0) == 0) ++added;
  }
  return {removed, added};
}

// Real source files and edited versions of them, checked against `diff --minimal`.
TEST(UnifiedDiff, CountsMatchGnuDiffMinimalOnRealFiles) {
  if (std::system("diff --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "GNU diff not installed";
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"/usr/include/stdio.h", "/usr/include/wchar.h"},
      {"/usr/include/stdlib.h", "/usr/include/unistd.h"},
      {"/usr/include/linux/netfilter_ipv4.h", "/usr/include/linux/netfilter_ipv6.h"},
      {"/usr/include/string.h", "/usr/include/strings.h"},
      {"/usr/include/pthread.h", "/usr/include/signal.h"},
  };
  std::string templ = (fs::temp_directory_path() / "diffpairs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  std::mt19937 rng(7);
  std::size_t checked = 0;
  for (const auto& [left, right] : pairs) {
    if (!fs::exists(left) || !fs::exists(right)) continue;
    // The pair itself, and each file against an edited copy of itself.
    std::vector<std::pair<fs::path, fs::path>> runs = {{left, right}};
    for (const auto& source : {left, right}) {
      auto lines = split_lines(read_all(source));
      // Up to 40 random edits: each one deletes a line, duplicates some line at a random place, or
      // swaps two lines.
      for (int e = 0; e < 40 && !lines.empty(); ++e) {
        const std::size_t at = rng() % lines.size();
        switch (rng() % 3) {
          case 0: lines.erase(lines.begin() + static_cast<long>(at)); break;
          case 1: lines.insert(lines.begin() + static_cast<long>(at), lines[rng() % lines.size()]); break;
          default: std::swap(lines[at], lines[rng() % lines.size()]); break;
        }
      }
      const fs::path edited = dir / (fs::path(source).filename().string() + ".edited");
      std::ofstream(edited, std::ios::binary) << join(lines, true);
      runs.emplace_back(source, edited);
    }
    for (const auto& [a, b] : runs) {
      SCOPED_TRACE(a.string() + " vs " + b.string());
      const std::string old_text = read_all(a);
      const std::string new_text = read_all(b);
      // split_lines would fold CR LF while GNU diff compares raw lines, so a CR would make the
      // counts differ for reasons unrelated to the diff.
      ASSERT_EQ(old_text.find('\r'), std::string::npos);
      EXPECT_EQ(our_counts(unified_diff("f", old_text, new_text)), gnu_diff_counts(a, b));
      ++checked;
    }
  }
  fs::remove_all(dir);
  // The skip comes after the cleanup, so the temporary folder is removed on this path too.
  if (checked == 0) GTEST_SKIP() << "none of the system headers used as samples exist";
}

}  // namespace
