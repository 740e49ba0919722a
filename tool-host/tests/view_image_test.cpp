// view_image on real files: types by leading bytes, the size limit, the allowed places.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "support/file_tools.hpp"
#include "morvaine/platform/base64.hpp"
#include "morvaine/platform/workspace_path.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::write_text;

// These are the leading bytes the tool takes as PNG. The length is given explicitly, and the cases
// below extend the bytes or cut them short.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);

class ViewImageTest : public ::testing::Test {
 protected:
  // The workspace lies outside the temporary directory (which is allowed as a whole):
  // in a scratch folder under /var/tmp, with TMPDIR unset so the temporary directory is
  // /tmp.
  ViewImageTest() {
    // mkdtemp replaces the XXXXXX in place, so pattern holds the created path afterwards.
    // canonical resolves any links along it, so every path built from base_ is already in resolved
    // form when compared with the tool's messages.
    std::string pattern = "/var/tmp/morvaine-view-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = fs::canonical(pattern);
    root_ = base_ / "ws";
    fs::create_directories(root_);
  }
  // This removes the whole scratch tree, including the workspace and the outside and extra
  // folders. The error_code overload keeps a failure from throwing out of the destructor.
  ~ViewImageTest() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // A fresh tool is built on every call, so extra_roots_ as set by the test at that moment is the
  // one used. An error result is recorded as a test failure and turned into an empty not-ok
  // output, so case loops keep going.
  ToolOutput view(Json args, std::shared_ptr<const SessionPolicy> policy = nullptr) {
    auto tool = make_view_image_tool(std::make_shared<const platform::Workspace>(platform::Workspace{root_, extra_roots_}),
                                     std::move(policy), testing::blocking_pool());
    ToolResult r = morvaine::testing::run_sync(io_, tool->call(std::move(args)));
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      return ToolOutput::of("", false);
    }
    return std::move(*r);
  }
  ToolOutput view_path(const std::string& path) { return view({{"path", path}}); }

  // This is a member, so TMPDIR is already unset before the constructor body runs, and it stays
  // unset while the test runs.
  morvaine::testing::ScopedEnv no_tmpdir_{"TMPDIR", nullptr};
  boost::asio::io_context io_;
  fs::path base_;
  fs::path root_;
  // These are extra roots handed to the Workspace. They are empty unless a test assigns them
  // before calling view.
  std::vector<fs::path> extra_roots_;
};

// The type is read from the content, never from the name: png_named.jpg is accepted as PNG and
// text.png is refused. Seven of the eight PNG bytes, or only two JPEG bytes, are too short. A RIFF
// file needs WEBP after its size field, so the WAVE one is refused.
TEST_F(ViewImageTest, TypeComesFromTheLeadingBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime;  // nullptr: not an image
  };
  // a.png is 8 + 492 = 500 bytes, still shown as 1 KB. Every image here smaller than 1024 bytes is
  // reported as 1 KB.
  const Case cases[] = {
      {"a.png", kPng + std::string(492, 'p'), "image/png"},
      {"png_named.jpg", kPng + "rest", "image/png"},
      {"short_png.png", kPng.substr(0, 7), nullptr},
      {"a.jpg", "\xff\xd8\xff\xe0 jfif", "image/jpeg"},
      {"two.jpg", "\xff\xd8", nullptr},
      {"old.gif", "GIF87a....", "image/gif"},
      {"new.gif", "GIF89a", "image/gif"},
      {"odd.gif", "GIF88a....", nullptr},
      {"a.webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"a.wav", "RIFF\x10\0\0\0WAVEfmt "s, nullptr},
      {"text.png", "just some text", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(root_ / c.name, c.bytes);
    auto out = view_path(c.name);
    if (c.mime == nullptr) {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.text, std::string(c.name) + " is not a PNG, JPEG, GIF or WebP image");
      EXPECT_TRUE(out.images.empty());
      continue;
    }
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, std::string("Viewed image ") + c.name + " (" + c.mime + ", 1 KB). It is attached for you to look at.");
    ASSERT_EQ(out.images.size(), 1u);
    EXPECT_EQ(out.images[0].media_type, c.mime);
    // The attachment is the file's exact bytes in base64, not a re-encoded image.
    EXPECT_EQ(out.images[0].data, platform::base64_encode(c.bytes));
  }
}

// 3,750,000 bytes is the largest size accepted, and its base64 form is 3,750,000 / 3 × 4 =
// 5,000,000 characters. Both that size and one byte more show as 3662 KB (3,750,000 / 1024 ≈
// 3662.1), so the refusal message gives equal figures.
TEST_F(ViewImageTest, SizeLimitAtOneByteEitherSide) {
  write_text(root_ / "exact.png", kPng + std::string(3'750'000 - 8, '\0'));
  auto exact = view_path("exact.png");
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(exact.text, "Viewed image exact.png (image/png, 3662 KB). It is attached for you to look at.");
  EXPECT_EQ(exact.images.at(0).data.size(), 5'000'000u);

  write_text(root_ / "over.png", kPng + std::string(3'750'001 - 8, '\0'));
  auto over = view_path("over.png");
  EXPECT_FALSE(over.ok);
  EXPECT_TRUE(over.images.empty());
  EXPECT_EQ(over.text,
            "over.png is 3662 KB; the limit is 3662 KB. Shrink it first, e.g. `sips -Z 1568 in.png --out "
            "/tmp/small.png` on macOS or `convert in.png -resize 1568x1568 /tmp/small.png`.");

  // 2,048,000 / 1024 is exactly 2000. Here three leading bytes are enough to be taken as JPEG.
  write_text(root_ / "photo.jpg", "\xff\xd8\xff" + std::string(2'048'000 - 3, 'j'));
  EXPECT_EQ(view_path("photo.jpg").text, "Viewed image photo.jpg (image/jpeg, 2000 KB). It is attached for you to look at.");
}

// Only the workspace root and the temporary directory are allowed. The extra root is refused even
// though the Workspace carries it.
TEST_F(ViewImageTest, OnlyTheWorkspaceAndTheTemporaryDirectory) {
  write_text(root_ / "shot.png", kPng);
  morvaine::testing::TempDir temp;  // under /tmp
  write_text(temp.path() / "s.png", kPng);
  write_text(base_ / "outside/x.png", kPng);
  write_text(base_ / "extra/e.png", kPng);
  extra_roots_ = {base_ / "extra"};
  fs::create_symlink(base_ / "outside/x.png", root_ / "link.png");
  fs::create_directories(root_ / "dir");
  // A FIFO is refused as not a file, the same way as the directory.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  const std::string outside_text =
      " is outside the workspace and the temp directory; only images there can be viewed. Save the screenshot under "
      "/tmp or the workspace.";
  struct Case {
    std::string path;
    std::string text;  // empty: viewed
  };
  // Surrounding whitespace is trimmed before lookup, but the message echoes the argument as given.
  // "../extra/e.png" passes the workspace escape check because it lands in an extra root, then
  // gets the outside text. "../outside/x.png" fails that check with the path_escape text.
  const Case cases[] = {
      {"  shot.png \t", ""},
      {(temp.path() / "s.png").string(), ""},
      {(root_ / "shot.png").string(), ""},
      {(base_ / "outside/x.png").string(), (base_ / "outside/x.png").string() + outside_text},
      {(base_ / "extra/e.png").string(), (base_ / "extra/e.png").string() + outside_text},
      {"../extra/e.png", "../extra/e.png" + outside_text},
      {"../outside/x.png", "path escapes workspace root: ../outside/x.png"},
      {"missing.png", "missing.png: No such file or directory"},
      {"dir", "dir is not a file"},
      {"pipe", "pipe is not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = view_path(c.path);
    if (c.text.empty()) {
      EXPECT_TRUE(out.ok) << out.text;
      EXPECT_EQ(out.text, "Viewed image " + c.path + " (image/png, 1 KB). It is attached for you to look at.");
      EXPECT_EQ(out.images.size(), 1u);
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.text, c.text);
      EXPECT_TRUE(out.images.empty());
    }
  }
  // A link inside the workspace that leads out is refused.
  auto link = view_path("link.png");
  EXPECT_FALSE(link.ok);
  EXPECT_TRUE(link.images.empty());
}

// A beforeReadFile hook whose matcher fits this path runs for this tool. A command that writes to
// stderr and exits with 2 refuses the read, and its stderr, without the trailing newline, becomes
// the output text.
TEST_F(ViewImageTest, HooksAndArguments) {
  write_text(root_ / "shot.png", kPng);
  auto policy = std::make_shared<SessionPolicy>();
  policy->hooks.root = root_;
  policy->hooks.hooks = {{"beforeReadFile", {HookDef{.command = "echo 'no screenshots' >&2; exit 2", .matcher = "shot"}}}};
  auto denied = view({{"path", "shot.png"}}, policy);
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.text, "no screenshots");

  auto tool = make_view_image_tool(testing::workspace_of(root_), nullptr, testing::blocking_pool());
  // Arguments may be an object or a one-element array. An empty array fails on length and a number
  // for path fails on type, and both come back as errors rather than outputs.
  EXPECT_EQ(morvaine::testing::run_sync(io_, tool->call(Json::array())).error().to_string(),
            "invalid arguments: invalid length 0, expected struct ImageArgs with 1 element");
  EXPECT_EQ(morvaine::testing::run_sync(io_, tool->call({{"path", 3}})).error().to_string(),
            "invalid arguments: invalid type: integer `3`, expected a string");
  EXPECT_TRUE(view(Json::array({"shot.png"})).ok);
}

}  // namespace
}  // namespace morvaine::tool_host
