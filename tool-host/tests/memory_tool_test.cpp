/*
 * Tests the memory tool: a store of notes under one folder that answers the JSON commands view,
 * create, str_replace, insert, delete and rename, each awaited to completion on a private
 * io_context. The fixture builds the store for workspace "ws" over a temporary "memories" folder,
 * and the tests write and read files there directly to set up and check each case. Paths under
 * /memories/session/ and /memories/repo/ land in root/session/ws and root/repo/ws; any other path
 * lands directly under root. Some refusals come back as an output with ok false, others as a tool
 * error, and the tests pin which is which, together with the rule that no path leaves its scope.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "morvaine/tool_host/memory_store.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using morvaine::testing::TempDir;
using testing::write_text;

class MemoryToolTest : public ::testing::Test {
 protected:
  // Every helper goes through this: run_sync drives the coroutine returned by store.call on io
  // until it yields a ToolResult.
  ToolResult call(Json args) { return morvaine::testing::run_sync(io, store.call(std::move(args))); }

  //! A call that must answer with an output; returns it.
  ToolOutput output(Json args) {
    auto result = call(std::move(args));
    // A tool error here is a non-fatal failure whose message is the error's display text; the
    // default output returned below lets the test go on comparing against empty text.
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? *result : ToolOutput{};
  }

  //! A call that must fail with a tool error; returns its display text.
  std::string error(Json args) {
    auto result = call(std::move(args));
    // An unexpected success is reported with the text that came back.
    EXPECT_FALSE(result) << result->text;
    // On unexpected success the empty string is returned, so the caller's comparison fails as
    // well.
    return result ? std::string() : result.error().to_string();
  }

  // Members are built in declaration order: root needs dir, and store needs root, so this order
  // must be kept.
  boost::asio::io_context io;
  TempDir dir;
  // Nothing creates this folder here; the first view below runs before any file is written and
  // still expects "is empty".
  fs::path root = dir.path() / "memories";
  // With "ws" as the workspace, the session and repo scopes resolve to root/session/ws and
  // root/repo/ws.
  MemoryStore store{root, "ws", testing::blocking_pool()};
};

TEST_F(MemoryToolTest, ViewsDirectoriesAndNotes) {
  auto empty = output({{"command", "view"}});
  EXPECT_EQ(empty.text, "/memories/ is empty");
  EXPECT_TRUE(empty.ok);
  // A scope that holds no files yet is reported as empty, with the path written as it was given.
  EXPECT_EQ(output({{"command", "view"}, {"path", "/memories/session/"}}).text,
            "/memories/session/ is empty");

  write_text(root / "notes/a.md", "abc");
  write_text(root / "notes/b/c.md", "");
  write_text(root / "top.md", "hello");
  write_text(root / "session/ws/s.md", "mine");
  // Another workspace's session note: the listings below must not show it.
  write_text(root / "session/other/s.md", "not mine");
  // The user scope's root does not show the folders holding every workspace's scopes.
  EXPECT_EQ(output({{"command", "view"}, {"path", nullptr}}).text,
            "Contents of /memories/:\n/memories/notes/a.md\t3\n/memories/notes/b/c.md\t0\n"
            "/memories/top.md\t5");
  EXPECT_EQ(output({{"command", "view"}, {"path", "/memories/notes"}}).text,
            "Contents of /memories/notes:\n/memories/notes/a.md\t3\n/memories/notes/b/c.md\t0");
  // Only session/ws is listed, under its public name: /memories/session/s.md with the 4 bytes of
  // "mine".
  EXPECT_EQ(output({{"command", "view"}, {"path", "/memories/session/"}}).text,
            "Contents of /memories/session/:\n/memories/session/s.md\t4");
  // A relative path is taken under /memories/, and viewing a file returns its whole text.
  EXPECT_EQ(output({{"command", "view"}, {"path", "top.md"}}).text, "hello");

  // Without the trailing slash "/memories" is not the root: it is read as a relative name, so it
  // becomes /memories/memories. A missing path is an output with ok false, not a tool error.
  auto missing = output({{"command", "view"}, {"path", "/memories"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.text.starts_with("view /memories/memories: ")) << missing.text;

  write_text(root / "bin.md", "\xff");
  // A note that is not UTF-8 gives an output naming the path, not a tool error.
  EXPECT_EQ(output({{"command", "view"}, {"path", "bin.md"}}).text,
            "view /memories/bin.md: stream did not contain valid UTF-8");
}

TEST_F(MemoryToolTest, ViewRangeCutsLines) {
  write_text(root / "r.md", "a\r\nb\r\nc");
  struct Case {
    std::int64_t start, end;
    std::string_view expected;
  };
  // view_range is {start, end}: -1 runs to the last line, 0 reads as 1, end before start or start
  // past the end gives "", and end is clamped (1..99 over three lines gives all three). Cut lines
  // are joined with LF, with their CRs dropped.
  constexpr Case kCases[] = {{2, -1, "b\nc"}, {0, 1, "a"}, {3, 2, ""}, {5, 9, ""}, {1, 99, "a\nb\nc"}};
  for (const auto& c : kCases) {
    // Names the failing pair, since the loop shares one test body.
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.end));
    auto out = output({{"command", "view"}, {"path", "r.md"}, {"view_range", {c.start, c.end}}});
    EXPECT_EQ(out.text, c.expected);
    EXPECT_TRUE(out.ok);
  }
  // Without view_range the text comes back byte for byte, CR LF included.
  EXPECT_EQ(output({{"command", "view"}, {"path", "r.md"}}).text, "a\r\nb\r\nc");
  // view_range must have exactly two elements; a one-element array is an argument error, not an
  // output.
  EXPECT_EQ(error({{"command", "view"}, {"path", "r.md"}, {"view_range", {1}}}),
            "invalid arguments: invalid length 1, expected a tuple of size 2");
}

TEST_F(MemoryToolTest, CreateRefusesExistingPaths) {
  // Creating a note in the repo scope also makes its missing folders ("deep") inside repo/ws.
  auto created = output({{"command", "create"}, {"path", "/memories/repo/deep/plan.md"},
                         {"file_text", "step 1\n"}});
  EXPECT_EQ(created.text, "Created memory file /memories/repo/deep/plan.md");
  EXPECT_EQ(read_text(root / "repo/ws/deep/plan.md"), "step 1\n");

  // An existing file and an existing folder are both refused with an ok-false output, and the
  // first file keeps its text (checked after the loop).
  for (std::string_view path : {"/memories/repo/deep/plan.md", "/memories/repo/deep"}) {
    SCOPED_TRACE(path);
    auto again = output({{"command", "create"}, {"path", path}, {"file_text", "other"}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "memory file " + std::string(path) +
                              " already exists — use str_replace or insert to edit it");
  }
  EXPECT_EQ(read_text(root / "repo/ws/deep/plan.md"), "step 1\n");
  // With file_text omitted, the note is created empty.
  EXPECT_EQ(output({{"command", "create"}, {"path", "empty.md"}}).text,
            "Created memory file /memories/empty.md");
  EXPECT_TRUE(fs::exists(root / "empty.md"));

  // A name near the system's limit: the temporary file beside it has a name of its own length.
  const std::string long_name = std::string(247, 'n') + ".md";
  EXPECT_EQ(output({{"command", "create"}, {"path", long_name}, {"file_text", "a"}}).text,
            "Created memory file /memories/" + long_name);
  EXPECT_EQ(output({{"command", "insert"}, {"path", long_name}, {"insert_line", 1}, {"insert_text", "b"}}).text,
            "Updated memory file /memories/" + long_name);
  EXPECT_EQ(read_text(root / long_name), "a\nb\n");
}

TEST_F(MemoryToolTest, StrReplaceNeedsExactlyOneOccurrence) {
  write_text(root / "n.md", "abab");
  // "abab" holds "ab" twice, so nothing is replaced and the file is left as it was.
  auto twice = output({{"command", "str_replace"}, {"path", "n.md"}, {"old_str", "ab"}, {"new_str", "x"}});
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.text, "old_str appears 2 times in /memories/n.md — make it unique");
  EXPECT_EQ(read_text(root / "n.md"), "abab");

  // new_str may be left out; a missing old_str gives an ok-false output.
  auto none = output({{"command", "str_replace"}, {"path", "n.md"}, {"old_str", "zz"}});
  EXPECT_EQ(none.text, "old_str not found in /memories/n.md");
  EXPECT_FALSE(none.ok);

  write_text(root / "a.md", "aaa");
  // Counting skips past each match: in "aaa", "aa" is found at 0, and the search resumes at 2,
  // where it finds nothing, so the one match becomes "b" and the text becomes "ba".
  EXPECT_EQ(output({{"command", "str_replace"}, {"path", "a.md"}, {"old_str", "aa"}, {"new_str", "b"}}).text,
            "Updated memory file /memories/a.md");
  EXPECT_EQ(read_text(root / "a.md"), "ba");

  // An empty old_str matches at every character boundary: only an empty note takes it.
  write_text(root / "e.md", "");
  // An empty note has one boundary, so an empty old_str matches once and is replaced.
  EXPECT_TRUE(output({{"command", "str_replace"}, {"path", "e.md"}, {"old_str", ""}, {"new_str", "new"}}).ok);
  EXPECT_EQ(read_text(root / "e.md"), "new");
  // "new" has 4 boundaries (3 characters plus 1), so the empty old_str is now refused as appearing
  // 4 times.
  EXPECT_EQ(output({{"command", "str_replace"}, {"path", "e.md"}, {"old_str", ""}}).text,
            "old_str appears 4 times in /memories/e.md — make it unique");

  // A missing note is an io error for str_replace, unlike view and delete, which answer with an
  // output.
  EXPECT_EQ(error({{"command", "str_replace"}, {"path", "gone.md"}, {"old_str", "x"}}),
            "io error: /memories/gone.md: No such file or directory");
  EXPECT_EQ(error({{"command", "str_replace"}, {"path", "n.md"}}),
            "invalid arguments: str_replace needs old_str");
}

// insert_line 0 puts the text before the first line, n puts it after line n, and a number past the
// end appends.
TEST_F(MemoryToolTest, InsertPlacesTheLineAndNormalisesLineEnds) {
  struct Case {
    std::size_t line;
    std::string_view expected;
  };
  constexpr Case kCases[] = {{0, "X\na\nb\n"}, {1, "a\nX\nb\n"}, {99, "a\nb\nX\n"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // Each case rewrites the file, since the previous insert changed it.
    write_text(root / "l.md", "a\nb\n");
    auto out = output({{"command", "insert"}, {"path", "l.md"}, {"insert_line", c.line}, {"insert_text", "X"}});
    EXPECT_EQ(out.text, "Updated memory file /memories/l.md");
    EXPECT_EQ(read_text(root / "l.md"), c.expected);
  }
  write_text(root / "crlf.md", "a\r\nb");
  // Reading drops each CR, and the note is written back with LF endings and a final LF.
  output({{"command", "insert"}, {"path", "crlf.md"}, {"insert_line", 1}, {"insert_text", "X"}});
  EXPECT_EQ(read_text(root / "crlf.md"), "a\nX\nb\n");

  output({{"command", "insert"}, {"path", "session/new/deep.md"}, {"insert_line", 0}, {"insert_text", "X"}});
  EXPECT_EQ(read_text(root / "session/ws/new/deep.md"), "X\n");

  // A note that exists but is not UTF-8 is not overwritten as if it were empty.
  write_text(root / "bin.md", "\xff\xfe");
  // An existing note that is not UTF-8 is an io error, and its bytes are left as they were.
  EXPECT_EQ(error({{"command", "insert"}, {"path", "bin.md"}, {"insert_line", 0}, {"insert_text", "X"}}),
            "io error: /memories/bin.md: stream did not contain valid UTF-8");
  EXPECT_EQ(read_text(root / "bin.md"), "\xff\xfe");
  // The missing argument is reported before the path is read.
  EXPECT_EQ(error({{"command", "insert"}, {"path", "l.md"}}), "invalid arguments: insert needs insert_line");
}

TEST_F(MemoryToolTest, DeleteAndRename) {
  write_text(root / "session/ws/plan.md", "plan");
  // A rename may move a note between scopes: from session/ws to repo/ws.
  auto moved = output({{"command", "rename"}, {"old_path", "/memories/session/plan.md"},
                       {"new_path", "/memories/repo/plan.md"}});
  EXPECT_EQ(moved.text, "Renamed memory /memories/session/plan.md → /memories/repo/plan.md");
  EXPECT_EQ(read_text(root / "repo/ws/plan.md"), "plan");
  EXPECT_FALSE(fs::exists(root / "session/ws/plan.md"));

  // A missing source is an io error for rename.
  EXPECT_TRUE(error({{"command", "rename"}, {"old_path", "nope.md"}, {"new_path", "x.md"}}).starts_with("io error: "));
  // With old_path present, the error names the missing new_path.
  EXPECT_EQ(error({{"command", "rename"}, {"old_path", "a"}}), "invalid arguments: rename needs new_path");

  write_text(root / "dir/a.md", "a");
  // Deleting a folder removes it together with its contents.
  EXPECT_EQ(output({{"command", "delete"}, {"path", "/memories/dir"}}).text, "Deleted memory /memories/dir");
  EXPECT_FALSE(fs::exists(root / "dir"));
  EXPECT_EQ(output({{"command", "delete"}, {"path", "/memories/repo/plan.md"}}).text,
            "Deleted memory /memories/repo/plan.md");

  // A missing target is an ok-false output for delete, not the io error that rename gives.
  auto missing = output({{"command", "delete"}, {"path", "missing.md"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "delete /memories/missing.md: No such file or directory");
}

TEST_F(MemoryToolTest, NeverReachesAnotherWorkspacesNotes) {
  write_text(root / "session/other/secret.md", "theirs");
  write_text(root / "keep.md", "mine");
  // A path that names session/ through "./" is refused as well, and the error repeats the path as
  // it was given.
  EXPECT_EQ(error({{"command", "view"}, {"path", "./session/other/secret.md"}}),
            "path escapes workspace root: ./session/other/secret.md");
  // Without the trailing slash, "/memories/session" names the folder that holds every workspace's
  // session scope, and it is refused; with the slash (below) it names this workspace's scope.
  EXPECT_EQ(error({{"command", "delete"}, {"path", "/memories/session"}}),
            "path escapes workspace root: session");
  // Inside a scope, ".." may not climb out of it; the error shows the part after the scope prefix.
  EXPECT_EQ(error({{"command", "rename"}, {"old_path", "/memories/session/../other/secret.md"},
                   {"new_path", "/memories/stolen.md"}}),
            "path escapes workspace root: ../other/secret.md");

  // The root of the user scope holds every workspace's notes: it is not deleted or moved.
  auto del = output({{"command", "delete"}, {"path", "/memories/"}});
  EXPECT_FALSE(del.ok);
  EXPECT_TRUE(del.text.starts_with("delete /memories/: refused")) << del.text;
  EXPECT_TRUE(error({{"command", "rename"}, {"old_path", "/memories/"}, {"new_path", "/memories/x/"}})
                  .starts_with("io error: /memories/: refused"));
  EXPECT_EQ(read_text(root / "session/other/secret.md"), "theirs");
  EXPECT_EQ(read_text(root / "keep.md"), "mine");

  // This workspace's own scope roots may be cleared.
  write_text(root / "session/ws/a.md", "a");
  // "/memories/session/" resolves to session/ws alone, so deleting it leaves the other workspace's
  // folder in place.
  EXPECT_TRUE(output({{"command", "delete"}, {"path", "/memories/session/"}}).ok);
  EXPECT_FALSE(fs::exists(root / "session/ws"));
  EXPECT_TRUE(fs::exists(root / "session/other/secret.md"));
}

// The listing, the directory view and the read apply one confinement: a link that
// leads out of its scope folder is neither listed nor read (its size would tell what
// lies outside); one that stays inside is both, with its target's size.
TEST_F(MemoryToolTest, LinksLeadingOutAreNeitherListedNorRead) {
  // "outside" sits beside root in the temporary folder, outside every scope.
  write_text(dir.path() / "outside/secret.txt", "a secret of 26 characters");
  write_text(root / "notes/kept.md", "kept");
  // An absolute link from inside notes to a file outside the store.
  fs::create_symlink(dir.path() / "outside/secret.txt", root / "notes/leak.md");
  // A folder link at the root of the user scope that leads outside.
  fs::create_directory_symlink(dir.path() / "outside", root / "leakdir");
  // A relative link that resolves to a file in the same folder, so it stays inside.
  fs::create_symlink("kept.md", root / "notes/alias.md");
  write_text(root / "repo/ws/own.md", "own");
  // From repo/ws this climbs to the user scope: still under root, but outside the repo scope, so
  // it is neither listed nor read.
  fs::create_symlink("../../notes/kept.md", root / "repo/ws/to_user.md");  // out of the repo scope

  // Each entry holds the public path, the scope name and the size; alias.md reports 4, the size of
  // its target "kept".
  const std::vector<MemoryEntry> expected = {
      {"/memories/notes/alias.md", "user", 4},
      {"/memories/notes/kept.md", "user", 4},
      {"/memories/repo/own.md", "repo", 3},
  };
  EXPECT_EQ(store.list_scopes(), expected);
  EXPECT_EQ(output({{"command", "view"}, {"path", "/memories/notes/"}}).text,
            "Contents of /memories/notes/:\n/memories/notes/alias.md\t4\n/memories/notes/kept.md\t4");
  EXPECT_EQ(output({{"command", "view"}, {"path", "/memories/notes/alias.md"}}).text, "kept");
  EXPECT_EQ(error({{"command", "view"}, {"path", "/memories/notes/leak.md"}}),
            "path escapes workspace root: notes/leak.md");
  // The folder link is refused before anything is read through it.
  EXPECT_EQ(error({{"command", "str_replace"}, {"path", "/memories/leakdir/secret.txt"}, {"old_str", "a"}}),
            "path escapes workspace root: leakdir/secret.txt");
  EXPECT_EQ(error({{"command", "create"}, {"path", "/memories/leakdir/planted.md"}}),
            "path escapes workspace root: leakdir/planted.md");
  // The refused create left nothing beside the secret.
  EXPECT_FALSE(fs::exists(dir.path() / "outside/planted.md"));
  EXPECT_EQ(read_text(dir.path() / "outside/secret.txt"), "a secret of 26 characters");
}

TEST_F(MemoryToolTest, ArgumentErrors) {
  // Missing path is reported by name for create.
  EXPECT_EQ(error({{"command", "create"}}), "invalid arguments: create needs path");
  // ".." after /memories/ climbs above the user scope; the error shows the path relative to
  // /memories/.
  EXPECT_EQ(error({{"command", "create"}, {"path", "/memories/../x"}}), "path escapes workspace root: ../x");
  EXPECT_EQ(error({{"path", "x"}}), "invalid arguments: missing field `command`");
  // insert_line must be a non-negative integer; 3.0 is refused for its type even though its value
  // is whole.
  EXPECT_EQ(error({{"command", "insert"}, {"path", "x"}, {"insert_line", -1}}),
            "invalid arguments: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(error({{"command", "insert"}, {"path", "x"}, {"insert_line", 3.0}}),
            "invalid arguments: invalid type: floating point `3.0`, expected usize");
  // An array is read as positional fields of MemoryArgs, which has 10 of them; an empty array is
  // refused.
  EXPECT_EQ(error(Json::array()),
            "invalid arguments: invalid length 0, expected struct MemoryArgs with 10 elements");
  // Positional order starts with command, path and file_text.
  auto positional = output(Json::array({"create", "pos.md", "by position"}));
  EXPECT_EQ(positional.text, "Created memory file /memories/pos.md");

  // Command names are matched exactly, so "VIEW" is unknown; the reply is an ok-false output
  // listing the six commands.
  auto upper = output({{"command", "VIEW"}});
  EXPECT_FALSE(upper.ok);
  EXPECT_EQ(upper.text, "unknown memory command 'VIEW' (use view|create|str_replace|insert|delete|rename)");
  EXPECT_EQ(store.name(), "memory");
}

}  // namespace
}  // namespace morvaine::tool_host
