// read_file, write_file, edit_file and list_dir on a real file tree, called through the
// registry's dispatch with real hook scripts.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "support/file_tools.hpp"
#include "morvaine/tool_host/host.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class FileToolsTest : public ::testing::Test {
 protected:
  // The workspace root "ws" and its sibling "outside" share one temp folder, so ".." from the root
  // reaches real files outside it.
  FileToolsTest() : root_(dir_.path() / "ws"), outside_(dir_.path() / "outside") {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  //! Installs hooks for the next calls: event -> hooks.
  void set_hooks(HookTable table) {
    // policy_ points to a const policy, so a new one is built and swapped in rather than edited.
    auto policy = std::make_shared<SessionPolicy>();
    policy->hooks.root = root_;
    policy->hooks.hooks = std::move(table);
    policy_ = std::move(policy);
  }

  ToolResult call(const std::string& tool, Json args) {
    // A new registry per call from the current policy_, so hooks set between calls apply to the
    // next call.
    ToolRegistry host = ToolRegistry::create({root_}, policy_, testing::blocking_pool());
    return morvaine::testing::run_sync(io_, host.execute(tool, std::move(args)));
  }

  //! A successful output (fails the test otherwise).
  ToolOutput output(const std::string& tool, Json args) {
    ToolResult r = call(tool, std::move(args));
    if (!r) {
      ADD_FAILURE() << "tool error: " << r.error().to_string();
      return ToolOutput::of("", false);
    }
    return std::move(*r);
  }

  // Returns the ToolError text; a successful output fails the test and yields an empty string.
  std::string error(const std::string& tool, Json args) {
    ToolResult r = call(tool, std::move(args));
    if (r) {
      ADD_FAILURE() << "expected a tool error, got output: " << r->text;
      return {};
    }
    return r.error().to_string();
  }

  //! Entries of a folder whose names look like our temporary files.
  static std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // rfind at position 0 tests for the ".morvaine-" prefix. Tests use this after writes to
      // check that no temporary file was left behind.
      if (entry.path().filename().string().rfind(".morvaine-", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }

  boost::asio::io_context io_;
  morvaine::testing::TempDir dir_;
  fs::path root_;
  fs::path outside_;
  // No hooks until set_hooks installs some.
  std::shared_ptr<const SessionPolicy> policy_ = std::make_shared<SessionPolicy>();
};

// ---------------------------------------------------------------------------------------
// Registration

TEST_F(FileToolsTest, RegisteredWithTheirCatalogueTexts) {
  ToolRegistry host = ToolRegistry::create({root_}, policy_, testing::blocking_pool());
  std::map<std::string, std::string> listed;
  for (auto& [name, description] : host.list_tools()) listed[name] = description;
  EXPECT_EQ(listed["read_file"],
            "Read a UTF-8 file. args: {path, view_range?}. `view_range` is an inclusive 1-based [start, end] line "
            "window (use -1 as `end` for end-of-file) — prefer it on large files instead of reading the whole "
            "thing. Whole-file reads are truncated past 64KB.");
  EXPECT_EQ(listed["write_file"], "Create or overwrite a file. args: {path, content}");
  EXPECT_EQ(listed["edit_file"],
            "Replace exact text in a file. args: {path, find, replace} for one edit, or {path, edits:[{find, "
            "replace}, ...]} to apply several edits to the same file in one call (applied in order). Each `find` "
            "must match exactly, including whitespace; only the first occurrence is replaced, so include enough "
            "surrounding context to make it unique. If any `find` is missing NOTHING is written.");
  EXPECT_EQ(listed["list_dir"], "List entries of a directory. args: {path}");
  for (const char* name : {"read_file", "write_file", "edit_file", "list_dir"}) {
    // None of the file tools supplies a title.
    EXPECT_FALSE(host.tools.at(name)->title().has_value()) << name;
  }
}

// ---------------------------------------------------------------------------------------
// read_file

TEST_F(FileToolsTest, ReadCrLfFileByteExactAndAsWindow) {
  // A whole-file read returns the bytes as they are, CR included. A windowed read drops the CR and
  // appends a "[lines a-b of n]" trailer after a blank line.
  write_text(root_ / "crlf.txt", "a\r\nb\n");
  auto whole = output("read_file", {{"path", "crlf.txt"}});
  EXPECT_TRUE(whole.ok);
  EXPECT_EQ(whole.text, "a\r\nb\n");
  EXPECT_FALSE(whole.diff.has_value());
  EXPECT_TRUE(whole.images.empty());

  // -1 as the end of view_range means the last line.
  auto window = output("read_file", {{"path", "crlf.txt"}, {"view_range", {1, -1}}});
  EXPECT_EQ(window.text, "a\nb\n\n[lines 1-2 of 2]");
  EXPECT_TRUE(window.ok);
}

TEST_F(FileToolsTest, ReadWindowsAreClamped) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  write_text(root_ / "ten.txt", ten);
  write_text(root_ / "empty.txt", "");
  struct Case {
    const char* name;
    const char* file;
    Json range;
    std::string text;
    bool ok;
  };
  // A start below 1 reads as 1, and an end past the total reads as the total. A start after the
  // end gives an empty but ok body whose trailer shows the numbers as given. A start past the last
  // line is a not-ok output, and an empty file has 0 lines, so any window on it fails.
  const Case cases[] = {
      {"start_zero_is_one", "ten.txt", {0, 3}, "l1\nl2\nl3\n\n[lines 1-3 of 10]", true},
      {"negative_start_is_one", "ten.txt", {-7, 1}, "l1\n\n[lines 1-1 of 10]", true},
      {"end_past_total", "ten.txt", {3, 99}, "l3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\n\n[lines 3-10 of 10]", true},
      {"start_after_end_is_empty", "ten.txt", {5, 3}, "\n\n[lines 5-3 of 10]", true},
      {"start_past_end", "ten.txt", {11, -1}, "ten.txt: line 11 is past the end of the file (10 lines)", false},
      {"empty_file_window", "empty.txt", {1, 5}, "empty.txt: line 1 is past the end of the file (0 lines)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = output("read_file", {{"path", c.file}, {"view_range", c.range}});
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.ok, c.ok);
  }
  // A null view_range counts as absent, so the empty file is read whole and ok.
  auto empty = output("read_file", {{"path", "empty.txt"}, {"view_range", nullptr}});
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.ok);
}

TEST_F(FileToolsTest, ReadStopsAt64KiBOnACharacterBoundary) {
  // Exactly 65536 bytes: whole.
  std::string exact;
  // 1024 lines of 63 x's and a newline are 64 bytes each, 65536 bytes in all.
  for (int i = 0; i < 1024; ++i) exact += std::string(63, 'x') + "\n";
  write_text(root_ / "exact.txt", exact);
  EXPECT_EQ(output("read_file", {{"path", "exact.txt"}}).text, exact);

  // One byte more: the first 1024 lines, then the suggestion that ends at the last line.
  write_text(root_ / "over.txt", exact + "z");
  EXPECT_EQ(output("read_file", {{"path", "over.txt"}}).text,
            exact + "\n\n[truncated: showing lines 1-1024 of 1025. Call read_file again with a view_range, e.g. "
                    "{\"path\":\"over.txt\",\"view_range\":[1025,1025]}]");

  // 655 lines of 99 bytes, then a line whose three-byte characters straddle byte 65536.
  std::string body;
  // 655 lines of 99 bytes each make 64845 bytes.
  for (int i = 0; i < 655; ++i) body += std::string(98, 'a') + "\n";  // 64845 bytes
  std::string wide;
  // Each euro sign is three bytes in UTF-8, so the wide line is 1200 bytes and crosses byte 65536.
  for (int i = 0; i < 400; ++i) wide += "€";  // 65536 - 64845 = 691 is not a multiple of 3
  body += wide + "\n";
  for (int i = 0; i < 1000; ++i) body += "tail\n";
  write_text(root_ / "big.txt", body);

  auto out = output("read_file", {{"path", "big.txt"}});
  EXPECT_TRUE(out.ok);
  const std::size_t head_len = 64845 + 690;  // 230 whole characters of the wide line
  ASSERT_GT(out.text.size(), head_len);
  EXPECT_TRUE(out.text.compare(0, head_len, body, 0, head_len) == 0);
  EXPECT_EQ(out.text.substr(head_len),
            "\n\n[truncated: showing lines 1-656 of 1656. Call read_file again with a view_range, e.g. "
            "{\"path\":\"big.txt\",\"view_range\":[657,1056]}]");
}

TEST_F(FileToolsTest, ReadCutsOverLongLinesByCharacters) {
  // The cap counts characters, not bytes. The 2001-character line and the 3000 two-byte characters
  // are cut, while 2000 three-byte characters (6000 bytes) pass whole.
  const std::string line2001(2001, 'q');
  std::string wide3000;
  for (int i = 0; i < 3000; ++i) wide3000 += "é";  // 2 bytes each: 6000 bytes, 3000 characters
  std::string wide2000;
  for (int i = 0; i < 2000; ++i) wide2000 += "€";
  write_text(root_ / "long.txt", "short\r\n" + line2001 + "\r\n" + wide3000 + "\n" + wide2000 + "\n");

  auto out = output("read_file", {{"path", "long.txt"}});
  std::string first2000;
  for (int i = 0; i < 2000; ++i) first2000 += "é";
  // Once a line is cut the read is rebuilt line by line. CRLF becomes LF, each cut line gets a
  // marker with its full length in characters, and a closing count of cut lines is added.
  EXPECT_EQ(out.text, "short\n" + std::string(2000, 'q') + "…[line cut at 2000 of 2001 characters]\n" + first2000 +
                          "…[line cut at 2000 of 3000 characters]\n" + wide2000 +
                          "\n[2 over-long line(s) were cut at 2000 characters]");

  write_text(root_ / "fits.txt", std::string(2000, 'q') + "\r\n");
  // A line of exactly 2000 characters is not cut, so the file comes back byte-exact, CRLF
  // included.
  EXPECT_EQ(output("read_file", {{"path", "fits.txt"}}).text, std::string(2000, 'q') + "\r\n");

  // In a window only the cut lines inside it are counted: one here.
  auto window = output("read_file", {{"path", "long.txt"}, {"view_range", {2, 2}}});
  EXPECT_EQ(window.text, std::string(2000, 'q') +
                             "…[line cut at 2000 of 2001 characters]\n\n[lines 2-2 of 4]\n[1 over-long line(s) were "
                             "cut at 2000 characters]");
}

TEST_F(FileToolsTest, ReadFailuresAreOutputsOrErrors) {
  write_text(root_ / "bad.bin", std::string("ok\xff\xfe", 4));
  fs::create_directories(root_ / "src");
  write_text(outside_ / "secret.txt", "secret");
  fs::create_directory_symlink(outside_, root_ / "out");

  struct OutputCase {
    const char* path;
    std::string text;
  };
  // Problems with the file itself come back as not-ok outputs: "read <path>:" followed by the OS
  // error text.
  const OutputCase outputs[] = {
      {"bad.bin", "read bad.bin: stream did not contain valid UTF-8"},
      {"nope.txt", "read nope.txt: No such file or directory"},
      {"src", "read src: Is a directory"},
  };
  for (const auto& c : outputs) {
    SCOPED_TRACE(c.path);
    auto out = output("read_file", {{"path", c.path}});
    EXPECT_EQ(out.text, c.text);
    EXPECT_FALSE(out.ok);
  }

  struct ErrorCase {
    const char* name;
    Json args;
    std::string text;
  };
  // Path escapes and malformed arguments are ToolErrors instead. The argument record may be an
  // object or an array in field order (path, view_range), hence the empty array's complaint of
  // length 0 against 2 elements.
  const ErrorCase errors[] = {
      {"escape", {{"path", "../outside/secret.txt"}}, "path escapes workspace root: ../outside/secret.txt"},
      {"link_out", {{"path", "out/secret.txt"}}, "path escapes workspace root: out/secret.txt"},
      {"no_path", Json::object(), "invalid arguments: missing field `path`"},
      {"empty_array", Json::array(), "invalid arguments: invalid length 0, expected struct PathArgs with 2 elements"},
      {"not_a_record", "x", "invalid arguments: invalid type: string \"x\", expected struct PathArgs"},
      {"path_null", {{"path", nullptr}}, "invalid arguments: invalid type: null, expected a string"},
      {"range_short", {{"path", "a"}, {"view_range", {1}}},
       "invalid arguments: invalid length 1, expected an array of length 2"},
      {"range_long", {{"path", "a"}, {"view_range", {1, 2, 3}}},
       "invalid arguments: invalid length 3, expected fewer elements in array"},
      {"range_fraction", {{"path", "a"}, {"view_range", {1.5, 2}}},
       "invalid arguments: invalid type: floating point `1.5`, expected i64"},
      {"range_not_array", {{"path", "a"}, {"view_range", "1-2"}},
       "invalid arguments: invalid type: string \"1-2\", expected an array of length 2"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("read_file", c.args), c.text);
  }

  // The record by position.
  write_text(root_ / "p.txt", "1\n2\n");
  // The positional form: path first, then the range.
  EXPECT_EQ(output("read_file", Json::array({"p.txt", {2, 2}})).text, "2\n\n[lines 2-2 of 2]");
}

TEST_F(FileToolsTest, ReadRunsBeforeReadFileHooksFirst) {
  write_text(root_ / "notes.txt", "hello");
  write_text(root_ / "secret.env", "KEY=1");
  const fs::path log = dir_.path() / "hook-input.json";
  // Two beforeReadFile hooks: the first copies its stdin to the log, and the second, matched to
  // ".env", blocks with exit 2 and a reason on stderr.
  set_hooks({{"beforeReadFile",
              {HookDef{.command = "cat > '" + log.string() + "'"},
               HookDef{.command = "echo 'env files are private' >&2; exit 2", .matcher = ".env"}}}});

  auto allowed = output("read_file", {{"path", "notes.txt"}});
  EXPECT_EQ(allowed.text, "hello");
  // The hook input holds the path as the caller gave it.
  EXPECT_EQ(read_text(log), R"({"file_path":"notes.txt","hook_event_name":"beforeReadFile"})");

  // The matcher picks secret.env but not notes.txt; the blocking hook's stderr becomes the output
  // text.
  auto denied = output("read_file", {{"path", "secret.env"}});
  EXPECT_EQ(denied.text, "env files are private");
  EXPECT_FALSE(denied.ok);

  // Denied before the path is looked at: no escape error for a refused read.
  auto denied_outside = output("read_file", {{"path", "../x.env"}});
  EXPECT_EQ(denied_outside.text, "env files are private");

  // A block with nothing on stderr gives the fallback text.
  set_hooks({{"beforeReadFile", {HookDef{.command = "exit 2"}}}});
  EXPECT_EQ(output("read_file", {{"path", "notes.txt"}}).text, "blocked by hook");
}

// ---------------------------------------------------------------------------------------
// write_file

TEST_F(FileToolsTest, WriteCreatesFoldersReportsDiffAndWarning) {
  const fs::path log = dir_.path() / "after.json";
  set_hooks({{"afterFileEdit", {HookDef{.command = "cat > '" + log.string() + "'"}}}});

  // The path goes through "..". The file lands at pkg/sub/new.py with missing folders created, and
  // the text, diff headers and hook input all keep the path exactly as given.
  auto out = output("write_file", {{"path", "./pkg/../pkg/sub/new.py"}, {"content", "def f(:\n    pass\n"}});
  EXPECT_TRUE(out.ok);
  // The content is 17 bytes. Its "(" is never closed, so a structure warning is appended, yet the
  // write stands and ok stays true.
  EXPECT_EQ(out.text,
            "wrote ./pkg/../pkg/sub/new.py (17 bytes) — WARNING: this write appears to have broken the file's "
            "structure: `(` opened on line 1 is never closed. Re-read the file and fix it before moving on.");
  ASSERT_TRUE(out.diff.has_value());
  EXPECT_EQ(out.diff->path, "./pkg/../pkg/sub/new.py");
  EXPECT_EQ(out.diff->unified,
            "--- a/./pkg/../pkg/sub/new.py\n+++ b/./pkg/../pkg/sub/new.py\n+def f(:\n+    pass\n");
  EXPECT_EQ(read_text(root_ / "pkg/sub/new.py"), "def f(:\n    pass\n");
  EXPECT_EQ(read_text(log), R"({"file_path":"./pkg/../pkg/sub/new.py","hook_event_name":"afterFileEdit"})");
  // No temporary file is left next to the written file.
  EXPECT_TRUE(temp_files(root_ / "pkg/sub").empty());
}

TEST_F(FileToolsTest, WriteOutcomesTable) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: the file does not exist
    Json args;
    std::string text;
    std::optional<std::string> diff;
  };
  // Overwriting with empty content gives only deletions, and identical content is written but has
  // no diff. Sizes count bytes, so "é" is 2, and unknown keys are ignored. A newly wrong closer is
  // warned about, but a file that was already unbalanced gets no warning. Old content that isn't
  // UTF-8 is treated as no old file, so the diff shows only additions.
  const Case cases[] = {
      {"empty_over_existing", "a\nb\n", {{"path", "f.txt"}, {"content", ""}}, "wrote f.txt (0 bytes)",
       "--- a/f.txt\n+++ b/f.txt\n-a\n-b\n"},
      {"identical_content", "same\n", {{"path", "f.txt"}, {"content", "same\n"}}, "wrote f.txt (5 bytes)",
       std::nullopt},
      {"bytes_not_characters", std::nullopt, {{"path", "f.txt"}, {"content", "é"}}, "wrote f.txt (2 bytes)",
       "--- a/f.txt\n+++ b/f.txt\n+é\n"},
      {"extra_key_ignored", std::nullopt, {{"path", "f.txt"}, {"content", "x"}, {"mode", 420}},
       "wrote f.txt (1 bytes)", "--- a/f.txt\n+++ b/f.txt\n+x\n"},
      {"by_position", std::nullopt, Json::array({"f.txt", "x"}), "wrote f.txt (1 bytes)",
       "--- a/f.txt\n+++ b/f.txt\n+x\n"},
      {"ts_wrong_closer", "f(a);\n", {{"path", "f.ts"}, {"content", "f(a];\n"}},
       "wrote f.ts (6 bytes) — WARNING: this write appears to have broken the file's structure: line 1: `]` closes "
       "a `(` that was opened on line 1. Re-read the file and fix it before moving on.",
       "--- a/f.ts\n+++ b/f.ts\n-f(a);\n+f(a];\n"},
      {"already_broken_stays_quiet", "f(a;\n", {{"path", "f.ts"}, {"content", "g[b;\n"}}, "wrote f.ts (5 bytes)",
       "--- a/f.ts\n+++ b/f.ts\n-f(a;\n+g[b;\n"},
      {"non_utf8_old_counts_as_new", std::string("\xff\n", 2), {{"path", "f.txt"}, {"content", "x\n"}},
       "wrote f.txt (2 bytes)", "--- a/f.txt\n+++ b/f.txt\n+x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file name and content come from whichever argument form the case uses.
    const std::string file = c.args.is_array() ? c.args[0].get<std::string>() : c.args["path"].get<std::string>();
    // Each case starts without the file and lays down its before content, if any.
    fs::remove(root_ / file);
    if (c.before) write_text(root_ / file, *c.before);
    auto out = output("write_file", c.args);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.diff ? std::optional<std::string>(out.diff->unified) : std::nullopt, c.diff);
    const std::string content = c.args.is_array() ? c.args[1].get<std::string>() : c.args["content"].get<std::string>();
    EXPECT_EQ(read_text(root_ / file), content);
  }
}

// Above the limits a write or an edit is reported without a line listing: the note with
// both sizes, no structure check of a version too large to hold, and an edit that
// changes nothing is still told apart, from what is on disk.
TEST_F(FileToolsTest, LargeChangesAreReportedWithoutALineDiff) {
  // Line diffs are allowed only within 64 bytes and 6 line pairs here. These tools are built
  // directly with those limits and called without the registry, so no hooks run.
  const DiffLimits limits{.max_bytes = 64, .max_line_pairs = 6};
  const auto workspace = testing::workspace_of(root_);
  auto write = make_write_file_tool(workspace, policy_, testing::blocking_pool(), limits);
  auto edit = make_edit_file_tool(workspace, policy_, testing::blocking_pool(), limits);
  auto run = [&](const std::shared_ptr<Tool>& tool, Json args) {
    ToolResult r = morvaine::testing::run_sync(io_, tool->call(std::move(args)));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? std::move(*r) : ToolOutput::of("", false);
  };
  auto diff_of = [](const ToolOutput& out) { return out.diff ? out.diff->unified : std::string("<none>"); };
  const std::string big(200, 'x');
  const std::string big_lines = "a\nb\nc\n" + std::string(100, 'y') + "\n";

  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string content;
    std::string text;
    std::string diff;
  };
  // New text over 64 bytes gives a note with both sizes. Old text over the limit is not read for
  // the structure check, so "f(" alone is warned on. Identical large text has no diff at all,
  // while same-size but different text still gets a note. Three changed lines on each side exceed
  // the line-pair limit, and one changed line does not.
  const Case cases[] = {
      {"new_text_too_large", "small\n", big, "wrote f.py (200 bytes)",
       "--- a/f.py\n+++ b/f.py\ndiff omitted: 6 bytes before, 200 bytes after; too large for a line diff\n"},
      // The old text was not read: the new one is judged on its own.
      {"old_text_too_large", big, "f(\n",
       "wrote f.py (3 bytes) — WARNING: this write appears to have broken the file's structure: `(` opened on line 1 "
       "is never closed. Re-read the file and fix it before moving on.",
       "--- a/f.py\n+++ b/f.py\ndiff omitted: 200 bytes before, 3 bytes after; too large for a line diff\n"},
      {"same_large_text", big, big, "wrote f.py (200 bytes)", "<none>"},
      {"same_size_other_text", big, std::string(200, 'z'), "wrote f.py (200 bytes)",
       "--- a/f.py\n+++ b/f.py\ndiff omitted: 200 bytes before, 200 bytes after; too large for a line diff\n"},
      {"too_many_changed_lines", "1\n2\n3\n", "4\n5\n6\n", "wrote f.py (6 bytes)",
       "--- a/f.py\n+++ b/f.py\ndiff omitted: 6 bytes before, 6 bytes after; too large for a line diff\n"},
      {"few_changed_lines", "1\n2\n3\n", "1\n5\n3\n", "wrote f.py (6 bytes)", "--- a/f.py\n+++ b/f.py\n-2\n+5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "f.py");
    if (c.before) write_text(root_ / "f.py", *c.before);
    auto out = run(write, {{"path", "f.py"}, {"content", c.content}});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(diff_of(out), c.diff);
    EXPECT_EQ(read_text(root_ / "f.py"), c.content);
  }

  write_text(root_ / "big.txt", big_lines);
  // The file is 6 + 101 = 107 bytes, over the 64-byte limit, so the edit gets the size note
  // instead of a line diff.
  auto edited = run(edit, {{"path", "big.txt"}, {"find", "b\n"}, {"replace", "B\n"}});
  EXPECT_TRUE(edited.ok);
  EXPECT_EQ(edited.text, "edited big.txt");
  EXPECT_EQ(diff_of(edited),
            "--- a/big.txt\n+++ b/big.txt\ndiff omitted: 107 bytes before, 107 bytes after; too large for a line diff\n");
  EXPECT_EQ(read_text(root_ / "big.txt"), "a\nB\nc\n" + std::string(100, 'y') + "\n");
  // Edits that cancel out leave the large file as it was: refused, nothing written.
  auto undone = run(edit, {{"path", "big.txt"}, {"edits", {{{"find", "B"}, {"replace", "Q"}}, {{"find", "Q"}, {"replace", "B"}}}}});
  EXPECT_FALSE(undone.ok);
  EXPECT_TRUE(undone.text.starts_with("no change: big.txt")) << undone.text;
}

TEST_F(FileToolsTest, WriteRefusals) {
  fs::create_directories(root_ / "adir");
  EXPECT_EQ(error("write_file", {{"path", "adir"}, {"content", "x"}}), "io error: Is a directory");
  EXPECT_EQ(error("write_file", {{"path", "../newdir/x"}, {"content", "x"}}),
            "path escapes workspace root: ../newdir/x");
  EXPECT_FALSE(fs::exists(dir_.path() / "newdir"));
  EXPECT_EQ(error("write_file", {{"path", "f.txt"}}), "invalid arguments: missing field `content`");
  EXPECT_EQ(error("write_file", {{"path", "f.txt"}, {"content", 3}}),
            "invalid arguments: invalid type: integer `3`, expected a string");
  write_text(root_ / "file", "x");
  EXPECT_EQ(error("write_file", {{"path", "file/below.txt"}, {"content", "x"}}).rfind("io error: ", 0), 0u);

  // A link that leads out is refused like `..`, whether its target exists or not.
  fs::create_symlink(outside_ / "planted.txt", root_ / "dangling");
  EXPECT_EQ(error("write_file", {{"path", "dangling"}, {"content", "x"}}), "path escapes workspace root: dangling");
  EXPECT_FALSE(fs::exists(outside_ / "planted.txt"));
}

// Files that decide what runs later: at the default level a write or an edit needs the
// user's approval of that very path, used up by the write, like a command's.
// Protected at any depth (a session or a listing may use a sub-folder as its root) and
// through links either way: a path that leads to a protected file, and a root's
// protected entry that leads elsewhere.
TEST_F(FileToolsTest, ConfigurationThatRunsCommandsNeedsAnApprovalPerWrite) {
  // Real layouts with links. .git/hooks points at myhooks, and gitdir and nested_gitdir point at
  // git folders. cursor_link points at a .cursor folder, and two innocent-looking file links point
  // at git config files.
  write_text(root_ / ".git/config", "[core]\n");
  write_text(root_ / "myhooks/keep", "");
  write_text(root_ / ".morvaine/notes.md", "");
  write_text(root_ / "sub/deeper/.git/config", "[core]\n");
  write_text(root_ / "sub/.cursor/other.json", "{}");
  fs::create_directory_symlink("../myhooks", root_ / ".git/hooks");  // git follows it
  fs::create_directory_symlink(".git", root_ / "gitdir");
  fs::create_directory_symlink("sub/deeper/.git", root_ / "nested_gitdir");
  fs::create_directory_symlink("sub/.cursor", root_ / "cursor_link");
  fs::create_symlink(".git/config", root_ / "innocent.cfg");
  fs::create_symlink("sub/deeper/.git/config", root_ / "deep_innocent.cfg");
  struct Case {
    const char* path;
    bool guarded;
  };
  // Guarded are hook and MCP configs under .morvaine and .cursor, git config, hooks and gitfiles,
  // and cargo and toolchain configs, at any depth or through a link either way. Near-miss names
  // stay writable.
  const Case cases[] = {
      {".morvaine/hooks.json", true},
      {".cursor/hooks.json", true},
      {".morvaine/mcp.json", true},
      {".cursor/mcp.json", true},
      {".git/config", true},
      {".git/hooks/pre-commit", true},
      {"./.git/../.git/config", true},
      {"gitdir/config", true},
      {"myhooks/post-merge", true},
      // Below the root, at several depths.
      {"sub/.morvaine/hooks.json", true},
      {"sub/.morvaine/mcp.json", true},
      {"sub/.cursor/hooks.json", true},
      {"sub/deeper/.git/config", true},
      {"sub/deeper/.git/config.worktree", true},
      {".git/modules/m/hooks/post-checkout", true},
      {"a/b/c/.cursor/mcp.json", true},
      {"a/b/c/.git", true},  // a gitfile names the folder git takes its hooks from
      {".cargo/config.toml", true},
      {".cargo/config", true},
      {"sub/.cargo/config.toml", true},
      {"rust-toolchain.toml", true},
      {"sub/rust-toolchain", true},
      {"a/b/rust-analyzer.toml", true},
      // Through links.
      {"nested_gitdir/hooks/pre-push", true},
      {"cursor_link/mcp.json", true},
      {"innocent.cfg", true},
      {"deep_innocent.cfg", true},
      // Nearby names that decide nothing.
      {".morvaine/notes.md", false},
      {"sub/.cursor/other.json", false},
      {"sub/.morvaine/hooks.json.bak", false},
      {"hooks.json", false},
      {"sub/mcp.json", false},
      {"sub/.github/config", false},
      {"cursor_link/other.json", false},
      {".cargo/notes.toml", false},
  };
  auto level0 = std::make_shared<SessionPolicy>();
  policy_ = level0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The content before the attempt, so a refusal can be shown to leave it untouched.
    const std::string before = fs::exists(root_ / c.path) ? read_text(root_ / c.path) : "<none>";
    auto refused = output("write_file", {{"path", c.path}, {"content", "planted\n"}});
    if (!c.guarded) {
      EXPECT_TRUE(refused.ok) << refused.text;
      continue;
    }
    EXPECT_FALSE(refused.ok);
    // The refusal text is file_tools::protected_file_refusal of the path as given.
    EXPECT_EQ(refused.text, file_tools::protected_file_refusal(c.path));
    EXPECT_EQ(fs::exists(root_ / c.path) ? read_text(root_ / c.path) : "<none>", before);

    // The approval is granted through approve_command under the same path string the write uses.
    level0->approvals->approve_command(c.path);
    EXPECT_TRUE(output("write_file", {{"path", c.path}, {"content", "planted\n"}}).ok);
    EXPECT_EQ(read_text(root_ / c.path), "planted\n");
    // The approval was used up: the edit that follows needs its own.
    auto edit = output("edit_file", {{"path", c.path}, {"find", "planted"}, {"replace", "again"}});
    EXPECT_FALSE(edit.ok);
    EXPECT_EQ(read_text(root_ / c.path), "planted\n");
  }

  auto bypass = std::make_shared<SessionPolicy>();
  // At BypassApprovals the protected file is edited with no approval.
  bypass->level = AutonomyLevel::BypassApprovals;
  policy_ = bypass;
  EXPECT_TRUE(output("edit_file", {{"path", ".git/config"}, {"find", "planted"}, {"replace", "again"}}).ok);
}

TEST_F(FileToolsTest, WriteReplacesTheFileWithoutLosingItsModeOrLinks) {
  write_text(root_ / "run.sh", "#!/bin/sh\n");
  // The mode bits must be the same after the write.
  fs::permissions(root_ / "run.sh", fs::perms(0750));
  auto out = output("write_file", {{"path", "run.sh"}, {"content", "#!/bin/sh\necho hi\n"}});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(fs::status(root_ / "run.sh").permissions() & fs::perms::all, fs::perms(0750));

  // A link that stays inside is written through, and stays a link.
  write_text(root_ / "real/target.txt", "old\n");
  // A relative link whose target stays inside the root.
  fs::create_symlink("real/target.txt", root_ / "alias.txt");
  out = output("write_file", {{"path", "alias.txt"}, {"content", "new\n"}});
  EXPECT_EQ(out.text, "wrote alias.txt (4 bytes)");
  EXPECT_EQ(out.diff->unified, "--- a/alias.txt\n+++ b/alias.txt\n-old\n+new\n");
  EXPECT_TRUE(fs::is_symlink(root_ / "alias.txt"));
  EXPECT_EQ(read_text(root_ / "real/target.txt"), "new\n");

  // A second name of the same file keeps seeing the new content.
  write_text(root_ / "one.txt", "1\n");
  // A hard link shares the file's data, so two.txt sees the new content only if the write updates
  // that same file rather than putting a new file under the name one.txt.
  fs::create_hard_link(root_ / "one.txt", root_ / "two.txt");
  output("write_file", {{"path", "one.txt"}, {"content", "2\n"}});
  EXPECT_EQ(read_text(root_ / "two.txt"), "2\n");
  EXPECT_TRUE(temp_files(root_).empty());
  EXPECT_TRUE(temp_files(root_ / "real").empty());
}

TEST_F(FileToolsTest, WriteThatFailsHalfwayLeavesTheOldFile) {
  // A write cut short by a file-size limit stands in for a full disk.
  const std::string old_content = "precious\n";
  write_text(root_ / "keep.txt", old_content);
  // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes the write fail with "File too large"
  // instead of killing the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // A 4096-byte soft limit, far below the 100000 bytes being written.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ToolResult r = call("write_file", {{"path", "keep.txt"}, {"content", std::string(100000, 'z')}});
  // The limit and signal handler are restored before the result is checked, so a failed assertion
  // cannot leave later tests limited.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "io error: File too large");
  // The old content survives and no temporary file is left.
  EXPECT_EQ(read_text(root_ / "keep.txt"), old_content);
  EXPECT_TRUE(temp_files(root_).empty());
}

TEST_F(FileToolsTest, WriteHookVerdictDoesNotChangeTheOutcome) {
  // afterFileEdit runs after the write, and even a fail_closed hook exiting 2 does not turn the
  // result into a failure.
  set_hooks({{"afterFileEdit", {HookDef{.command = "echo nope >&2; exit 2", .fail_closed = true}}}});
  auto out = output("write_file", {{"path", "f.txt"}, {"content", "x"}});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "wrote f.txt (1 bytes)");
  EXPECT_EQ(read_text(root_ / "f.txt"), "x");
}

// The folder lets anyone replace its entries; only the file's own mode forbids writing.
// Run as an unprivileged user (root writes read-only files anyway).
TEST_F(FileToolsTest, WriteRefusesAReadOnlyFileLikeAnInPlaceWrite) {
  write_text(root_ / "ro.txt", "fixed\n");
  fs::permissions(root_ / "ro.txt", fs::perms(0444));
  // The root is opened to everyone (all permission bits), so only the file's own 0444 mode can
  // stop the write.
  fs::permissions(root_, fs::perms::all);
  auto attempt = [&] {
    boost::asio::io_context io;
    platform::BlockingPool pool(1);  // its own: this may run in a forked child
    auto tool = make_write_file_tool(testing::workspace_of(root_), policy_, pool);
    ToolResult r = morvaine::testing::run_sync(io, tool->call({{"path", "ro.txt"}, {"content", "x"}}));
    return !r.has_value() && r.error().to_string() == "io error: Permission denied";
  };
  // Root ignores file modes, so as root the attempt runs in a forked child that first gives up its
  // ids.
  if (::geteuid() != 0) {
    EXPECT_TRUE(attempt());
  } else {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Group first: once setresuid has given up root, setresgid would no longer be permitted.
      const bool dropped = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
      ::_exit(dropped ? (attempt() ? 0 : 1) : 2);
    }
    int status = 0;
    // The child exits 0 when the write was refused as expected, 1 on any other outcome, and 2 when
    // its ids could not be changed.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(read_text(root_ / "ro.txt"), "fixed\n");
}

// ---------------------------------------------------------------------------------------
// edit_file

TEST_F(FileToolsTest, EditOutcomesTable) {
  struct Case {
    const char* name;
    std::string before;
    Json args;  // "path" is added: f.txt
    std::string text;
    bool ok;
    std::string after;
  };
  const std::string needs = "edit_file needs either {find, replace} or a non-empty {edits:[…]}";
  const std::string no_change =
      "no change: f.txt is byte-for-byte what it was before this call. Each `find` matched text identical to its "
      "`replace`, so there was nothing to write. Do not report this edit as done — the `replace` text has to "
      "actually differ from the `find` text.";
  // On a repeated find only the first occurrence is replaced and the edit is named in a warning;
  // overlapping matches such as "aa" in "aaa" do not count as a repeat. Edits apply in order, each
  // to the previous result. A missing or empty find writes nothing and names its edit, and same or
  // cancelling replacements are no change. An empty edits list falls back to find/replace, while a
  // non-empty one wins over them.
  const Case cases[] = {
      {"first_occurrence_with_repeat_warning", "a a", {{"find", "a"}, {"replace", "b"}},
       "edited f.txt (warning: the `find` text for edit(s) [1] occurs more than once; the FIRST occurrence was "
       "replaced — verify it was the intended one)",
       true, "b a"},
      {"overlap_is_no_repeat", "aaa", {{"find", "aa"}, {"replace", "b"}}, "edited f.txt", true, "ba"},
      {"second_edit_sees_first", "x", {{"edits", {{{"find", "x"}, {"replace", "yz"}}, {{"find", "z"}, {"replace", "w"}}}}},
       "applied 2 edits to f.txt", true, "yw"},
      {"repeat_list", "a b a b c",
       {{"edits", {{{"find", "a"}, {"replace", "A"}}, {{"find", "c"}, {"replace", "C"}}, {{"find", "b"}, {"replace", "B"}}}}},
       "applied 3 edits to f.txt (warning: the `find` text for edit(s) [1, 3] occurs more than once; the FIRST "
       "occurrence was replaced — verify it was the intended one)",
       true, "A B a b C"},
      {"second_missing_writes_nothing", "one two",
       {{"edits", {{{"find", "one"}, {"replace", "1"}}, {{"find", "three"}, {"replace", "3"}}}}},
       "edit 2 of 2: `find` text not present in f.txt — no changes were written. Re-read the file; the text may "
       "have shifted or differ in whitespace.",
       false, "one two"},
      {"empty_find", "x", {{"find", ""}, {"replace", "y"}}, "edit 1 of 1: `find` is empty", false, "x"},
      {"same_replace", "x", {{"edits", {{{"find", "x"}, {"replace", "x"}}}}}, no_change, false, "x"},
      {"cancelling_edits", "x",
       {{"edits", {{{"find", "x"}, {"replace", "y"}}, {{"find", "y"}, {"replace", "x"}}}}}, no_change, false, "x"},
      {"empty_edits_with_pair", "x", {{"edits", Json::array()}, {"find", "x"}, {"replace", "y"}}, "edited f.txt",
       true, "y"},
      {"empty_edits_alone", "x", {{"edits", Json::array()}}, needs, false, "x"},
      {"replace_null", "x", {{"find", "x"}, {"replace", nullptr}}, needs, false, "x"},
      {"edits_win_over_pair", "x y", {{"find", "x"}, {"replace", "X"}, {"edits", {{{"find", "y"}, {"replace", "Y"}}}}},
       "edited f.txt", true, "x Y"},
      {"crlf_needs_its_cr", "a\r\nb\r\n", {{"find", "a\nb"}, {"replace", "c"}},
       "edit 1 of 1: `find` text not present in f.txt — no changes were written. Re-read the file; the text may "
       "have shifted or differ in whitespace.",
       false, "a\r\nb\r\n"},
      {"pair_by_position", "x", {{"edits", Json::array({Json::array({"x", "z"})})}}, "edited f.txt", true, "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(root_ / "f.txt", c.before);
    Json args = c.args;
    // Every case edits f.txt, so the path is added here.
    args["path"] = "f.txt";
    auto out = output("edit_file", args);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.ok, c.ok);
    // A diff is attached exactly when the edit succeeded.
    EXPECT_EQ(out.diff.has_value(), c.ok);
    EXPECT_EQ(read_text(root_ / "f.txt"), c.after);
  }
}

TEST_F(FileToolsTest, EditReportsDiffWarningAndRunsHooksOnlyWhenWritten) {
  const fs::path log = dir_.path() / "after.log";
  set_hooks({{"afterFileEdit", {HookDef{.command = "cat >> '" + log.string() + "'; echo >> '" + log.string() + "'"}}}});
  // "    x();\n}" occurs twice; replacing the first drops fn a's closing brace, hence both the
  // repeat warning and the structure warning.
  write_text(root_ / "src/lib.rs", "fn a() {\n    x();\n}\n\nfn b() {\n    x();\n}\n");

  auto out = output("edit_file", {{"path", "src/lib.rs"}, {"find", "    x();\n}"}, {"replace", "    y();\n"}});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text,
            "edited src/lib.rs (warning: the `find` text for edit(s) [1] occurs more than once; the FIRST occurrence "
            "was replaced — verify it was the intended one) — WARNING: this write appears to have broken the file's "
            "structure: `{` opened on line 1 is never closed. Re-read the file and fix it before moving on.");
  ASSERT_TRUE(out.diff.has_value());
  EXPECT_EQ(out.diff->path, "src/lib.rs");
  EXPECT_EQ(out.diff->unified, "--- a/src/lib.rs\n+++ b/src/lib.rs\n-    x();\n-}\n+    y();\n+\n");
  EXPECT_EQ(read_text(log), "{\"file_path\":\"src/lib.rs\",\"hook_event_name\":\"afterFileEdit\"}\n");

  // A refused edit runs no hook.
  output("edit_file", {{"path", "src/lib.rs"}, {"find", "y"}, {"replace", "y"}});
  output("edit_file", {{"path", "src/lib.rs"}, {"find", "absent"}, {"replace", "y"}});
  EXPECT_EQ(read_text(log), "{\"file_path\":\"src/lib.rs\",\"hook_event_name\":\"afterFileEdit\"}\n");
}

TEST_F(FileToolsTest, EditErrors) {
  // Contents that are not valid UTF-8.
  write_text(root_ / "img.png", std::string("\x89PNG\r\n\x1a\n\xff", 9));
  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  // Unlike read_file, edit_file reports a missing or non-UTF-8 file as a ToolError with an "io
  // error" prefix.
  const Case cases[] = {
      {"missing_file", {{"path", "nope.txt"}, {"find", "a"}, {"replace", "b"}}, "io error: No such file or directory"},
      {"not_utf8", {{"path", "img.png"}, {"find", "a"}, {"replace", "b"}}, "io error: stream did not contain valid UTF-8"},
      {"escape", {{"path", "../x"}, {"find", "a"}, {"replace", "b"}}, "path escapes workspace root: ../x"},
      {"no_path", {{"find", "a"}, {"replace", "b"}}, "invalid arguments: missing field `path`"},
      {"pair_without_replace", {{"path", "a"}, {"edits", {{{"find", "a"}}}}},
       "invalid arguments: missing field `replace`"},
      {"edits_not_a_list", {{"path", "a"}, {"edits", "x"}},
       "invalid arguments: invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("edit_file", c.args), c.text);
  }
  // The failed edit of a missing file did not create it.
  EXPECT_FALSE(fs::exists(root_ / "nope.txt"));
}

// ---------------------------------------------------------------------------------------
// list_dir

TEST_F(FileToolsTest, ListDirSortsByBytesAndMarksRealFolders) {
  fs::create_directories(root_ / "src");
  fs::create_directories(root_ / "a");
  write_text(root_ / "README.md", "");
  write_text(root_ / ".env", "");
  write_text(root_ / "Zeta.txt", "");
  write_text(root_ / "a.txt", "");
  // A link to a folder is listed without a trailing slash; only real folders get one.
  fs::create_directory_symlink("src", root_ / "link");
  // The invalid byte in this name shows up replaced in the listing.
  write_text(root_ / std::string("bad\xff.txt"), "");

  // Sorted by the bytes of the shown names, slash included. "." sorts before uppercase and
  // uppercase before lowercase. "a.txt" precedes "a/" because '.' is below '/'.
  const std::string listing = ".env\nREADME.md\nZeta.txt\na.txt\na/\nbad\xEF\xBF\xBD.txt\nlink\nsrc/";
  // A missing path, an empty path and an empty array all list the root.
  EXPECT_EQ(output("list_dir", Json::object()).text, listing);
  EXPECT_EQ(output("list_dir", {{"path", ""}}).text, listing);
  EXPECT_EQ(output("list_dir", Json::array()).text, listing);
  // src is empty, so its listing is empty.
  EXPECT_EQ(output("list_dir", Json::array({"src"})).text, "");

  // A file or a missing folder is a not-ok output, while a null path, too many array elements and
  // escapes are ToolErrors.
  auto file = output("list_dir", {{"path", "README.md"}});
  EXPECT_EQ(file.text, "list README.md: Not a directory");
  EXPECT_FALSE(file.ok);
  EXPECT_EQ(output("list_dir", {{"path", "missing"}}).text, "list missing: No such file or directory");

  EXPECT_EQ(error("list_dir", {{"path", nullptr}}), "invalid arguments: invalid type: null, expected a string");
  EXPECT_EQ(error("list_dir", Json::array({"a", "b"})),
            "invalid arguments: invalid length 2, expected fewer elements in array");
  EXPECT_EQ(error("list_dir", {{"path", ".."}}), "path escapes workspace root: ..");
  fs::create_directory_symlink(outside_, root_ / "out");
  EXPECT_EQ(error("list_dir", {{"path", "out"}}), "path escapes workspace root: out");
}

TEST_F(FileToolsTest, ListDirHasNoCap) {
  fs::create_directories(root_ / "many");
  // 10000 files, all named f100000 through f109999, so byte order matches number order. Joined
  // without a trailing newline, that gives 9999 newlines and shows nothing is dropped.
  for (int i = 0; i < 10000; ++i) write_text(root_ / "many" / ("f" + std::to_string(100000 + i)), "");
  const std::string text = output("list_dir", {{"path", "many"}}).text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9999);
  EXPECT_EQ(text.substr(0, 7), "f100000");
  EXPECT_EQ(text.substr(text.size() - 7), "f109999");
}

}  // namespace
}  // namespace morvaine::tool_host
