// list_dir: the names in one folder of the workspace, sorted, folders marked with "/".

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"
#include "support/file_tools.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using platform::JsonFieldRule;
using platform::JsonValueReader;

// The call parses the optional `path`, resolves it with `file_tools::locate`, opens the folder
// below the workspace's confined roots and reads its entries with `readdir`, all inside `list`,
// which `offload` runs on the pool. Failures come back in three shapes: a path leading out of the
// workspace as `PathEscape` naming the argument as written, an open failure as a failed output
// "list {path}: {text}", and a failing `readdir` as an `Io` error.
constexpr std::string_view kListDirDescription = "List entries of a directory. args: {path}";

// `path` is defaulted, so an absent argument leaves it empty and `list` then lists ".".
struct ListArgs {
  std::string path;
};

constexpr auto kListArgs =
    platform::json_record<ListArgs>("ListArgs", {platform::json_member<&ListArgs::path>("path", JsonFieldRule::Defaulted)});

void read_from_json(JsonValueReader& r, ListArgs& out) { kListArgs.read(r, out); }

// Owns one `DIR*` and closes it once; `closedir` also closes the descriptor beneath it.
class DirHandle {
 public:
  explicit DirHandle(DIR* dir) : dir_(dir) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

ToolResult list(const platform::Workspace& workspace, const std::string& path) {
  auto located = file_tools::locate(workspace, path.empty() ? std::string_view(".") : std::string_view(path));
  if (!located) {
    if (located.error().kind == ToolError::Kind::PathEscape) return ToolError::path_escape(path);
    return located.error();
  }
  auto opened = located->roots.open(located->at, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) {
    if (opened.error().escapes) return ToolError::path_escape(path);
    return ToolOutput::of(fmt::format("list {}: {}", path, platform::errno_text(opened.error().code)), false);
  }
  // `fdopendir` takes over the descriptor only when it succeeds, so the `UniqueFd` keeps it until
  // then and closes it on failure.
  DirHandle dir(::fdopendir(opened->get()));
  if (dir.get() == nullptr) {
    return ToolOutput::of(fmt::format("list {}: {}", path, platform::errno_text(errno)), false);
  }
  (void)opened->release();  // the listing owns the descriptor now
  std::vector<std::string> names;
  for (;;) {
    // `readdir` returns null both at the end and on an error; only a zeroed `errno` tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return ToolError::io(platform::errno_text(errno));
      break;
    }
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    // A name that is not UTF-8 is shown converted, so two different raw names can look alike.
    std::string name = platform::to_utf8_lossy(raw);
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not say; ask without following a link. A failure keeps
      // the bare name.
      struct stat st {};
      // With `AT_SYMLINK_NOFOLLOW` a link to a folder is not a folder here and is listed without
      // "/".
      is_dir = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) name.push_back('/');
    names.push_back(std::move(name));
  }
  // Byte order: "B" sorts before "a", and "a.txt" before "a/" because '.' is below '/'.
  std::sort(names.begin(), names.end());
  std::string out;
  // Newline-separated with no trailing newline; an empty folder gives an empty text.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.push_back('\n');
    out += names[i];
  }
  return ToolOutput::of(std::move(out));
}

class ListDirTool final : public Tool {
 public:
  ListDirTool(std::shared_ptr<const platform::Workspace> workspace, platform::BlockingPool& pool)
      : workspace_(std::move(workspace)), pool_(pool) {}

  std::string_view name() const override { return "list_dir"; }
  ToolTraits traits() const override { return ToolTraits::inspector(); }
  std::string_view description() const override { return kListDirDescription; }

  boost::asio::awaitable<ToolResult> call(Json args) override {
    auto parsed = platform::read_json_value_as<ListArgs>(args);
    if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
    const std::string path = std::move(parsed->path);
    // The lambda borrows `path` and `this`; `offload` is awaited at once, so both outlive it.
    auto work = [this, &path]() -> ToolResult { return list(*workspace_, path); };
    co_return co_await file_tools::offload(pool_, work);
  }

 private:
  std::shared_ptr<const platform::Workspace> workspace_;
  platform::BlockingPool& pool_;
};

}  // namespace

// `pool` is held by reference and must outlive the tool.
std::shared_ptr<Tool> make_list_dir_tool(std::shared_ptr<const platform::Workspace> workspace,
                                         platform::BlockingPool& pool) {
  return std::make_shared<ListDirTool>(std::move(workspace), pool);
}

}  // namespace morvaine::tool_host
