#pragma once
//! Opening paths below a set of trusted folders (a workspace root and its extra roots, a
//! memories folder) with no gap between the check and the use.
//!
//! A path is never checked first and opened by its text afterwards: another process
//! could swap a folder for a link in between and lead the open anywhere. Each root is
//! opened once as a descriptor, and a path below it is opened relative to that
//! descriptor, the kernel itself refusing whatever leads out (`openat2` with
//! RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS). Where the kernel lacks `openat2`, refuses a
//! lookup it cannot prove safe, or meets an absolute link, the path is walked component
//! by component instead: every component opened with O_NOFOLLOW relative to the folder
//! before it, and every link read and followed by this code, so that no link is ever
//! followed by the kernel.
//!
//! What counts as inside: links that stay inside the roots keep working, relative or
//! absolute (an absolute target is compared with the real paths of the roots), also from
//! one root into another. A link that leads out, at any depth and the last component
//! included, is refused exactly like a `..` that leads out (`PathError::escapes`).
//!
//! The lexical rules are those of `resolve_workspace_path` (workspace_path.hpp): a path
//! argument is joined to the first root (an absolute one replaces it), normalised, and
//! must lie under one of the roots as they were given; then the descriptors decide.
//!
//! @par Thread safety
//! A `ConfinedRoots` is immutable once opened; any number of threads may use it at once.
//! Everything here blocks (it opens files): call it on the blocking pool.

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/workspace_path.hpp"

namespace morvaine::platform {

//! Why a path could not be opened below its roots.
struct PathError {
  //! The path leads out of every root: lexically (a `..` or an absolute path outside
  //! them, or a NUL byte in it) or through a link. Report it like a `..` that leads out.
  bool escapes = false;
  //! Otherwise the errno value of the step that failed (ENOENT, ENOTDIR, EISDIR, ELOOP
  //! for a chain of more than 40 links, ...).
  int code = 0;

  static PathError escape() { return {true, 0}; }
  static PathError system(int error) { return {false, error}; }

  //! As a failed file operation (an escape reads as EXDEV, which callers that tell
  //! escapes apart never show).
  FileError file_error() const { return FileError::system(escapes ? EXDEV : code); }

  friend bool operator==(const PathError&, const PathError&) = default;
};

template <class T>
using PathResult = boost::system::result<T, PathError>;

[[noreturn]] void throw_exception_from_error(const PathError& error, const boost::source_location& location);

//! The folder that holds an entry about to be created, replaced, renamed or removed,
//! open, with the entry's name in it.
struct ParentDir {
  UniqueFd dir;        //!< the folder (O_PATH: good for the *at calls, not for listing)
  std::string name;    //!< the entry's name in it: one component, never "." or ".."
  //! Where the entry really lies: the real path of its root, the folders the walk went
  //! through (links resolved) and `name`.
  std::filesystem::path real_path;
};

//! How `ConfinedRoots::parent` treats the path.
struct ParentOptions {
  //! Missing folders on the way are created (mode 0777 less the umask), each relative
  //! to the folder before it.
  bool create_folders = false;
  //! A link at the end is followed (within the roots), so that its target is the entry;
  //! otherwise the link itself is (to remove or rename it).
  bool follow_last = true;
};

class ConfinedRoots {
 public:
  //! One root.
  struct Root {
    std::filesystem::path given;  //!< as given: the lexical check compares with this
    UniqueFd fd;                  //!< O_PATH | O_DIRECTORY
    std::string real;             //!< its real path when opened: absolute links compare with this
  };

  //! Opens the workspace's root and then its extra roots, each by its own path (the
  //! roots are the trusted boundary; links in their own paths are followed). Fails with
  //! the root's error when the root cannot be opened; an extra root that cannot be is
  //! left out.
  static PathResult<ConfinedRoots> open(const Workspace& workspace);
  static PathResult<ConfinedRoots> open(const std::filesystem::path& root);

  //! The folder `path` names (located and opened as `open` does) as the only root of a
  //! new set: a request's root that lies inside a registered root is itself opened below
  //! the registered one. `path` is also the new root's given path.
  PathResult<ConfinedRoots> narrow(const std::filesystem::path& path) const;

  //! In the order of the workspace (the root, then the extra roots that could be
  //! opened): `PathLocation::root` indexes this list.
  const std::vector<Root>& roots() const { return roots_; }
  //! The first root as given.
  const std::filesystem::path& root() const { return roots_.front().given; }

  //! Lexical only, nothing opened: the root `path` lies under (the first root before
  //! the others) and its components below it. An escape when it lies under none, when a
  //! `..` climbs above "/", or when it holds a NUL byte.
  PathResult<PathLocation> locate(std::string_view path) const;
  //! The located path as text: the root as given, then the relative part.
  std::filesystem::path lexical_path(const PathLocation& at) const;

  //! Opens what `path` names with `flags` (O_RDONLY, O_PATH, O_DIRECTORY, O_NONBLOCK,
  //! O_NOFOLLOW for a last component that must not be a link, ...; never O_CREAT: create
  //! entries through `parent`). O_CLOEXEC is always added.
  PathResult<UniqueFd> open(std::string_view path, int flags) const;
  PathResult<UniqueFd> open(const PathLocation& at, int flags) const;

  //! The folder holding the entry `path` names, and the entry's name (see
  //! `ParentOptions`). EISDIR when the path names a root itself, or ends on a folder
  //! through a `..` of a link.
  PathResult<ParentDir> parent(std::string_view path, ParentOptions options = {}) const;
  PathResult<ParentDir> parent(const PathLocation& at, ParentOptions options = {}) const;

  //! Where the path really leads without opening it for use: the real path of the
  //! deepest existing folder on the way (links resolved, within the roots), followed by
  //! the rest as written; a link at the end is followed too. Fails as `open` would on
  //! what exists (an escape, a link loop).
  PathResult<std::filesystem::path> real_path(const PathLocation& at) const;

 private:
  std::vector<Root> roots_;
  Workspace given_;  //!< the roots' given paths, for the lexical check
};

//! Opens `relative` below the folder open as `dir` without following any link at all
//! (RESOLVE_NO_SYMLINKS, or each component with O_NOFOLLOW): for walks that never follow
//! links, reopening a folder they listed earlier. ELOOP (or ENOTDIR) where a link is met,
//! an escape for a `..` or an absolute path.
PathResult<UniqueFd> open_below_without_links(int dir, std::string_view relative, int flags);

//! Whether the kernel's `openat2` is tried first (the default). Turned off, every path is
//! walked component by component, as on a kernel without it: for tests of that road.
void set_kernel_path_resolution(bool enabled);

}  // namespace morvaine::platform
