// view_image: an image file of the workspace or the temporary directory, attached to
// the output as Base64 for the model to look at.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/file_tools.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/base64.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/tool_host/hook_runner.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using platform::json_member;

// The model reads this as the tool's description; the 3.75 MB it states matches kMaxImageBytes,
// and the formats it lists are the ones image_type recognises.
constexpr std::string_view kViewImageDescription =
    "Look at an image file: a screenshot you just captured, a rendered design, a chart. args: {path}. The image is "
    "attached so you can see it. `path` is workspace-relative or an absolute path under the temp directory (e.g. "
    "/tmp/shot.png). PNG, JPEG, GIF or WebP, up to 3.75 MB. To capture one first, run e.g. macOS `screencapture -x "
    "/tmp/s.png`, iOS Simulator `xcrun simctl io booted screenshot /tmp/s.png`, Android `adb exec-out screencap -p > "
    "/tmp/s.png`, or a web page `npx playwright screenshot <url> /tmp/s.png`. Use it to check UI work visually "
    "instead of guessing what it looks like. The chat only shows a thumbnail for images up to about 1.1 MB; larger "
    "ones still reach you but the user sees no preview, so shrink big screenshots first, e.g. macOS `sips -Z 1568 "
    "in.png --out /tmp/small.png`.";

//! Files larger than this many bytes are refused (a file of exactly this size passes).
constexpr std::uint64_t kMaxImageBytes = 3'750'000;

// The call's arguments: one member, "path", read through kImageArgs.
struct ImageArgs {
  std::string path;
};

constexpr auto kImageArgs = platform::json_record<ImageArgs>("ImageArgs", {json_member<&ImageArgs::path>("path")});

void read_from_json(platform::JsonValueReader& r, ImageArgs& out) { kImageArgs.read(r, out); }

//! The media type told by the file's first bytes; nothing for anything else.
std::optional<std::string_view> image_type(std::string_view bytes) {
  // Signatures are tried in order, each only when enough bytes are present: eight for PNG, three
  // for JPEG, six for GIF, and twelve for WebP because its second tag sits at bytes 8 to 11. A
  // shorter or unmatched prefix yields nothing.
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (bytes.size() < 3) return std::nullopt;
  if (bytes.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (bytes.size() < 6) return std::nullopt;
  if (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a") return "image/gif";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

//! The path with every link resolved, which must exist; nothing, and the system's
//! error text in `error`, otherwise.
std::optional<fs::path> canonical_path(const fs::path& path, std::string& error) {
  // realpath takes a C string, which would end at the first NUL and so name a different path; such
  // paths are refused before the call.
  if (platform::has_nul_byte(path.native())) {
    error = kNulInPath;
    return std::nullopt;
  }
  // With a null buffer realpath allocates the result, which is freed right after it is copied. It
  // fails when any component is missing, so the target must exist.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    error = platform::errno_text(errno);
    return std::nullopt;
  }
  fs::path out(real);
  std::free(real);
  return out;
}

//! Where images may be viewed from: the workspace and the temporary directory.
std::vector<fs::path> allowed_bases(const fs::path& root) {
  std::vector<fs::path> bases;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  // Each base is made canonical like the target, so a base reached through a link still compares
  // equal. A temp directory that cannot be found, or any base that does not exist, is dropped. The
  // order root, temp directory, /tmp decides which match wins in view.
  for (const fs::path& base : {root, ec ? fs::path() : temp, fs::path("/tmp")}) {
    if (base.empty()) continue;
    std::string error;
    if (auto real = canonical_path(base, error)) bases.push_back(std::move(*real));
  }
  return bases;
}

ToolOutput view(const platform::Workspace& workspace, const std::string& path) {
  const fs::path& root = workspace.root;
  // Error outputs name the path as the caller gave it, before trimming.
  const auto failed = [&](std::string_view error) { return ToolOutput::of(fmt::format("{}: {}", path, error), false); };
  const std::string candidate(platform::trim(path));
  fs::path target(candidate);
  // Relative paths are resolved inside the workspace by locate; absolute ones are taken as written
  // and confined only by the base check below.
  if (!target.is_absolute()) {
    auto located = file_tools::locate(workspace, candidate);
    if (!located) {
      // Only I/O failures keep their own text; every other locate failure is reported as the path
      // escaping the workspace.
      if (located.error().kind == ToolError::Kind::Io) return failed(located.error().detail);
      return ToolOutput::of(platform::path_escape_message(candidate), false);
    }
    target = located->lexical();
  }
  std::string error;
  const auto real = canonical_path(target, error);
  if (!real) return failed(error);
  const auto outside = [&] {
    return ToolOutput::of(fmt::format("{} is outside the workspace and the temp directory; only images there can be "
                                      "viewed. Save the screenshot under /tmp or the workspace.",
                                      path),
                          false);
  };
  std::optional<fs::path> base;
  for (auto& allowed : allowed_bases(root)) {
    // The first allowed base containing the canonical target is the one the file is reopened
    // under.
    if (platform::starts_with_components(*real, allowed)) {
      base = std::move(allowed);
      break;
    }
  }
  if (!base) return outside();

  const auto too_big = [&](std::uint64_t size) {
    return ToolOutput::of(fmt::format("{} is {} KB; the limit is {} KB. Shrink it first, e.g. `sips -Z 1568 in.png "
                                      "--out /tmp/small.png` on macOS or `convert in.png -resize 1568x1568 "
                                      "/tmp/small.png`.",
                                      path, size / 1024, kMaxImageBytes / 1024),
                          false);
  };
  // Opened below the base it was found in: a folder on the way swapped for a link since
  // the check cannot lead the open anywhere else. It never waits on a pipe.
  auto bounds = platform::ConfinedRoots::open(*base);
  if (!bounds) return failed(platform::errno_text(bounds.error().code));
  // The path is reopened relative to its base, so base plus the relative part gives back the
  // canonical target. An open that the roots judge to leave the base is reported like any outside
  // path.
  auto opened = bounds->open(real->lexically_relative(*base).native(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    if (opened.error().escapes) return outside();
    return failed(platform::errno_text(opened.error().code));
  }
  const platform::UniqueFd fd = std::move(*opened);
  struct stat st {};
  // Size and type come from the opened descriptor, not the path, so they describe the very file
  // read below.
  if (::fstat(fd.get(), &st) != 0) return failed(platform::errno_text(errno));
  // Directories, devices and pipes are refused here, after the non-blocking open has succeeded.
  if (!S_ISREG(st.st_mode)) return ToolOutput::of(fmt::format("{} is not a file", path), false);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) return too_big(static_cast<std::uint64_t>(st.st_size));
  // At most one byte past the limit is read, in case it grew.
  std::string bytes(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxImageBytes) + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(platform::errno_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    // Growth only follows a file that got longer after fstat. A 1000-byte file gets a 1001-byte
    // buffer; if 1001 bytes arrive it doubles to 2002, and so on, never beyond kMaxImageBytes + 1.
    // Filling that last size ends the loop with have over the limit.
    if (have == bytes.size() && have <= kMaxImageBytes) bytes.resize(std::min<std::size_t>(have * 2, kMaxImageBytes + 1));
  }
  // The size reported here is what was read, which can exceed the earlier stat size.
  if (have > kMaxImageBytes) return too_big(have);
  bytes.resize(have);

  const auto type = image_type(bytes);
  if (!type) return ToolOutput::of(fmt::format("{} is not a PNG, JPEG, GIF or WebP image", path), false);
  // Sizes round down to whole KB, and anything under 1024 bytes shows as 1 KB: 500 bytes shows 1,
  // 2047 shows 1, 2048 shows 2.
  const std::size_t kb = bytes.size() < 1024 ? 1 : bytes.size() / 1024;
  ToolOutput out = ToolOutput::of(
      fmt::format("Viewed image {} ({}, {} KB). It is attached for you to look at.", path, *type, kb));
  // The bytes go out Base64-encoded, tagged with the media type found from their content rather
  // than from the file name.
  out.images.push_back({std::string(*type), platform::base64_encode(bytes)});
  return out;
}

class ViewImageTool final : public Tool {
 public:
  ViewImageTool(std::shared_ptr<const platform::Workspace> workspace, std::shared_ptr<const SessionPolicy> policy,
                platform::BlockingPool& pool)
      : workspace_(std::move(workspace)), policy_(std::move(policy)), pool_(pool) {}

  std::string_view name() const override { return "view_image"; }
  // No traits are set, unlike web_fetch's inspector traits.
  ToolTraits traits() const override { return {}; }
  std::string_view description() const override { return kViewImageDescription; }

  // The before-read hook runs first and may answer in place of the tool. Only when it lets the
  // call through does view run, through offload on pool_.
  boost::asio::awaitable<ToolResult> call(Json args) override {
    auto parsed = platform::read_json_value_as<ImageArgs>(args);
    if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
    const std::string path = std::move(parsed->path);

    std::optional<ToolOutput> blocked = co_await file_tools::run_before_read_file(policy_.get(), path);
    if (blocked) co_return std::move(*blocked);
    auto work = [this, &path]() -> ToolResult { return view(*workspace_, path); };
    co_return co_await file_tools::offload(pool_, work);
  }

 private:
  std::shared_ptr<const platform::Workspace> workspace_;
  std::shared_ptr<const SessionPolicy> policy_;
  // A reference, so the pool must outlive the tool.
  platform::BlockingPool& pool_;
};

}  // namespace

// The workspace and policy stay shared with the caller; the pool is held by reference.
std::shared_ptr<Tool> make_view_image_tool(std::shared_ptr<const platform::Workspace> workspace,
                                           std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool) {
  return std::make_shared<ViewImageTool>(std::move(workspace), std::move(policy), pool);
}

}  // namespace morvaine::tool_host
