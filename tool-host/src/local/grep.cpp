// grep: the lines of the workspace's text files that hold a literal or match a regular
// expression, as "path:line:text", at most 200.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "support/file_tools.hpp"
#include "support/search_tools.hpp"
#include "support/search_walk.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using platform::json_member;
using platform::JsonFieldRule;

constexpr std::string_view kGrepDescription =
    "Search file contents; returns path:line:text (max 200). args: {pattern, path?, is_regexp?, include?}. Set "
    "is_regexp:true to use a regular expression — prefer one alternation like `foo|bar|baz` over three separate "
    "searches. `include` is a glob (e.g. \"src/**/*.ts\") limiting which files are searched.";

constexpr std::size_t kMaxMatches = 200;
//! Matching lines longer than this many bytes (once trimmed) are cut.
constexpr std::size_t kLineByteLimit = 400;

struct GrepArgs {
  std::string pattern;
  std::string path;
  bool is_regexp = false;
  std::optional<std::string> include;
};

constexpr auto kGrepArgs = platform::json_record<GrepArgs>(
    "GrepArgs", {
                    json_member<&GrepArgs::pattern>("pattern"),
                    json_member<&GrepArgs::path>("path", JsonFieldRule::Defaulted),
                    json_member<&GrepArgs::is_regexp>("is_regexp", JsonFieldRule::Defaulted),
                    json_member<&GrepArgs::include>("include", JsonFieldRule::Optional),
                });

void read_from_json(platform::JsonValueReader& r, GrepArgs& out) { kGrepArgs.read(r, out); }

// A line too long to hold whole comes trimmed and cut already, with enough of it for
// the cut here.
static_assert(kLineByteLimit < search::kLongLineHead);

// "{path}:{number}:{text}", the text trimmed and cut near 400 bytes.
std::string result_line(std::string_view path, const search::FoundLine& line) {
  const std::string_view trimmed = line.trimmed_bytes ? line.text : platform::trim(line.text);
  const std::uint64_t total = line.trimmed_bytes.value_or(trimmed.size());
  if (total <= kLineByteLimit) return fmt::format("{}:{}:{}", path, line.number, trimmed);
  const std::string_view cut = trimmed.substr(0, platform::floor_char_boundary(trimmed, kLineByteLimit));
  return fmt::format("{}:{}:{}… [line truncated, {} bytes total — read the file for the rest]", path, line.number,
                     cut, total);
}

// Opens a regular file found by the walk. Never waits on what it opens and never
// follows a link put in its place meanwhile; anything but a regular file is refused.
int open_regular(const search::WalkFile& file) {
  const int fd = ::openat(file.dir_fd, file.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ToolResult grep(const platform::Workspace& workspace, const GrepArgs& args, search::ScanLimits limits) {
  const fs::path& root = workspace.root;
  std::optional<search::LineMatcher> matcher;
  if (args.is_regexp) {
    auto compiled = search::LineMatcher::regex(args.pattern);
    if (!compiled) return ToolOutput::of("invalid regex: " + compiled.error(), false);
    matcher.emplace(std::move(*compiled));
  } else {
    matcher.emplace(search::LineMatcher::literal(args.pattern));
  }
  std::unique_ptr<re2::RE2> include;
  if (args.include) {
    auto glob = search::glob_to_regex(*args.include);
    if (!glob) return ToolOutput::of("invalid include glob: " + glob.error(), false);
    include = std::move(*glob);
  }
  auto located =
      file_tools::locate(workspace, args.path.empty() ? std::string_view(".") : std::string_view(args.path));
  if (!located) return located.error().kind == ToolError::Kind::PathEscape ? ToolError::path_escape(args.path)
                                                                          : located.error();
  // A start that cannot be opened (missing, a file) is walked as empty; one that leads
  // out of the workspace is refused.
  auto start = located->roots.open(located->at, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!start && start.error().escapes) return ToolError::path_escape(args.path);

  std::vector<std::string> results;
  std::vector<std::string> pending;  // lines of the file being read, kept once it proves UTF-8
  std::string display;
  search::FileScanner scanner(limits);
  search::TreeWalk walk(root, located->lexical(), start ? std::move(*start) : platform::UniqueFd(),
                        search::UnknownType::Fail);
  const auto failure = walk.run([&](const search::WalkFile& file) {
    // Pipes, sockets and devices would block the read or never end: regular files only.
    if (file.type != DT_REG) return search::WalkStep::Continue;
    display.clear();
    if (include) {
      file.display_path(display);
      if (!search::glob_matches(*include, display)) return search::WalkStep::Continue;
    }
    const platform::UniqueFd fd(open_regular(file));
    if (fd.get() < 0) return search::WalkStep::Continue;
    pending.clear();
    const auto outcome = scanner.scan(fd.get(), *matcher, [&](const search::FoundLine& line) {
      if (display.empty()) file.display_path(display);
      pending.push_back(result_line(display, line));
      return results.size() + pending.size() < kMaxMatches;
    });
    if (outcome == search::FileScanner::Outcome::Rejected) return search::WalkStep::Continue;
    for (auto& line : pending) results.push_back(std::move(line));
    return results.size() >= kMaxMatches ? search::WalkStep::Stop : search::WalkStep::Continue;
  });
  if (failure) return ToolError::io(*failure);

  if (results.empty()) return ToolOutput::of("no matches");
  std::string text = fmt::format("{}", fmt::join(results, "\n"));
  if (results.size() >= kMaxMatches) {
    text += "\n\n[stopped at 200 matches — narrow the pattern, set `include`, or pass a `path`]";
  }
  return ToolOutput::of(std::move(text));
}

class GrepTool final : public Tool {
 public:
  GrepTool(std::shared_ptr<const platform::Workspace> workspace, platform::BlockingPool& pool,
           search::ScanLimits limits)
      : workspace_(std::move(workspace)), pool_(pool), limits_(limits) {}

  std::string_view name() const override { return "grep"; }
  ToolTraits traits() const override { return ToolTraits::inspector(); }
  std::string_view description() const override { return kGrepDescription; }

  boost::asio::awaitable<ToolResult> call(Json args) override {
    auto parsed = platform::read_json_value_as<GrepArgs>(args);
    if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
    const GrepArgs a = std::move(*parsed);
    auto work = [this, &a]() -> ToolResult { return grep(*workspace_, a, limits_); };
    co_return co_await file_tools::offload(pool_, work);
  }

 private:
  std::shared_ptr<const platform::Workspace> workspace_;
  platform::BlockingPool& pool_;
  search::ScanLimits limits_;
};

}  // namespace

std::shared_ptr<Tool> make_grep_tool(std::shared_ptr<const platform::Workspace> workspace,
                                     platform::BlockingPool& pool, search::ScanLimits limits) {
  return std::make_shared<GrepTool>(std::move(workspace), pool, limits);
}

}  // namespace morvaine::tool_host
