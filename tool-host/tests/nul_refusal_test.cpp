// A NUL byte in a path or command is refused before any check runs: the checks compare
// whole texts, while the system calls would stop at the NUL ("/memories/\0" would be
// the whole memories folder of every workspace).
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "morvaine/tool_host/host.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// NUL is appended as a one-character string, because a "\0" literal would add nothing when read as
// a C string.
std::string nul(std::string_view before, std::string_view after = "") {
  return std::string(before) + std::string(1, '\0') + std::string(after);
}

//! Every entry below `dir` with its content (folders as "<dir>").
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Maps each full path under dir to its text, or "<dir>" for a folder; comparing two snapshots
  // shows whether anything was created, changed or removed.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out[entry.path().string()] = entry.is_directory() ? "<dir>" : testing::read_text(entry.path());
  }
  return out;
}

TEST(NulRefusal, EveryPathAndCommandWithANulIsRefusedAndNothingChanges) {
  morvaine::testing::TempDir dir;
  const fs::path root = dir.path() / "ws";
  const fs::path memories = dir.path() / "state" / "memories";
  // Points the state folder at dir/state, the parent of the memories folder filled below.
  morvaine::testing::ScopedEnv state_dir("MORVAINE_STATE_DIR", (dir.path() / "state").c_str());
  write_text(root / "a.txt", "alpha\n");
  write_text(root / "sub/b.txt", "beta\n");
  write_text(memories / "note.md", "user note\n");
  // Notes of another workspace: a path cut at its NUL could reach them.
  write_text(memories / "session/other_ws/plan.md", "another workspace's plan\n");
  write_text(memories / "repo/other_ws/facts.md", "another workspace's facts\n");

  boost::asio::io_context io;
  // A registry for the workspace root with a default policy; every case goes through its execute
  // dispatch.
  ToolRegistry host = ToolRegistry::create({root}, std::make_shared<SessionPolicy>(), testing::blocking_pool());
  // Taken after the registry is built, so anything it creates when it starts is part of the
  // baseline.
  const auto before = snapshot(dir.path());

  // Every file and memory tool gives this same argument error for a path.
  const std::string path_refusal = "invalid arguments: path contains a NUL byte";
  struct Case {
    const char* name;
    const char* tool;
    Json args;
    std::string error;
  };
  // Each NUL sits where cutting the text would widen the target: "/memories/" alone is the root of
  // the user scope, "a.txt\0.bak" would write a.txt, and a rename from "session" would take every
  // workspace's session notes.
  const Case cases[] = {
      {"memory view of the root", "memory", {{"command", "view"}, {"path", nul("/memories/")}}, path_refusal},
      {"memory create", "memory", {{"command", "create"}, {"path", nul("/memories/x")}, {"file_text", "x"}},
       path_refusal},
      {"memory delete of the root", "memory", {{"command", "delete"}, {"path", nul("/memories/")}}, path_refusal},
      {"memory rename from the scopes", "memory",
       {{"command", "rename"}, {"old_path", nul("/memories/session")}, {"new_path", "/memories/moved"}}, path_refusal},
      {"memory rename onto the root", "memory",
       {{"command", "rename"}, {"old_path", "/memories/note.md"}, {"new_path", nul("/memories/")}}, path_refusal},
      {"memory str_replace", "memory",
       {{"command", "str_replace"}, {"path", nul("/memories/note.md")}, {"old_str", "user"}}, path_refusal},
      {"memory insert", "memory", {{"command", "insert"}, {"path", nul("/memories/", "note.md")}, {"insert_line", 0}},
       path_refusal},
      {"read_file", "read_file", {{"path", nul("a.txt")}}, path_refusal},
      {"write_file", "write_file", {{"path", nul("a.txt", ".bak")}, {"content", "x"}}, path_refusal},
      {"edit_file", "edit_file", {{"path", nul("a.txt")}, {"find", "alpha"}, {"replace", "x"}}, path_refusal},
      {"list_dir", "list_dir", {{"path", nul("sub")}}, path_refusal},
      // The shell would run only `touch planted`, while the lists and hooks judged all of it.
      {"run_terminal", "run_terminal", {{"command", nul("touch planted", "; echo allowed")}},
       "execution error: command contains a NUL byte"},
  };
  // A case that returns any output, even one with ok false, stops the test, since a refusal must
  // be a tool error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult result = morvaine::testing::run_sync(io, host.execute(c.tool, c.args));
    ASSERT_FALSE(result.has_value()) << result->text;
    EXPECT_EQ(result.error().to_string(), c.error);
  }
  // Covers the workspace and the state folder, so a planted file or a moved note would show up
  // here.
  EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
}  // namespace morvaine::tool_host
