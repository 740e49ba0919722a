#pragma once
//! What `grep` and `file_search` share: the folders they never enter, the include-glob
//! dialect and the walk over a folder tree.
//!
//! The walk order is part of both tools' results (both stop early), so it is fixed:
//! a stack of folders, last pushed read first; inside a folder the entries in the order
//! the file system lists them, files handed out as they are met and subfolders pushed,
//! so a folder's files come before anything below it and its last-listed subfolder is
//! read next. Links of every kind are neither followed nor handed out.

#include <dirent.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "morvaine/platform/file_io.hpp"

namespace re2 {
class RE2;
}

namespace morvaine::tool_host::search {

//! Whether a folder of this name is passed over by the walk (tool, build and cache
//! folders). Exact, case-sensitive comparison of the name alone.
bool is_skipped_dir(std::string_view name);

//! The regular-expression text a glob stands for, anchored at both ends: `**/` spans
//! any number of whole folders, `**` anything, `*` and `?` never cross a `/`, `{a,b}`
//! is an alternation, `[...]` a set of literal characters; everything else stands for
//! itself. "unbalanced { } in glob" when a `{` is left open.
boost::system::result<std::string, std::string> glob_to_regex_text(std::string_view glob);

//! `glob_to_regex_text` compiled; the error is the translation's or the engine's text.
boost::system::result<std::unique_ptr<re2::RE2>, std::string> glob_to_regex(std::string_view glob);

//! Whether `display_path` matches a compiled glob as a whole.
bool glob_matches(const re2::RE2& glob, std::string_view display_path);

//! The engine's refusal text for a pattern it did not compile.
std::string regex_error_text(const re2::RE2& regex);

//! One entry handed out by the walk: a file (anything that is neither a folder nor a
//! link), open for reading relative to its folder.
struct WalkFile {
  //! The open folder holding it (valid during the visit only).
  int dir_fd = -1;
  //! Its name in that folder.
  const char* name = nullptr;
  //! Its type from the listing (DT_REG, DT_FIFO, ...); never DT_UNKNOWN, DT_DIR or DT_LNK.
  unsigned char type = DT_UNKNOWN;
  //! The folder's display prefix: the path below the workspace root joined with "/"
  //! and ending in "/" (empty at the root), or the full path for a folder outside the
  //! root; invalid UTF-8 replaced.
  std::string_view prefix;

  //! The entry's display path: the prefix followed by its name (invalid UTF-8 replaced).
  void display_path(std::string& out) const;
};

enum class WalkStep { Continue, Stop };

//! What the walk does with an entry whose type cannot be read.
enum class UnknownType {
  Fail,  //!< the walk ends with the error
  Skip,  //!< the entry is passed over
};

//! Walks the tree below the folder open as `start` (the start itself is never tested
//! against the skip list); `start_path` is where it lies, for the display paths, which
//! are relative to `root`. Every folder below is opened again relative to `start`
//! without following any link, so a folder swapped for a link while the walk runs is
//! passed over rather than followed out. Folders that cannot be opened are passed over
//! silently, the start included (an empty descriptor walks nothing). `visit(const
//! WalkFile&)` returns whether to go on.
//! Returns the system's text when listing an opened folder fails (or reading an
//! entry's type, with `UnknownType::Fail`). Blocking.
class TreeWalk {
 public:
  TreeWalk(const std::filesystem::path& root, const std::filesystem::path& start_path, platform::UniqueFd start,
           UnknownType unknown);

  template <typename Visit>
  std::optional<std::string> run(Visit&& visit);

 private:
  struct Folder {
    std::string relative;  //!< below the start ("" for the start itself)
    std::string prefix;
  };
  //! Opens the folder; null when it cannot be opened.
  DIR* open_folder(const std::string& relative) const;
  //! The next entry of `dir`, or null at the end or on a failure (then `error` is set).
  const dirent* next_entry(DIR* dir, std::optional<std::string>& error);
  //! The entry's type, DT_UNKNOWN resolved without following a link; nothing on failure.
  std::optional<unsigned char> type_of(DIR* dir, const dirent& entry, std::optional<std::string>& error) const;

  platform::UniqueFd start_;
  std::vector<Folder> stack_;
  UnknownType unknown_;
};

namespace detail {
struct DirCloser {
  void operator()(DIR* dir) const;
};
//! `base` + name (lossy) + "/".
std::string child_prefix(std::string_view base, const char* name);
//! `base` + "/" + name; the name alone for an empty `base`.
std::string child_path(const std::string& base, const char* name);
}  // namespace detail

template <typename Visit>
std::optional<std::string> TreeWalk::run(Visit&& visit) {
  while (!stack_.empty()) {
    Folder folder = std::move(stack_.back());
    stack_.pop_back();
    std::unique_ptr<DIR, detail::DirCloser> dir(open_folder(folder.relative));
    if (!dir) continue;
    std::optional<std::string> error;
    while (const dirent* entry = next_entry(dir.get(), error)) {
      const auto type = type_of(dir.get(), *entry, error);
      if (error) return error;
      if (!type || *type == DT_LNK) continue;
      if (*type == DT_DIR) {
        if (is_skipped_dir(entry->d_name)) continue;
        stack_.push_back({detail::child_path(folder.relative, entry->d_name),
                          detail::child_prefix(folder.prefix, entry->d_name)});
        continue;
      }
      const WalkFile file{::dirfd(dir.get()), entry->d_name, *type, folder.prefix};
      if (visit(file) == WalkStep::Stop) return std::nullopt;
    }
    if (error) return error;
  }
  return std::nullopt;
}

}  // namespace morvaine::tool_host::search
