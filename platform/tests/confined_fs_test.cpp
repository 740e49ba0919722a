// Opening paths below their roots: links that stay inside work, links that lead out are
// refused like a `..`, and a folder swapped for a link at any moment never leads out;
// with the kernel's openat2 and with the component walk used where it is missing.
#include "morvaine/platform/confined_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "morvaine/testing/files.hpp"
#include "morvaine/testing/folder_swapper.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::platform {
namespace {

namespace fs = std::filesystem;
using morvaine::testing::read_file;
using morvaine::testing::write_file;

std::string read_fd(int fd) {
  std::string bytes;
  std::string error;
  EXPECT_TRUE(read_open_file(fd, 0, bytes, error)) << error;
  return bytes;
}

//! Each test runs with the kernel's openat2 first and with the component walk alone.
class ConfinedFsTest : public ::testing::TestWithParam<bool> {
 protected:
  // <tmp>/ws/src/a.rs, and links:
  //   inside -> src, inside_abs -> <tmp>/ws/src, round -> ../ws/src, file_link -> src/a.rs,
  //   up -> .. (inside src), out -> <tmp>/outside, out_file -> <tmp>/outside/secret.txt,
  //   dangling -> <tmp>/outside/new.txt, chain -> hop -> ../outside, loop_a <-> loop_b,
  //   magic -> /proc/self/cwd
  void SetUp() override {
    set_kernel_path_resolution(GetParam());
    tmp_ = fs::canonical(dir_.path());
    ws_ = tmp_ / "ws";
    write_file(ws_ / "src/a.rs", "fn main() {}\n");
    write_file(tmp_ / "outside/secret.txt", "SECRET");
    fs::create_directory_symlink("src", ws_ / "inside");
    fs::create_directory_symlink(ws_ / "src", ws_ / "inside_abs");
    fs::create_directory_symlink("../ws/src", ws_ / "round");
    fs::create_symlink("src/a.rs", ws_ / "file_link");
    fs::create_directory_symlink("..", ws_ / "src/up");
    fs::create_directory_symlink(tmp_ / "outside", ws_ / "out");
    fs::create_symlink(tmp_ / "outside/secret.txt", ws_ / "out_file");
    fs::create_symlink(tmp_ / "outside/new.txt", ws_ / "dangling");
    fs::create_symlink("hop", ws_ / "chain");
    fs::create_symlink("../outside", ws_ / "hop");
    fs::create_symlink("loop_b", ws_ / "loop_a");
    fs::create_symlink("loop_a", ws_ / "loop_b");
    fs::create_directory_symlink("/proc/self/cwd", ws_ / "magic");
  }
  void TearDown() override { set_kernel_path_resolution(true); }

  ConfinedRoots roots(std::vector<fs::path> extras = {}) {
    auto opened = ConfinedRoots::open(Workspace::create(ws_, std::move(extras)));
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
  }

  morvaine::testing::TempDir dir_;
  fs::path tmp_;
  fs::path ws_;
};

INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedFsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Kernel" : "ComponentWalk"; });

TEST_P(ConfinedFsTest, OpensWhatStaysInsideAndRefusesWhatLeadsOut) {
  // What an open gives: the file's bytes, an escape, or the system's error.
  using Outcome = std::variant<std::string, PathError>;
  struct Case {
    std::string name;
    std::string path;
    Outcome expected;
  };
  const std::string content = "fn main() {}\n";
  const Case cases[] = {
      {"plain", "src/a.rs", content},
      {"relative_link", "inside/a.rs", content},
      {"absolute_link_inside", "inside_abs/a.rs", content},
      {"link_out_and_back", "round/a.rs", content},
      {"link_at_the_end", "file_link", content},
      {"dotdot_of_a_link", "src/up/src/a.rs", content},
      {"absolute_argument", (ws_ / "src/a.rs").string(), content},
      {"dotdot_out", "../outside/secret.txt", PathError::escape()},
      {"absolute_outside", (tmp_ / "outside/secret.txt").string(), PathError::escape()},
      {"folder_link_out", "out/secret.txt", PathError::escape()},
      {"file_link_out", "out_file", PathError::escape()},
      {"dangling_link_out", "dangling", PathError::escape()},
      {"chain_out", "chain/secret.txt", PathError::escape()},
      {"magic_link", "magic/etc/passwd", PathError::escape()},
      {"nul_byte", std::string("src/a.rs\0x", 10), PathError::escape()},
      {"loop", "loop_a", PathError::system(ELOOP)},
      {"missing", "src/none", PathError::system(ENOENT)},
      {"below_a_file", "src/a.rs/x", PathError::system(ENOTDIR)},
  };
  const ConfinedRoots r = roots();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = r.open(c.path, O_RDONLY | O_NONBLOCK);
    if (const auto* error = std::get_if<PathError>(&c.expected)) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *error) << opened.error().code;
    } else {
      ASSERT_TRUE(opened.has_value()) << opened.error().escapes << " " << opened.error().code;
      EXPECT_EQ(read_fd(opened->get()), std::get<std::string>(c.expected));
    }
  }
  // The root itself, and a link at the end that must not be followed.
  auto root = r.open("", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(root.has_value());
  struct stat st {};
  ASSERT_EQ(::fstat(root->get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(r.open("file_link", O_RDONLY | O_NOFOLLOW).error(), PathError::system(ELOOP));
}

TEST_P(ConfinedFsTest, ParentsAreCreatedOnlyInsideAndSayWhereTheEntryReallyIs) {
  const ConfinedRoots r = roots();
  auto parent = r.parent("inside/new/deep/file.txt", {.create_folders = true});
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->name, "file.txt");
  EXPECT_EQ(parent->real_path, ws_ / "src/new/deep/file.txt");
  ASSERT_EQ(write_file_atomically_at(parent->dir.get(), parent->name, "made"), std::nullopt);
  EXPECT_EQ(read_file(ws_ / "src/new/deep/file.txt"), "made");

  // A link at the end names its target, or itself when it is to be replaced or removed.
  auto followed = r.parent("file_link");
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->real_path, ws_ / "src/a.rs");
  auto itself = r.parent("file_link", {.follow_last = false});
  ASSERT_TRUE(itself.has_value());
  EXPECT_EQ(itself->name, "file_link");

  // Nothing is created on the way out.
  EXPECT_EQ(r.parent("out/made/x", {.create_folders = true}).error(), PathError::escape());
  EXPECT_EQ(r.parent("dangling").error(), PathError::escape());
  EXPECT_FALSE(fs::exists(tmp_ / "outside/made"));
  EXPECT_EQ(r.parent("").error(), PathError::system(EISDIR));

  // Where a path would lead, as far as it exists.
  auto at = r.locate("inside/not/yet/there");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(r.real_path(*at).value(), ws_ / "src/not/yet/there");
  EXPECT_EQ(r.real_path(r.locate("chain/x").value()).error(), PathError::escape());
}

TEST_P(ConfinedFsTest, ExtraRootsAndNarrowedRootsHaveTheirOwnBounds) {
  write_file(tmp_ / "other/x", "other");
  fs::create_directory_symlink(tmp_ / "other", ws_ / "to_other");
  fs::create_directory_symlink("../../outside", tmp_ / "other/leak");

  // A link from the root into an extra root is inside; past it is not.
  const ConfinedRoots wide = roots({tmp_ / "other"});
  EXPECT_EQ(read_fd(wide.open("to_other/x", O_RDONLY).value().get()), "other");
  EXPECT_EQ(read_fd(wide.open("../other/x", O_RDONLY).value().get()), "other");
  EXPECT_EQ(wide.open("../other/leak/secret.txt", O_RDONLY).error(), PathError::escape());
  EXPECT_EQ(roots().open("to_other/x", O_RDONLY).error(), PathError::escape());

  // A sub-folder as a root of its own: the rest of the workspace is outside it.
  auto sub = roots().narrow(ws_ / "src");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(read_fd(sub->open("a.rs", O_RDONLY).value().get()), "fn main() {}\n");
  EXPECT_EQ(sub->open("../file_link", O_RDONLY).error(), PathError::escape());
  // Out through a link and back in is inside; out and elsewhere is not.
  EXPECT_EQ(read_fd(sub->open("up/src/a.rs", O_RDONLY).value().get()), "fn main() {}\n");
  EXPECT_EQ(sub->open("up/file_link", O_RDONLY).error(), PathError::escape());
  EXPECT_EQ(roots().narrow(ws_ / "out").error(), PathError::escape());
}

TEST_P(ConfinedFsTest, WalksWithoutLinksNeverFollowOne) {
  auto root = ConfinedRoots::open(ws_).value().open("", O_PATH | O_DIRECTORY).value();
  EXPECT_TRUE(open_below_without_links(root.get(), "src", O_RDONLY | O_DIRECTORY).has_value());
  const auto link = open_below_without_links(root.get(), "inside", O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(link.has_value());
  EXPECT_FALSE(link.error().escapes);
  EXPECT_FALSE(open_below_without_links(root.get(), "inside/a.rs", O_RDONLY).has_value());
  EXPECT_EQ(open_below_without_links(root.get(), "../outside", O_RDONLY).error(), PathError::escape());
}

// Another process swaps a folder of the workspace for a link to outside and back, as
// fast as it can, while reads and writes go through it: none may reach the outside.
TEST_P(ConfinedFsTest, AFolderSwappedForALinkNeverLeadsOut) {
  write_file(ws_ / "sub/f", "inside");
  write_file(tmp_ / "outside/f", "SECRET");
  fs::create_directory_symlink(tmp_ / "outside", ws_ / "swap");
  const ConfinedRoots r = roots();
  std::optional<morvaine::testing::FolderSwapper> swapper(std::in_place, ws_ / "sub", ws_ / "swap");
  int read_inside = 0;
  int written = 0;
  for (int i = 0; i < 2000; ++i) {
    if (auto fd = r.open("sub/f", O_RDONLY)) {
      const std::string got = read_fd(fd->get());
      ASSERT_NE(got, "SECRET") << "read outside at iteration " << i;
      ++read_inside;
    }
    if (auto parent = r.parent("sub/f", {.create_folders = true})) {
      if (!write_file_atomically_at(parent->dir.get(), parent->name, "inside")) ++written;
    }
  }
  EXPECT_GT(swapper->swaps(), 0);
  swapper.reset();
  EXPECT_EQ(read_file(tmp_ / "outside/f"), "SECRET");
  // The swap really happened under the reads: some went through the folder, some were refused.
  EXPECT_GT(read_inside, 0);
  EXPECT_GT(written, 0);
}

}  // namespace
}  // namespace morvaine::platform
