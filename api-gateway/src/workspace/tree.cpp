// GET /v1/workspace/tree: one directory level for the IDE's file explorer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/text.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace_routes.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One explorer row: name is the entry's own name, and path is that name joined under the located
// relative path, both converted lossily to UTF-8.
struct TreeEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
};

//! A listing, or the failure that ended it.
struct Listing {
  // Set when the listing failed, and entries is then left empty.
  std::optional<HttpResponse> refusal;
  std::vector<TreeEntry> entries;
};

// Closes the stream on every return from list_directory, early refusals included; once fdopendir
// succeeds, closing the stream also closes its descriptor.
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// Opens the located folder through its confined roots without waiting, reads every entry except
// ".", "..", ".git" and "node_modules", and sorts the result.
Listing list_directory(const Located& located) {
  Listing out;
  // O_DIRECTORY makes a path that names a file fail here, with the open's own error, before
  // fdopendir is reached.
  auto opened = located.roots.open(located.at, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) {
    out.refusal = open_failure(opened.error(), 404);
    return out;
  }
  DirCloser handle{::fdopendir(opened->get())};
  if (handle.dir == nullptr) {
    out.refusal = HttpResponse::text(404, platform::os_error_text(errno));
    return out;
  }
  (void)opened->release();
  const int dir_fd = ::dirfd(handle.dir);
  // An empty relative path is the root itself, so children list as bare names such as "src"; under
  // "a/b" the same child reads "a/b/src".
  const std::string prefix = located.at.relative.empty() ? std::string() : located.at.relative + "/";
  for (;;) {
    // readdir returns null both at the end and on a failure, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    const dirent* entry = ::readdir(handle.dir);
    if (entry == nullptr) {
      if (errno != 0) {
        out.refusal = HttpResponse::text(500, platform::os_error_text(errno));
        // A failed read drops the partial listing, so the caller returns only the 500.
        out.entries.clear();
      }
      break;
    }
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == ".." || raw == ".git" || raw == "node_modules") continue;
    bool is_dir = false;
    // d_type is used when the filesystem fills it, and fstatat without following links otherwise;
    // either way a symbolic link to a folder lists as not a folder.
    if (entry->d_type != DT_UNKNOWN) {
      is_dir = entry->d_type == DT_DIR;
    } else {
      struct stat st {};
      is_dir = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    TreeEntry item;
    item.name = platform::to_utf8_lossy(raw);
    item.path = platform::to_utf8_lossy(prefix + std::string(raw));
    item.is_dir = is_dir;
    out.entries.push_back(std::move(item));
  }
  // Folders first, then by name in byte order; equal keys keep the listing's order.
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const TreeEntry& a, const TreeEntry& b) {
    // A folder against a file is decided by is_dir alone, so folder "z" sorts before file "a".
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return out;
}

// Reserves for the brackets plus, per entry, both strings and 40 bytes for keys and punctuation;
// escaping can go past it, which only costs a reallocation.
std::string tree_json(const std::vector<TreeEntry>& entries) {
  std::size_t size = 2;
  for (const auto& e : entries) size += e.name.size() + e.path.size() + 40;
  std::string body;
  body.reserve(size);
  body.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) body.push_back(',');
    platform::JsonObjectWriter(body)
        .field("name", entries[i].name)
        .field("path", entries[i].path)
        .field("is_dir", entries[i].is_dir)
        .close();
  }
  body.push_back(']');
  return body;
}

}  // namespace

Handler workspace_tree(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto query = read_workspace_query(ctx);
    if (!query) co_return std::move(query.refusal());

    // Locating, listing and serialising all run on the pool, so the io thread never touches the
    // filesystem; the pair carries either a refusal or the JSON body.
    auto job = [&state, &query]() -> std::pair<std::optional<HttpResponse>, std::string> {
      auto located = locate(*state, query->root, query->path);
      if (!located) return {std::move(located.refusal()), {}};
      auto listing = list_directory(*located);
      if (listing.refusal) return {std::move(listing.refusal), {}};
      return {std::nullopt, tree_json(listing.entries)};
    };
    auto done = co_await try_run_blocking(file_pool(*state), job);
    // A job that threw is answered with 404 and the shared background-task text.
    if (!done) co_return HttpResponse::text(404, std::string(kBackgroundTaskFailed));
    if (done->first) co_return std::move(*done->first);
    co_return HttpResponse::json(200, std::move(done->second));
  };
}

}  // namespace morvaine::api_gateway
