/*
 * Checks resolve_workspace_path, which takes a path as written and returns it under a workspace
 * root or refuses it as an escape, against a real temporary tree of folders and symbolic links.
 * ".." is applied to the text, while links are followed to their real target, and a link that
 * leads out, dangles outside or loops is refused. Extra roots made by Workspace::create widen only
 * the Workspace holding them, and real_path, same_path_components and the refusal message are
 * checked on their own.
 */
#include "morvaine/platform/workspace_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using morvaine::platform::path_escape_message;
using morvaine::platform::real_path;
using morvaine::platform::resolve_workspace_path;
using morvaine::platform::same_path_components;
using morvaine::platform::Workspace;

namespace {

// A real file tree:
//   <tmp>/ws/src/a.rs
//   <tmp>/ws/inside -> src            (relative link that stays inside)
//   <tmp>/ws/inside_abs -> <tmp>/ws/src
//   <tmp>/ws/round -> ../ws/src       (leaves and comes back)
//   <tmp>/ws/out -> <tmp>/outside     (leads out)
//   <tmp>/ws/out_file -> <tmp>/outside/secret.txt
//   <tmp>/ws/dangling -> <tmp>/outside/new.txt  (target missing: a write would create it)
//   <tmp>/ws/chain -> inside_chain2 -> ../outside
//   <tmp>/ws/loop_a <-> loop_b
//   <tmp>/ws2/x, <tmp>/outside/secret.txt, <tmp>/root_link -> ws
class WorkspacePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "wspath-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with a unique name, hence the writable buffer of templ.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // canonical removes any link in the temp folder's own path, so paths built from tmp_ compare
    // equal to the real paths links lead to.
    tmp_ = fs::canonical(templ);
    ws_ = tmp_ / "ws";
    fs::create_directories(ws_ / "src");
    fs::create_directories(tmp_ / "ws2");
    fs::create_directories(tmp_ / "outside");
    std::ofstream(ws_ / "src" / "a.rs") << "fn main() {}\n";
    std::ofstream(tmp_ / "outside" / "secret.txt") << "secret\n";
    // Relative link targets count from the link's folder: "src" means ws/src, and "../ws/src"
    // leaves ws and comes back.
    fs::create_directory_symlink("src", ws_ / "inside");
    fs::create_directory_symlink(ws_ / "src", ws_ / "inside_abs");
    fs::create_directory_symlink("../ws/src", ws_ / "round");
    fs::create_directory_symlink(tmp_ / "outside", ws_ / "out");
    fs::create_symlink(tmp_ / "outside" / "secret.txt", ws_ / "out_file");
    // new.txt is never created, so this link dangles.
    fs::create_symlink(tmp_ / "outside" / "new.txt", ws_ / "dangling");
    fs::create_symlink("inside_chain2", ws_ / "chain");
    // chain reaches tmp/outside in two hops, the second link doing the leaving.
    fs::create_symlink("../outside", ws_ / "inside_chain2");
    // loop_a and loop_b name each other, so following them never ends.
    fs::create_symlink("loop_b", ws_ / "loop_a");
    fs::create_symlink("loop_a", ws_ / "loop_b");
    fs::create_directory_symlink("ws", tmp_ / "root_link");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing when SetUp stopped partway.
    fs::remove_all(tmp_, ec);
  }

  fs::path tmp_;
  fs::path ws_;
};

TEST(WorkspacePathMessage, QuotesTheArgumentAsWritten) {
  EXPECT_EQ(path_escape_message("../x/./"), "path escapes workspace root: ../x/./");
}

TEST_F(WorkspacePathTest, ResolutionTable) {
  struct Case {
    std::string name;
    std::string arg;
    std::optional<fs::path> expected;  // nothing: refused as an escape
  };
  const std::string t = tmp_.string();
  // Accepted paths keep the names as written, links included, minus "." and extra slashes;
  // "a/../../ws/b" steps through ws/a, ws, tmp, tmp/ws and ends at tmp/ws/b, inside. "ws2" shares
  // the text "ws" but not the component and "WS" differs in case, so both are refused;
  // "out/new/file" is refused although nothing below out exists, and "out/../src" drops out before
  // it is ever followed.
  const Case cases[] = {
      {"relative", "src/a.rs", ws_ / "src/a.rs"},
      {"dots_and_slashes", "./src//a.rs/", ws_ / "src/a.rs"},
      {"empty_is_root", "", ws_},
      {"dot_is_root", ".", ws_},
      {"missing_file_inside", "new/dir/file.txt", ws_ / "new/dir/file.txt"},
      {"dotdot_alone", "..", std::nullopt},
      {"dotdot_sibling", "../other/x", std::nullopt},
      {"dotdot_comes_back", "a/../../ws/b", ws_ / "b"},
      {"dotdot_above_slash", "../../../../../../../../../../../../../../x", std::nullopt},
      {"absolute_inside", t + "/ws/src/a.rs", ws_ / "src/a.rs"},
      {"absolute_outside", "/etc/passwd", std::nullopt},
      {"absolute_above_slash", "/..", std::nullopt},
      {"sibling_with_common_text_prefix", t + "/ws2/x", std::nullopt},
      {"names_compare_with_case", t + "/WS/src/a.rs", std::nullopt},
      {"backslash_is_a_name_character", "..\\x", ws_ / "..\\x"},
      {"link_inside_relative", "inside/a.rs", ws_ / "inside/a.rs"},
      {"link_inside_absolute", "inside_abs/a.rs", ws_ / "inside_abs/a.rs"},
      {"link_out_and_back", "round/a.rs", ws_ / "round/a.rs"},
      {"link_out_dir", "out/secret.txt", std::nullopt},
      {"link_out_itself", "out", std::nullopt},
      {"link_out_missing_below", "out/new/file", std::nullopt},
      {"link_out_file", "out_file", std::nullopt},
      {"dangling_link_out", "dangling", std::nullopt},
      {"link_chain_out", "chain/secret.txt", std::nullopt},
      {"link_loop", "loop_a", std::nullopt},
      {"dotdot_through_link_is_lexical", "out/../src/a.rs", ws_ / "src/a.rs"},
      // A NUL would cut the name short at the system call, after every check saw all of it.
      {"nul_alone", std::string("\0", 1), std::nullopt},
      {"nul_after_a_folder", std::string("src/\0", 5), std::nullopt},
      {"nul_inside_a_name", std::string("src/a.rs\0.txt", 14), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses a Workspace with ws_ as its only root.
    auto got = resolve_workspace_path(Workspace{ws_}, c.arg);
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      // native() compares the exact text, so a leftover "." or trailing slash would fail.
      EXPECT_EQ(got->native(), c.expected->native());
    } else {
      // The message is evaluated only on failure, when got holds a value.
      EXPECT_FALSE(got.has_value()) << got->native();
    }
  }
}

TEST_F(WorkspacePathTest, RootReachedThroughALinkIsJudgedByItsRealPath) {
  const Workspace workspace{tmp_ / "root_link"};
  auto inside = resolve_workspace_path(workspace, "inside/a.rs");
  ASSERT_TRUE(inside.has_value());
  // The result is built on the root as named, not on the real ws path.
  EXPECT_EQ(inside->native(), (workspace.root / "inside/a.rs").native());
  EXPECT_FALSE(resolve_workspace_path(workspace, "out/secret.txt").has_value());
  // The real folder named directly is lexically outside the link's name.
  EXPECT_FALSE(resolve_workspace_path(workspace, (ws_ / "src").string()).has_value());
  EXPECT_EQ(real_path(workspace.root / "inside/a.rs"), ws_ / "src/a.rs");
  // "out" leads to tmp/outside, and the missing new/file is appended to that real path.
  EXPECT_EQ(real_path(workspace.root / "out/new/file"), tmp_ / "outside/new/file");
  // The loop has no real path.
  EXPECT_FALSE(real_path(ws_ / "loop_a").has_value());
}

TEST_F(WorkspacePathTest, ExtraRootsWidenOnlyTheirOwnWorkspace) {
  const fs::path other = tmp_ / "other";
  fs::create_directories(other);
  std::ofstream(other / "x") << "x";

  const Workspace plain{ws_};
  EXPECT_FALSE(resolve_workspace_path(plain, "../other/x").has_value());

  // The copy of other written with a trailing "//" is dropped, leaving two roots in the order
  // given, each without trailing slashes; third need not exist.
  const Workspace wide = Workspace::create(ws_.string() + "/", {other, fs::path(other.string() + "//"), tmp_ / "third"});
  ASSERT_EQ(wide.extra_roots.size(), 2u);
  EXPECT_EQ(wide.extra_roots[0], other);
  EXPECT_EQ(wide.extra_roots[1], tmp_ / "third");

  auto got = resolve_workspace_path(wide, "../other/x");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->native(), (other / "x").native());
  // A path under the missing third root is accepted like a missing path inside ws.
  EXPECT_TRUE(resolve_workspace_path(wide, (tmp_ / "third/new").string()).has_value());
  EXPECT_FALSE(resolve_workspace_path(wide, "../outside/secret.txt").has_value());
  // Another session on the same root does not inherit them.
  EXPECT_FALSE(resolve_workspace_path(plain, "../other/x").has_value());

  // A link from the workspace into an extra root is fine; one past it is not.
  fs::create_directory_symlink(other, ws_ / "to_other");
  EXPECT_TRUE(resolve_workspace_path(wide, "to_other/x").has_value());
  EXPECT_FALSE(resolve_workspace_path(plain, "to_other/x").has_value());
  // Extra roots give no pass to out, which leads to tmp/outside.
  EXPECT_FALSE(resolve_workspace_path(wide, "out/secret.txt").has_value());
  // A link inside an extra root that leads out of every allowed root is refused.
  fs::create_directory_symlink(tmp_ / "outside", other / "leak");
  // The path enters other by name, yet leak inside it leads to tmp/outside, so it is refused.
  EXPECT_FALSE(resolve_workspace_path(wide, "../other/leak/secret.txt").has_value());
}

TEST(WorkspacePathComponents, CompareByWholeComponents) {
  // Repeated and trailing slashes and "." do not change the components.
  EXPECT_TRUE(same_path_components("/x", "//x/"));
  EXPECT_TRUE(same_path_components("/x/./y", "/x/y"));
  EXPECT_FALSE(same_path_components("/x/../y", "/y"));  // `..` stays a component
  // Case counts, and a relative path never equals an absolute one.
  EXPECT_FALSE(same_path_components("/X", "/x"));
  EXPECT_FALSE(same_path_components("x", "/x"));
}

}  // namespace
