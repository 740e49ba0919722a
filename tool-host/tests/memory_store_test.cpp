#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "morvaine/tool_host/memory_store.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using morvaine::testing::TempDir;
using testing::write_text;

using morvaine::testing::ScopedEnv;

TEST(MemoryStoreRoot, StateDirectoryFromTheEnvironment) {
  {
    ScopedEnv state("MORVAINE_STATE_DIR", "/var/state");
    EXPECT_EQ(memories_root_from_env(), fs::path("/var/state/memories"));
  }
  {
    ScopedEnv state("MORVAINE_STATE_DIR", "");
    EXPECT_EQ(memories_root_from_env(), fs::path("memories"));
  }
  {
    ScopedEnv state("MORVAINE_STATE_DIR", nullptr);
    ScopedEnv home("HOME", "/home/dev");
    EXPECT_EQ(memories_root_from_env(), fs::path("/home/dev/.morvaine/memories"));
  }
  {
    ScopedEnv state("MORVAINE_STATE_DIR", "\xff\xfe");  // not Unicode: counts as unset
    ScopedEnv home("HOME", "");
    EXPECT_EQ(memories_root_from_env(), fs::path(".morvaine/memories"));
  }
  {
    ScopedEnv state("MORVAINE_STATE_DIR", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(memories_root_from_env(), fs::path("./.morvaine/memories"));
  }
}

TEST(MemoryStoreKey, LettersAndDigitsKeptOneUnderscorePerCharacter) {
  EXPECT_EQ(workspace_key("/home/dev/proj"), "home_dev_proj");
  EXPECT_EQ(workspace_key("C:\\Users\\dev\\my-app"), "C__Users_dev_my_app");
  EXPECT_EQ(workspace_key("/"), "default");
  EXPECT_EQ(workspace_key(""), "default");
  EXPECT_EQ(workspace_key("/srv/café"), "srv_caf");
  EXPECT_EQ(workspace_key("/srv/日本"), "srv");
  EXPECT_EQ(workspace_key("/a/日本/b"), "a____b");
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path() / "memories";
  MemoryStore store{root, "ws_key", testing::blocking_pool()};
};

TEST_F(MemoryStoreTest, ResolvesVirtualPathsIntoTheirScopes) {
  struct Case {
    std::string_view input;
    fs::path file;
    std::string_view virtual_path;
  };
  const Case kCases[] = {
      {"/memories/notes/plan.md", root / "notes/plan.md", "/memories/notes/plan.md"},
      {"memories/notes/plan.md", root / "notes/plan.md", "/memories/notes/plan.md"},
      {" notes/plan.md ", root / "notes/plan.md", "/memories/notes/plan.md"},
      {"/memories/session/todo.md", root / "session/ws_key/todo.md", "/memories/session/todo.md"},
      {"repo/conventions.md", root / "repo/ws_key/conventions.md", "/memories/repo/conventions.md"},
      {"", root, "/memories/"},
      {"/", root, "/memories/"},
      {"//", root, "/memories/"},
      {"/memories/", root, "/memories/"},
      {"/memories/session/", root / "session/ws_key", "/memories/session/"},
      {"session/", root / "session/ws_key", "/memories/session/"},
      {"/memories", root / "memories", "/memories/memories"},
      {"/memories/session.md", root / "session.md", "/memories/session.md"},
      {"/memories/a/../b.md", root / "b.md", "/memories/a/../b.md"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto resolved = store.resolve(c.input);
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(resolved->file.lexically_normal(), c.file.lexically_normal());
    EXPECT_EQ(resolved->virtual_path, c.virtual_path);
  }
}

TEST_F(MemoryStoreTest, RefusesPathsThatLeaveTheirScope) {
  fs::create_directories(root);
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", root / "link");
  struct Case {
    std::string_view input;
    std::string_view detail;
  };
  constexpr Case kCases[] = {
      {"/memories/../x", "../x"},
      {"session/../other_ws/x", "../other_ws/x"},
      {"session//etc/passwd", "/etc/passwd"},
      // The user scope never reaches into the folders holding every workspace's
      // session and repo scopes.
      {"/memories/session", "session"},
      {"./session/other_ws/notes.md", "./session/other_ws/notes.md"},
      {"repo", "repo"},
      {"notes/../repo/other_ws/x", "notes/../repo/other_ws/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto resolved = store.resolve(c.input);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), ToolError::path_escape(std::string(c.detail)));
    EXPECT_EQ(resolved.error().to_string(), "path escapes workspace root: " + std::string(c.detail));
  }
  // A link inside the store that leads out is judged where it is followed: when the
  // note is opened.
  auto through_link = store.resolve("/memories/link/secret");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(MemoryStore::open_note(*through_link, O_RDONLY).error(), platform::PathError::escape());
}

TEST_F(MemoryStoreTest, ListsTheThreeScopesOfThisWorkspaceInPathOrder) {
  write_text(root / "notes.md", "n");
  write_text(root / "zoo.md", "zz");
  write_text(root / "session.md", "s");
  write_text(root / ".hidden", "h");
  write_text(root / "notes/session/a.md", "nested");
  write_text(root / "session/ws_key/b.md", "b");
  write_text(root / "repo/ws_key/a.md", "abc");
  // Another workspace's notes are not this store's.
  write_text(root / "session/other/x.md", "x");
  write_text(root / "repo/other/y.md", "y");

  auto entries = store.list_scopes();
  std::vector<MemoryEntry> expected = {
      {"/memories/.hidden", "user", 1},
      {"/memories/notes.md", "user", 1},
      {"/memories/notes/session/a.md", "user", 6},
      {"/memories/repo/a.md", "repo", 3},
      {"/memories/session.md", "user", 1},
      {"/memories/session/b.md", "session", 1},
      {"/memories/zoo.md", "user", 2},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_TRUE(MemoryStore(dir.path() / "missing", "k", testing::blocking_pool()).list_scopes().empty());
}

TEST_F(MemoryStoreTest, DigestInlinesUserAndRepoNotesUnderTheCap) {
  EXPECT_EQ(store.digest(), std::nullopt);
  write_text(root / "session/ws_key/s.md", "session only");
  write_text(root / "repo/ws_key/blank.md", " \n\t");
  EXPECT_EQ(store.digest(), std::nullopt);

  write_text(root / "a.md", "x\n");
  EXPECT_EQ(store.digest(), "## /memories/a.md\nx");

  write_text(root / "bad.md", "\xff\xfe");  // listed, but not UTF-8: not in the digest
  write_text(root / "repo/ws_key/c.md", "  conventions  ");
  EXPECT_EQ(store.digest(), "## /memories/a.md\nx\n\n## /memories/repo/c.md\nconventions");
}

TEST_F(MemoryStoreTest, DigestCapIsExactAndLaterCheaperNotesStillFit) {
  // "/memories/a.md" is 14 bytes: 15982 + 14 + 4 = 16000 fits exactly.
  write_text(root / "a.md", std::string(15982, 'a'));
  auto digest = store.digest();
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "## /memories/a.md\n" + std::string(15982, 'a'));

  write_text(root / "a.md", std::string(15983, 'a'));
  write_text(root / "b.md", std::string(15000, 'b'));
  write_text(root / "c.md", "small");
  // By size: c (5 + 14 + 4 = 23), b (15018) fit; a no longer does.
  digest = store.digest();
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "## /memories/b.md\n" + std::string(15000, 'b') +
                         "\n\n## /memories/c.md\nsmall\n\n## (not inlined — memory digest size cap "
                         "reached)\nThese notes exist but did not fit. Read one with the memory "
                         "tool if it is relevant:\n- /memories/a.md");
}

}  // namespace
}  // namespace morvaine::tool_host
