// file_search: the workspace's files whose workspace-relative path matches a glob.

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "support/file_tools.hpp"
#include "support/search_tools.hpp"
#include "support/search_walk.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using platform::json_member;
using platform::JsonFieldRule;

constexpr std::string_view kFileSearchDescription =
    "Find files by path using a glob, e.g. \"**/*.{ts,tsx}\", \"src/**\", \"**/AgentsHome.tsx\". Matches the "
    "workspace-relative path. args: {query, max_results?}. Use this to locate a file by name instead of walking "
    "directories with list_dir.";

// The number of results used when max_results is absent.
constexpr std::size_t kDefaultCap = 200;
// The ceiling for max_results; larger requests are cut to it.
constexpr std::size_t kMaxCap = 1000;

struct FileSearchArgs {
  std::string query;
  std::optional<std::uint64_t> max_results;
};

// max_results is read with read_usize rather than through a generic member reader.
void read_max_results(platform::JsonValueReader& r, FileSearchArgs& out) { out.max_results = r.read_usize(); }

constexpr auto kFileSearchArgs = platform::json_record<FileSearchArgs>(
    "FileSearchArgs", {
                          json_member<&FileSearchArgs::query>("query"),
                          {{"max_results", JsonFieldRule::Optional}, &read_max_results},
                      });

void read_from_json(platform::JsonValueReader& r, FileSearchArgs& out) { kFileSearchArgs.read(r, out); }

// A bare name or extension is looked for at any depth.
std::string effective_glob(std::string_view query) {
  if (query.find('/') == std::string_view::npos && !query.starts_with("**")) return "**/" + std::string(query);
  return std::string(query);
}

ToolResult file_search(const platform::Workspace& workspace, const FileSearchArgs& args) {
  const fs::path& root = workspace.root;
  const std::string glob = effective_glob(args.query);
  auto pattern = search::glob_to_regex(glob);
  // A glob that cannot be turned into a regex gives a not-ok output rather than an error.
  if (!pattern) return ToolOutput::of("invalid glob: " + pattern.error(), false);
  // For example, 0 becomes 1, 5000 becomes 1000, and an absent value becomes 200.
  const std::size_t cap = std::clamp<std::uint64_t>(args.max_results.value_or(kDefaultCap), 1, kMaxCap);

  std::vector<std::string> paths;
  bool stopped = false;
  std::string display;
  // start stays empty if the confined roots or the root directory cannot be opened, and the walk
  // receives it as it is.
  platform::UniqueFd start;
  if (auto roots = platform::ConfinedRoots::open(workspace)) {
    if (auto opened = roots->open("", O_RDONLY | O_DIRECTORY | O_NONBLOCK)) start = std::move(*opened);
  }
  search::TreeWalk walk(root, root, std::move(start), search::UnknownType::Skip);
  const auto failure = walk.run([&](const search::WalkFile& file) {
    // The display path is written into a buffer that is reused across files and copied only for a
    // match.
    file.display_path(display);
    if (!search::glob_matches(**pattern, display)) return search::WalkStep::Continue;
    paths.push_back(display);
    // The walk is told to stop once cap matches have been collected.
    if (paths.size() < cap) return search::WalkStep::Continue;
    stopped = true;
    return search::WalkStep::Stop;
  });
  // A walk failure becomes an io error, and any paths collected so far are discarded.
  if (failure) return ToolError::io(*failure);

  // No match is an ok output that names the effective glob, not the raw query.
  if (paths.empty()) return ToolOutput::of(fmt::format("no files match `{}`", glob));
  // Sorted byte-wise, so the output order does not depend on the order of the walk.
  std::sort(paths.begin(), paths.end());
  std::string text = fmt::format("{}", fmt::join(paths, "\n"));
  if (stopped) text += fmt::format("\n\n[stopped at {} results — narrow the glob]", cap);
  return ToolOutput::of(std::move(text));
}

class FileSearchTool final : public Tool {
 public:
  FileSearchTool(std::shared_ptr<const platform::Workspace> workspace, platform::BlockingPool& pool)
      : workspace_(std::move(workspace)), pool_(pool) {}

  std::string_view name() const override { return "file_search"; }
  ToolTraits traits() const override { return ToolTraits::inspector(); }
  std::string_view description() const override { return kFileSearchDescription; }

  boost::asio::awaitable<ToolResult> call(Json args) override {
    auto parsed = platform::read_json_value_as<FileSearchArgs>(args);
    if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
    const FileSearchArgs a = std::move(*parsed);
    // The tree walk runs on the blocking pool, and the coroutine waits for its result.
    auto work = [this, &a]() -> ToolResult { return file_search(*workspace_, a); };
    co_return co_await file_tools::offload(pool_, work);
  }

 private:
  std::shared_ptr<const platform::Workspace> workspace_;
  platform::BlockingPool& pool_;
};

}  // namespace

std::shared_ptr<Tool> make_file_search_tool(std::shared_ptr<const platform::Workspace> workspace,
                                            platform::BlockingPool& pool) {
  return std::make_shared<FileSearchTool>(std::move(workspace), pool);
}

}  // namespace morvaine::tool_host
