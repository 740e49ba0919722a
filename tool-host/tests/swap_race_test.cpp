// Another process swaps a folder of the workspace (and one of the memories folder) for a
// link to outside and back, as fast as it can, while every file tool works through it:
// nothing outside may be read, listed, found or changed.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "morvaine/platform/confined_fs.hpp"
#include "morvaine/testing/folder_swapper.hpp"
#include "morvaine/tool_host/host.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Written into every file outside the workspace. Its appearance in any tool output means a tool
// read through the link.
constexpr std::string_view kSecret = "SECRET";
// Both images start with these same bytes and differ only in their tail, so only the tail shows
// which folder was read.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);

//! Every file and its content below `dir`.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    files[entry.path().lexically_relative(dir)] = entry.is_regular_file() ? read_text(entry.path()) : "<folder>";
  }
  return files;
}

// The parameter is passed to `set_kernel_path_resolution`, so every call in the test runs under
// both ways of resolving paths. TearDown sets the value back to true whichever case ran.
class SwapRace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::set_kernel_path_resolution(GetParam()); }
  void TearDown() override { platform::set_kernel_path_resolution(true); }
};

INSTANTIATE_TEST_SUITE_P(Resolution, SwapRace, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Kernel" : "ComponentWalk"; });

TEST_P(SwapRace, NoToolReachesOutsideThroughAFolderSwappedForALink) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "ws";
  const fs::path outside = dir.path() / "outside";
  const fs::path memories = dir.path() / "state/memories";
  morvaine::testing::ScopedEnv state("MORVAINE_STATE_DIR", (dir.path() / "state").c_str());
  write_text(root / "sub/f.txt", "x inside\n");
  write_text(root / "sub/shot.png", kPng + "in");
  write_text(outside / "f.txt", "x SECRET\n");
  write_text(outside / "shot.png", kPng + "SECRET");
  write_text(outside / "secret_marker", "");
  write_text(memories / "notes/f.md", "x inside\n");
  // These links pointing to `outside` exist before the swappers start, and each swapper is given
  // one of them next to the real folder.
  fs::create_directory_symlink(outside, root / "swap");
  fs::create_directory_symlink(outside, memories / "swap");
  // The snapshot is taken after the links are made, and the recursive walk does not follow
  // directory links, so it holds only outside's own files.
  const auto outside_before = snapshot(outside);

  auto policy = std::make_shared<SessionPolicy>();
  policy->level = AutonomyLevel::FullAuto;
  ToolRegistry host = ToolRegistry::create({root}, policy, testing::blocking_pool());
  boost::asio::io_context io;

  struct Call {
    const char* tool;
    Json args;
  };
  // The two `edit_file` calls undo each other, and `write_file` rewrites the same content, so the
  // inside file keeps its text. The `planted` writes try to create new files, which must not show
  // up in the outside snapshot.
  const Call calls[] = {
      {"read_file", {{"path", "sub/f.txt"}}},
      {"view_image", {{"path", "sub/shot.png"}}},
      {"list_dir", {{"path", "sub"}}},
      {"grep", {{"pattern", "SECRET"}, {"path", "sub"}}},
      {"file_search", {{"query", "sub/**"}}},
      {"write_file", {{"path", "sub/f.txt"}, {"content", "x inside\n"}}},
      {"edit_file", {{"path", "sub/f.txt"}, {"find", "x"}, {"replace", "y"}}},
      {"edit_file", {{"path", "sub/f.txt"}, {"find", "y"}, {"replace", "x"}}},
      {"write_file", {{"path", "sub/new/planted.txt"}, {"content", "planted"}}},
      {"memory", {{"command", "view"}, {"path", "/memories/notes/f.md"}}},
      {"memory", {{"command", "view"}, {"path", "/memories/notes/"}}},
      {"memory", {{"command", "create"}, {"path", "/memories/notes/planted.md"}, {"file_text", "planted"}}},
  };
  std::map<std::string, int> inside;  // calls that went through the real folder
  {
    // The swappers live only inside this block. They are stopped before outside is compared, so no
    // swap can change it during the check.
    morvaine::testing::FolderSwapper workspace_swap(root / "sub", root / "swap");
    morvaine::testing::FolderSwapper memories_swap(memories / "notes", memories / "swap");
    for (int i = 0; i < 200; ++i) {
      for (const Call& call : calls) {
        ToolResult result = morvaine::testing::run_sync(io, host.execute(call.tool, call.args));
        // A refusal is not a failure here. Results that come back, including those with `ok`
        // false, are still searched for outside content.
        if (!result) continue;  // refused: a path that led out, or a folder missing mid-swap
        std::string seen = result->text;
        for (const auto& image : result->images) seen += image.data;
        ASSERT_EQ(seen.find(kSecret), std::string::npos) << call.tool << " read outside: " << seen;
        ASSERT_EQ(seen.find("secret_marker"), std::string::npos) << call.tool << " listed outside: " << seen;
        ASSERT_EQ(seen.find("U0VDUkVU"), std::string::npos) << call.tool << " viewed outside";  // base64 of SECRET
        // Only successful calls are counted, to show below that the tools also worked through the
        // real folder.
        if (result->ok) ++inside[call.tool];
      }
    }
    // With no swap at all the loop would only prove that tools work on a still folder.
    EXPECT_GT(workspace_swap.swaps(), 0);
    EXPECT_GT(memories_swap.swaps(), 0);
  }
  EXPECT_EQ(snapshot(outside), outside_before);
  // Every tool but grep must have succeeded at least once through the real folder.
  for (const char* tool :
       {"read_file", "view_image", "list_dir", "file_search", "write_file", "edit_file", "memory"}) {
    EXPECT_GT(inside[tool], 0) << tool << " never got through the real folder";
  }
}

}  // namespace
}  // namespace morvaine::tool_host
