/*
 * Tests a checker that finds unbalanced brackets, unterminated strings and unterminated comments
 * in source text, with rules that depend on a syntax family chosen from the file's extension.
 * `syntax_family` maps a path to a family or to none, and `check_structure` returns no problem for
 * any path without a family. `structure_warning` builds on `check_structure` and compares the text
 * before and after a write. The last test runs the checker over headers, Python and JavaScript
 * files found on the machine and expects no problem in any of them.
 */
#include "morvaine/tool_host/structure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using morvaine::tool_host::check_structure;
using morvaine::tool_host::structure_warning;
using morvaine::tool_host::syntax_family;
using morvaine::tool_host::SyntaxFamily;

namespace {

TEST(SyntaxFamilyOf, ExtensionRules) {
  struct Case {
    const char* path;
    std::optional<SyntaxFamily> family;
  };
  // The table fixes the extension rules: no dot, a lone leading dot or a trailing dot gives no
  // family; a final `..` component hides the name before it; a trailing `/` or `/.` keeps the
  // extension before it; case is ignored; a name like `.x.go` still counts `.go`.
  const Case cases[] = {
      {"notes.txt", std::nullopt},        {"Makefile", std::nullopt},
      {".bashrc", std::nullopt},          {"x.", std::nullopt},
      {"dir/..", std::nullopt},           {"a.rs/..", std::nullopt},
      {"MAIN.RS", SyntaxFamily::RsFamily}, {"app.TSX", SyntaxFamily::ScriptFamily},
      {"src/a.b.c.py", SyntaxFamily::PyFamily}, {"x.pyi", SyntaxFamily::PyFamily},
      {"cfg.json", SyntaxFamily::CFamily}, {"lib.mjs/", SyntaxFamily::ScriptFamily},
      {"a.rs/.", SyntaxFamily::RsFamily},  {".x.go", SyntaxFamily::CFamily},
  };
  // SCOPED_TRACE tags each failure with its path, so one loop reports every failing case
  // separately instead of stopping at the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(syntax_family(c.path), c.family);
  }
}

// Sound texts and the broken variants that must be caught, with the exact problem text.
TEST(CheckStructure, ProblemTable) {
  // `problem` is the exact message expected, and nullopt means the text must be accepted.
  struct Case {
    const char* name;
    const char* path;
    std::string text;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      // Brackets (every family).
      {"c_open_paren", "a.c", "foo(", "`(` opened on line 1 is never closed"},
      {"c_lone_closer", "a.c", ")", "line 1: unexpected `)` — nothing is open here"},
      {"c_wrong_closer", "a.c", "(\n]", "line 2: `]` closes a `(` that was opened on line 1"},
      {"c_innermost_open_reported", "a.c", "{\n(\n[", "`[` opened on line 3 is never closed"},
      {"c_balanced", "a.c", "int f(int x) { return a[x]; }\n", std::nullopt},
      {"no_family_never_checked", "notes.txt", "(((", std::nullopt},
      {"upper_case_extension_checked", "MAIN.RS", "fn main() {", "`{` opened on line 1 is never closed"},
      {"c_comments_hide_brackets", "a.c", "/* ( */ // {\nx", std::nullopt},
      {"c_block_comment_open", "a.c", "x\n/* (\n", "unterminated block comment opened on line 2"},
      {"c_block_comments_do_not_nest", "a.c", "/* /* */ (", "`(` opened on line 1 is never closed"},
      {"c_string_hides_brackets", "a.c", "s = \"(\\\"\";", std::nullopt},
      {"c_string_over_line_end", "a.c", "s = \"abc\n", "unterminated string opened on line 1"},
      {"c_string_escaped_newline", "a.c", "s = \"a\\\nb\";\n(", "`(` opened on line 3 is never closed"},
      {"c_char_literal", "a.c", "c = '(';", std::nullopt},
      {"c_lines_counted_in_comments", "a.c", "/*\n\n*/ )", "line 3: unexpected `)` — nothing is open here"},
      // Python.
      {"py_string_over_line_end", "a.py", "\"abc\n", "unterminated string opened on line 1"},
      {"py_triple_holds_brackets", "a.py", "x = \"\"\"(\n\"\"\"\ny = 1\n", std::nullopt},
      {"py_triple_open", "a.py", "'''", "unterminated triple-quoted string opened on line 1"},
      {"py_triple_backslash_escapes_nothing", "a.py", "'''a\\'''", std::nullopt},
      {"py_hash_comment", "a.py", "# (\nx = 1", std::nullopt},
      {"py_no_block_comment", "a.py", "/* (", "`(` opened on line 1 is never closed"},
      {"py_lines_after_triple", "a.py", "'''\n\n'''\n)", "line 4: unexpected `)` — nothing is open here"},
      // Script family.
      {"ts_string_over_line_end_is_ordinary", "a.ts", "\"abc\n", std::nullopt},
      {"ts_unclosed_quote_at_end_is_ordinary", "a.ts", "x = 'abc(", "`(` opened on line 1 is never closed"},
      {"ts_template_interpolation", "a.ts", "const s = `a ${ y } b`;", std::nullopt},
      {"ts_template_wrong_closer", "a.ts", "const s = `a ${ y ) b`;",
       "line 1: `)` closes a `{` that was opened on line 1"},
      {"ts_ends_inside_template", "a.ts", "f(`abc ( [", std::nullopt},
      {"ts_template_nested", "a.ts", "`${ `${a}` }`", std::nullopt},
      {"ts_template_brackets_are_text", "a.ts", "`(`\n)", "line 2: unexpected `)` — nothing is open here"},
      {"js_divisions", "a.js", "x = a / b / c", std::nullopt},
      {"js_regex_after_return", "a.js", "return /[)]/g;", std::nullopt},
      {"js_regex_in_call", "a.js", "if (/(/.test(s)) {}", std::nullopt},
      {"js_regex_at_start", "a.js", "/(/", std::nullopt},
      {"js_regex_class_holds_slash", "a.js", "x = /[/(]/;", std::nullopt},
      {"js_regex_unclosed_is_division", "a.js", "x = /(\n)", std::nullopt},
      {"js_division_after_paren", "a.js", "x = (a) / (b) / 2", std::nullopt},
      {"js_identifier_ending_in_keyword", "a.js", "xreturn /(/", "`(` opened on line 1 is never closed"},
      {"jsx_closing_tag", "a.jsx", "x = <div>(</div>;", "`(` opened on line 1 is never closed"},
      {"js_typeof_regex", "a.js", "typeof /)/", std::nullopt},
      // A failed scan of a line does not decide for a later scan that starts in another
      // state: here the `/` inside the unclosed class starts a literal `//` of its own.
      {"js_slash_in_failed_class_starts_anew", "a.js", "x(/[\\/ /)\n", "line 1: `)` closes a `[` that was opened on line 1"},
      // Rust.
      {"rs_string_runs_over_lines", "a.rs", "\"abc\n", "unterminated string opened on line 1"},
      {"rs_multiline_string", "a.rs", "let s = \"a\n(\n\";\n}", "line 4: unexpected `}` — nothing is open here"},
      {"rs_nested_block_comment", "a.rs", "/* a /* b */ c */ x", std::nullopt},
      {"rs_nested_comment_hides_bracket", "a.rs", "/* /* */ (", "unterminated block comment opened on line 1"},
      {"rs_nested_block_comment_open", "a.rs", "/* a /* b */ c", "unterminated block comment opened on line 1"},
      {"rs_raw_string", "a.rs", "let s = r#\"say \"(\" now\"#;", std::nullopt},
      {"rs_raw_string_open", "a.rs", "\nlet s = r#\"abc\"", "unterminated raw string opened on line 2"},
      {"rs_byte_raw_string", "a.rs", "br\"(\"", std::nullopt},
      {"rs_identifiers_not_raw", "a.rs", "let bar = r2; let r = 1;", std::nullopt},
      {"rs_char_literal", "a.rs", "let c = 'a';", std::nullopt},
      {"rs_char_bracket", "a.rs", "let c = '(';", std::nullopt},
      {"rs_escaped_quote_char", "a.rs", "let c = '\\'';", std::nullopt},
      {"rs_lifetime", "a.rs", "fn f<'a>(x: &'a str) {}", std::nullopt},
      {"rs_label", "a.rs", "'outer: loop {}", std::nullopt},
      {"rs_byte_char_bracket", "a.rs", "let b = b'(';", std::nullopt},
      {"rs_quote_at_end", "a.rs", "x '", "unterminated character literal on line 1"},
      {"rs_char_never_closed", "a.rs", "\nlet c = '(", "unterminated character literal on line 2"},
  };
  // Each case runs in its own trace, so a single wrong answer names the case and the loop goes on
  // to the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_structure(c.path, c.text), c.problem);
  }
}

// Long lines of quotes and slashes that never close, as a generated or minified file
// holds them: each one scans to the end of the line and fails, and the problem behind
// them is still found.
TEST(CheckStructure, UnclosedQuotesAndSlashesOnOneLongLine) {
  // `head` is taken by value and grows by whole `unit`s until it holds at least 200,000 bytes. For
  // example, "('" followed by "\\'" repeated gives one line with a single `(` and a long run of
  // quotes.
  auto repeat = [](std::string head, std::string_view unit) {
    while (head.size() < 200000) head += unit;
    return head;
  };
  // Every quote is escaped for the scan that started at the one before it.
  const std::string quotes = repeat("('", "\\'");
  // No quote on the line ever closes, so the `(` at the start is still open when the text ends.
  EXPECT_EQ(check_structure("big.js", quotes), "`(` opened on line 1 is never closed");
  EXPECT_EQ(check_structure("big.js", quotes + "\n)"), std::nullopt);
  // Every `/` opens a character class that never closes.
  const std::string slashes = repeat("", "=/[");
  EXPECT_EQ(check_structure("big.js", slashes), "`[` opened on line 1 is never closed");
  // The Python family has no regex literals, so each `[` is an ordinary bracket and gives the same
  // message.
  EXPECT_EQ(check_structure("big.py", slashes), "`[` opened on line 1 is never closed");
}

// A warning is returned only when the old text has no problem and the new one does. An old text
// that was already broken gives nothing, whether it stays the same or breaks in a new way. A sound
// rewrite gives nothing, and so does a path without a family.
TEST(StructureWarning, OnlyWhenTheWriteBrokeASoundFile) {
  const std::string warning =
      " — WARNING: this write appears to have broken the file's structure: `(` opened on line 1 is never "
      "closed. Re-read the file and fix it before moving on.";
  EXPECT_EQ(structure_warning("a.c", "f(x)", "f(x"), warning);
  EXPECT_EQ(structure_warning("a.c", "", "f(x"), warning);
  EXPECT_EQ(structure_warning("a.c", "f(x", "f(x"), std::nullopt);
  EXPECT_EQ(structure_warning("a.c", "f(x", "g("), std::nullopt);
  EXPECT_EQ(structure_warning("a.c", "f(x)", "g(x)"), std::nullopt);
  EXPECT_EQ(structure_warning("a.txt", "f(x)", "f(x"), std::nullopt);
}

// Walks `dir` recursively, skips folders it may not enter and stops at the first iteration error.
// It keeps regular files whose extension, including the dot, matches exactly and with the same
// case. The list is sorted before it is cut to `limit`, so the same files are picked on each run.
// A missing directory gives an empty list.
std::vector<fs::path> sample(const fs::path& dir, std::initializer_list<const char*> extensions,
                             std::size_t limit) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The same error code is shared by `increment` and `is_regular_file`. A failed step ends the
    // walk, while a file whose type cannot be read is only skipped.
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    const std::string ext = it->path().extension().string();
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  if (files.size() > limit) files.resize(limit);
  return files;
}

// Real, well-formed sources of this machine: none may be reported as broken.
TEST(CheckStructure, RealSourcesRaiseNoProblem) {
  std::vector<fs::path> files;
  // The limit is set high so that the whole tree is gathered before the filter below keeps only
  // the top-level headers.
  for (auto& f : sample("/usr/include", {".h"}, 100000)) {
    if (f.parent_path() == "/usr/include") files.push_back(f);  // the C library's own headers
  }
  for (auto& f : sample("/usr/lib/python3.11", {".py"}, 400)) files.push_back(f);
  for (auto& f : sample("/usr/lib/node_modules/npm", {".js", ".mjs", ".cjs"}, 300)) files.push_back(f);
  // With no source directories on the machine there is nothing to compare, so the test is skipped
  // rather than passed with no cases.
  if (files.empty()) GTEST_SKIP() << "no system sources to sample";
  for (const auto& f : files) {
    // Binary mode hands the checker the file's bytes unchanged, including any `\r\n` line ends.
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Streaming `f` puts the path of the rejected file in the failure message.
    EXPECT_EQ(check_structure(f.string(), ss.str()), std::nullopt) << f;
  }
}

}  // namespace
