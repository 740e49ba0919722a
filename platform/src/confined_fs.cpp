#include "morvaine/platform/confined_fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <system_error>
#include <utility>

#include "path_components.hpp"

namespace morvaine::platform {

namespace fs = std::filesystem;
using Root = ConfinedRoots::Root;

void throw_exception_from_error(const PathError& error, const boost::source_location&) {
  throw std::system_error(error.escapes ? EXDEV : error.code, std::generic_category(), "confined path");
}

namespace {

std::atomic<bool> g_kernel_resolution{true};
//! Set once `openat2` answered ENOSYS: it is not tried again.
std::atomic<bool> g_kernel_lacks_openat2{false};

//! Links followed in one lookup at most, as the kernel itself allows.
constexpr int kMaxLinkHops = 40;
//! Folders created by one walk at most: a folder removed again as soon as it is made
//! must not keep the walk going for ever.
constexpr int kMaxCreatedFolders = 4096;

//! What `openat2` said: a descriptor or an error that stands, or nothing when the walk
//! must decide (see `kernel_open`).
struct KernelAnswer {
  bool decided = false;
  int fd = -1;
  int error = 0;
};

//! Opens `path` below `dir` through the kernel. Undecided when there is no `openat2`
//! here, when it refused what it could not prove stays inside (a `..` raced, EAGAIN), met
//! an absolute or a magic link or a link at the end that O_NOFOLLOW refuses (EXDEV,
//! ELOOP), or did not take the flags (EINVAL, E2BIG, EPERM under some seccomp filters).
//! With `links_refused`, EXDEV and ELOOP are final: no link may be followed anyway.
KernelAnswer kernel_open(int dir, const char* path, int flags, std::uint64_t resolve, bool links_refused) {
  if (!g_kernel_resolution.load(std::memory_order_relaxed) ||
      g_kernel_lacks_openat2.load(std::memory_order_relaxed)) {
    return {};
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags | O_CLOEXEC));
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return {true, static_cast<int>(fd), 0};
    const int error = errno;
    switch (error) {
      case EINTR:
        continue;
      case ENOSYS:
        g_kernel_lacks_openat2.store(true, std::memory_order_relaxed);
        return {};
      case EXDEV:
      case ELOOP:
        if (links_refused) return {true, -1, error};
        return {};
      case EAGAIN:
      case EINVAL:
      case E2BIG:
      case EPERM:
        return {};
      default:
        return {true, -1, error};
    }
  }
}

//! The target of the link `name` in `dir`; with an empty `name`, of the link open as
//! `dir` itself (O_PATH | O_NOFOLLOW).
PathResult<std::string> read_link(int dir, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return PathError::system(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 64 * 1024) return PathError::system(ENAMETOOLONG);
    target.resize(target.size() * 2);
  }
}

//! Where the folder open as `fd` lies; `given` (made absolute) when the system does not say.
std::string real_path_of(int fd, const fs::path& given) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  if (auto real = read_link(AT_FDCWD, link); real && !real->empty() && real->front() == '/') return std::move(*real);
  if (char* real = ::realpath(given.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  std::error_code ec;
  return fs::absolute(given, ec).native();
}

PathResult<Root> open_root(const fs::path& path) {
  if (has_nul_byte(path.native())) return PathError::system(EINVAL);
  UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return PathError::system(errno);
  Root root{path, std::move(fd), {}};
  root.real = real_path_of(root.fd.get(), path);
  return root;
}

//! A path walked component by component below a set of roots: every folder is opened
//! with O_NOFOLLOW relative to the one before it (the descriptors are kept, so `..` goes
//! back to the real parent), and every link is read here and its target walked in turn.
//! An absolute target, or a `..` above the top of a root, continues in whichever root
//! its text lies under (compared with the roots' real paths), else it is an escape.
class Walk {
 public:
  //! What the walk does with a folder on the way that does not exist.
  enum class Missing {
    fail,    //!< the walk fails with ENOENT
    create,  //!< the folder is created
    stop,    //!< the walk stops there: the rest is only text (`stopped()`)
  };

  Walk(const std::vector<Root>& roots, const PathLocation& at) : roots_(roots), root_(at.root) {
    for (auto& part : detail::components_of(std::string_view(at.relative))) todo_.push_back(std::move(part));
  }

  //! The folder the walk is in.
  int dir() const { return stack_.empty() ? roots_[root_].fd.get() : stack_.back().get(); }
  bool stopped() const { return stopped_; }

  //! Walks every component but the last and returns the last one's name; none when the
  //! path ends on a folder itself (a root, or a `..` at the end of a link's target), or
  //! when the walk stopped at a missing folder.
  PathResult<std::optional<std::string>> to_last(Missing missing) {
    for (;;) {
      if (todo_.empty()) return std::optional<std::string>();
      std::string name = std::move(todo_.front());
      todo_.pop_front();
      if (name == ".") continue;
      if (name == "..") {
        if (auto up = climb(); !up) return up.error();
        continue;
      }
      if (todo_.empty()) return std::optional<std::string>(std::move(name));
      UniqueFd fd(::openat(dir(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) {
        const int error = errno;
        if (error == ENOENT && missing == Missing::create && ++created_ <= kMaxCreatedFolders) {
          if (::mkdirat(dir(), name.c_str(), 0777) != 0 && errno != EEXIST) return PathError::system(errno);
          todo_.push_front(std::move(name));  // opened on the next round, like any folder
          continue;
        }
        if (error == ENOENT && missing == Missing::stop) {
          todo_.push_front(std::move(name));
          stopped_ = true;
          return std::optional<std::string>();
        }
        return PathError::system(error);
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return PathError::system(errno);
      if (S_ISLNK(st.st_mode)) {
        auto target = read_link(fd.get(), "");
        if (!target) return target.error();
        if (auto followed = follow(*target); !followed) return followed.error();
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return PathError::system(ENOTDIR);
      stack_.push_back(std::move(fd));
      names_.push_back(std::move(name));
    }
  }

  //! Goes on with a link's target in place of the link.
  PathResult<void> follow(const std::string& target) {
    if (++hops_ > kMaxLinkHops) return PathError::system(ELOOP);
    if (target.empty()) return PathError::system(ENOENT);
    detail::Components parts = detail::components_of(std::string_view(target));
    if (parts.front() == "/") {
      parts.insert(parts.end(), todo_.begin(), todo_.end());
      todo_.clear();
      return jump(std::move(parts));
    }
    todo_.insert(todo_.begin(), parts.begin(), parts.end());
    return {};
  }

  //! The current folder's descriptor, for the caller to keep.
  PathResult<UniqueFd> take_dir() {
    if (!stack_.empty()) return std::move(stack_.back());
    UniqueFd fd(::openat(dir(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return PathError::system(errno);
    return fd;
  }

  //! The real path of the current folder, then `more` and what is left to walk, taken
  //! as text (`.` dropped, `..` removing a name).
  fs::path real_path(std::optional<std::string> more) const {
    detail::Components parts = detail::components_of(std::string_view(roots_[root_].real));
    parts.insert(parts.end(), names_.begin(), names_.end());
    auto add = [&parts](const std::string& name) {
      if (name == "." || name.empty()) return;
      if (name == "..") {
        if (parts.size() > 1) parts.pop_back();
        return;
      }
      parts.push_back(name);
    };
    if (more) add(*more);
    for (const auto& name : todo_) add(name);
    return fs::path(detail::to_text(parts));
  }

 private:
  //! A `..` in the current folder.
  PathResult<void> climb() {
    if (!names_.empty()) {
      stack_.pop_back();
      names_.pop_back();
      return {};
    }
    // Above the top of the root: fine only where that leads into a root again.
    detail::Components absolute = detail::components_of(std::string_view(roots_[root_].real));
    if (absolute.size() > 1) absolute.pop_back();
    absolute.insert(absolute.end(), todo_.begin(), todo_.end());
    todo_.clear();
    return jump(std::move(absolute));
  }

  //! Goes on from the root whose real path `absolute` starts with (the roots in their
  //! order); an escape when there is none. Only whole leading names count: a `..` is
  //! never part of a root's real path, so it is walked for real below the root.
  PathResult<void> jump(detail::Components absolute) {
    for (std::size_t i = 0; i < roots_.size(); ++i) {
      const detail::Components base = detail::components_of(std::string_view(roots_[i].real));
      if (!detail::starts_with(absolute, base)) continue;
      root_ = i;
      stack_.clear();
      names_.clear();
      todo_.assign(std::make_move_iterator(absolute.begin() + static_cast<std::ptrdiff_t>(base.size())),
                   std::make_move_iterator(absolute.end()));
      return {};
    }
    return PathError::escape();
  }

  const std::vector<Root>& roots_;
  std::size_t root_;
  std::vector<UniqueFd> stack_;      // the folders below the root, each open
  std::vector<std::string> names_;   // their names
  std::deque<std::string> todo_;     // what is left to walk
  int hops_ = 0;
  int created_ = 0;
  bool stopped_ = false;
};

PathResult<UniqueFd> walk_open(const std::vector<Root>& roots, const PathLocation& at, int flags) {
  Walk walk(roots, at);
  const bool follow_last = (flags & O_NOFOLLOW) == 0;
  for (;;) {
    auto last = walk.to_last(Walk::Missing::fail);
    if (!last) return last.error();
    if (!*last) {
      // The path ends on a folder: open it anew with the caller's flags.
      UniqueFd fd(::openat(walk.dir(), ".", flags | O_CLOEXEC));
      if (!fd) return PathError::system(errno);
      return fd;
    }
    const std::string& name = **last;
    UniqueFd fd(::openat(walk.dir(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      if (follow_last && (flags & O_PATH) != 0) {
        // O_PATH | O_NOFOLLOW opens a link itself rather than refusing it.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return PathError::system(errno);
        if (S_ISLNK(st.st_mode)) {
          auto target = read_link(fd.get(), "");
          if (!target) return target.error();
          if (auto followed = walk.follow(*target); !followed) return followed.error();
          continue;
        }
      }
      return fd;
    }
    const int error = errno;
    // A link at the end: O_NOFOLLOW refuses it with ELOOP (ENOTDIR with O_DIRECTORY).
    if (!follow_last || (error != ELOOP && error != ENOTDIR)) return PathError::system(error);
    auto target = read_link(walk.dir(), name.c_str());
    if (!target) return PathError::system(error);  // not a link: the open's own failure
    if (auto followed = walk.follow(*target); !followed) return followed.error();
  }
}

}  // namespace

void set_kernel_path_resolution(bool enabled) { g_kernel_resolution.store(enabled, std::memory_order_relaxed); }

PathResult<ConfinedRoots> ConfinedRoots::open(const Workspace& workspace) {
  auto root = open_root(workspace.root);
  if (!root) return root.error();
  ConfinedRoots out;
  out.given_.root = workspace.root;
  out.roots_.push_back(std::move(*root));
  for (const auto& extra : workspace.extra_roots) {
    if (auto opened = open_root(extra)) {
      out.roots_.push_back(std::move(*opened));
      out.given_.extra_roots.push_back(extra);
    }
  }
  return out;
}

PathResult<ConfinedRoots> ConfinedRoots::open(const fs::path& root) { return open(Workspace{root, {}}); }

PathResult<ConfinedRoots> ConfinedRoots::narrow(const fs::path& path) const {
  auto at = locate(path.native());
  if (!at) return at.error();
  auto fd = open(*at, O_PATH | O_DIRECTORY);
  if (!fd) return fd.error();
  ConfinedRoots out;
  Root root{path, std::move(*fd), {}};
  root.real = real_path_of(root.fd.get(), path);
  out.roots_.push_back(std::move(root));
  out.given_.root = path;
  return out;
}

PathResult<PathLocation> ConfinedRoots::locate(std::string_view path) const {
  auto at = locate_in_workspace(given_, path);
  if (!at) return PathError::escape();
  return std::move(*at);
}

fs::path ConfinedRoots::lexical_path(const PathLocation& at) const {
  const fs::path& given = roots_.at(at.root).given;
  return at.relative.empty() ? given : given / at.relative;
}

PathResult<UniqueFd> ConfinedRoots::open(std::string_view path, int flags) const {
  auto at = locate(path);
  if (!at) return at.error();
  return open(*at, flags);
}

PathResult<UniqueFd> ConfinedRoots::open(const PathLocation& at, int flags) const {
  if (at.root >= roots_.size()) return PathError::system(EINVAL);
  const char* path = at.relative.empty() ? "." : at.relative.c_str();
  const KernelAnswer kernel =
      kernel_open(roots_[at.root].fd.get(), path, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, false);
  if (kernel.decided) {
    if (kernel.fd >= 0) return UniqueFd(kernel.fd);
    return PathError::system(kernel.error);
  }
  return walk_open(roots_, at, flags);
}

PathResult<ParentDir> ConfinedRoots::parent(std::string_view path, ParentOptions options) const {
  auto at = locate(path);
  if (!at) return at.error();
  return parent(*at, options);
}

PathResult<ParentDir> ConfinedRoots::parent(const PathLocation& at, ParentOptions options) const {
  if (at.root >= roots_.size()) return PathError::system(EINVAL);
  // Always walked: the caller needs where the entry really lies, and the folders on the
  // way may have to be created.
  Walk walk(roots_, at);
  for (;;) {
    auto last = walk.to_last(options.create_folders ? Walk::Missing::create : Walk::Missing::fail);
    if (!last) return last.error();
    if (!*last) return PathError::system(EISDIR);
    if (options.follow_last) {
      auto target = read_link(walk.dir(), (*last)->c_str());
      if (target) {
        if (auto followed = walk.follow(*target); !followed) return followed.error();
        continue;
      }
      // EINVAL: not a link; ENOENT: nothing there yet. Both name the entry itself.
      if (target.error().code != EINVAL && target.error().code != ENOENT) return target.error();
    }
    ParentDir out;
    out.real_path = walk.real_path(**last);
    out.name = std::move(**last);
    auto dir = walk.take_dir();
    if (!dir) return dir.error();
    out.dir = std::move(*dir);
    return out;
  }
}

PathResult<fs::path> ConfinedRoots::real_path(const PathLocation& at) const {
  if (at.root >= roots_.size()) return PathError::system(EINVAL);
  Walk walk(roots_, at);
  for (;;) {
    auto last = walk.to_last(Walk::Missing::stop);
    if (!last) return last.error();
    if (!*last) return walk.real_path(std::nullopt);
    auto target = read_link(walk.dir(), (*last)->c_str());
    if (target) {
      if (auto followed = walk.follow(*target); !followed) return followed.error();
      continue;
    }
    return walk.real_path(**last);
  }
}

PathResult<UniqueFd> open_below_without_links(int dir, std::string_view relative, int flags) {
  if (has_nul_byte(relative)) return PathError::escape();
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  const KernelAnswer kernel =
      kernel_open(dir, path.c_str(), flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, true);
  if (kernel.decided) {
    if (kernel.fd >= 0) return UniqueFd(kernel.fd);
    if (kernel.error == EXDEV) return PathError::escape();
    return PathError::system(kernel.error);
  }
  const detail::Components parts = detail::components_of(std::string_view(path));
  if (parts.front() == "/") return PathError::escape();
  UniqueFd held;
  int cur = dir;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    if (name == "..") return PathError::escape();
    const bool last = i + 1 == parts.size();
    if (name == "." && !last) continue;
    const int how = last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(cur, name.c_str(), how));
    if (!next) return PathError::system(errno);
    held = std::move(next);
    cur = held.get();
  }
  return held;
}

}  // namespace morvaine::platform
