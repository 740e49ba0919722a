/*
 * Implements the walk helpers that grep and file_search share: the skip list, a glob translated to
 * anchored regex text and compiled into RE2, display-path building, and TreeWalk's folder opening,
 * entry listing and type lookup. The constructor seeds the stack with the start folder and its
 * display prefix; run then opens each folder with open_folder, pulls names with next_entry and
 * classifies them with type_of. Names put into display text pass through append_lossy, so invalid
 * UTF-8 is replaced there.
 */
#include "support/search_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <re2/re2.h>

#include "morvaine/platform/confined_fs.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/workspace_path.hpp"

namespace morvaine::tool_host::search {
namespace {

namespace fs = std::filesystem;

// The array size must equal the number of names; is_skipped_dir compares each one exactly.
constexpr std::array<std::string_view, 13> kSkippedDirs = {
    ".git",  "build",     ".venv",       ".turbo",       "coverage",     ".morvaine",
    "dist",  ".next",     "target",      "node_modules", "__pycache__",  ".vscode-test",
    ".vscode-memory-import",
};

//! Characters the engine reads as syntax; written with a backslash to stand for themselves.
bool is_regex_meta(char c) {
  switch (c) {
    case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|': case '[':
    case ']': case '{': case '}': case '^': case '$': case '#': case '&': case '-': case '~':
      return true;
    default:
      return false;
  }
}

// Text that is already valid is appended as is, without the lossy conversion.
void append_lossy(std::string& out, std::string_view bytes) {
  if (platform::is_valid_utf8(bytes)) {
    out.append(bytes);
  } else {
    out.append(platform::to_utf8_lossy(bytes));
  }
}

// The start folder's display prefix: its components below the root joined with "/",
// or its full path when it does not lie under the root.
std::string start_prefix(const fs::path& root, const fs::path& start) {
  std::string out;
  // A start outside the root shows its full path with a trailing slash, e.g. "/tmp/x" gives
  // "/tmp/x/".
  if (!platform::starts_with_components(start, root)) {
    append_lossy(out, start.native());
    if (!out.empty() && out.back() != '/') out.push_back('/');
    return out;
  }
  // Steps `it` past one start component per non-empty root component, e.g. root "/w" and start
  // "/w/src/lib" leave "src", "lib", giving "src/lib/".
  auto it = start.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    ++it;
  }
  for (; it != start.end(); ++it) {
    // Empty and "." components are dropped, so "/w/./src" also gives "src/".
    if (it->empty() || it->native() == ".") continue;
    append_lossy(out, it->native());
    out.push_back('/');
  }
  return out;
}

}  // namespace

bool is_skipped_dir(std::string_view name) {
  for (const auto skipped : kSkippedDirs) {
    if (name == skipped) return true;
  }
  return false;
}

boost::system::result<std::string, std::string> glob_to_regex_text(std::string_view glob) {
  std::string out = "^";
  int depth = 0;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    switch (c) {
      case '*':
        if (i + 1 < glob.size() && glob[i + 1] == '*') {
          if (i + 2 < glob.size() && glob[i + 2] == '/') {
            out += "(?:[^/]+/)*";
            i += 2;
          } else {
            out += ".*";
            i += 1;
          }
        } else {
          out += "[^/]*";
        }
        break;
      case '?': out += "[^/]"; break;
      // Bracket contents go through the default branch, so metacharacters inside, `-` included,
      // are escaped and the set holds literal characters.
      case '[': out += '['; break;
      case ']': out += ']'; break;
      case '{':
        out += "(?:";
        ++depth;
        break;
      case ',': out += depth > 0 ? "|" : ","; break;
      case '}':
        if (depth > 0) {
          out += ')';
          --depth;
        } else {
          // A `}` with no open brace is a literal character.
          out += "\\}";
        }
        break;
      default:
        if (is_regex_meta(c)) out += '\\';
        out += c;
    }
  }
  // E.g. "{a,b" ends with depth 1 and is refused.
  if (depth != 0) return {boost::system::in_place_error, "unbalanced { } in glob"};
  out += '$';
  return {boost::system::in_place_value, std::move(out)};
}

std::string regex_error_text(const re2::RE2& regex) {
  // The size failure is rewritten to name the memory limit in effect.
  if (regex.error_code() == re2::RE2::ErrorPatternTooLarge) {
    return fmt::format("Compiled regex exceeds size limit of {} bytes.", regex.options().max_mem());
  }
  return regex.error();
}

boost::system::result<std::unique_ptr<re2::RE2>, std::string> glob_to_regex(std::string_view glob) {
  auto text = glob_to_regex_text(glob);
  if (!text) return std::move(text.error());
  re2::RE2::Options options;
  // Failures are reported through the returned text rather than the engine's log.
  options.set_log_errors(false);
  auto regex = std::make_unique<re2::RE2>(*text, options);
  if (!regex->ok()) return regex_error_text(*regex);
  return regex;
}

bool glob_matches(const re2::RE2& glob, std::string_view display_path) {
  // PartialMatch suffices because the translated text is anchored with ^ and $.
  return re2::RE2::PartialMatch(re2::StringPiece(display_path.data(), display_path.size()), glob);
}

void WalkFile::display_path(std::string& out) const {
  out.assign(prefix);
  append_lossy(out, name);
}

namespace detail {

void DirCloser::operator()(DIR* dir) const { ::closedir(dir); }

std::string child_prefix(std::string_view base, const char* name) {
  std::string out(base);
  append_lossy(out, name);
  out.push_back('/');
  return out;
}

std::string child_path(const std::string& base, const char* name) {
  std::string out;
  out.reserve(base.size() + 1 + std::char_traits<char>::length(name));
  out.append(base);
  // An empty base is the start folder itself: "" and "src" give "src", "src" and "lib" give
  // "src/lib".
  if (!out.empty()) out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace detail

TreeWalk::TreeWalk(const fs::path& root, const fs::path& start_path, platform::UniqueFd start, UnknownType unknown)
    : start_(std::move(start)), unknown_(unknown) {
  // An empty start descriptor leaves the stack empty, so run returns at once.
  if (start_) stack_.push_back({std::string(), start_prefix(root, start_path)});
}

DIR* TreeWalk::open_folder(const std::string& relative) const {
  auto fd = platform::open_below_without_links(start_.get(), relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd) return nullptr;
  DIR* dir = ::fdopendir(fd->get());
  // Once fdopendir succeeds the stream owns the descriptor, so it is released to avoid a second
  // close; on failure the UniqueFd still closes it.
  if (dir != nullptr) (void)fd->release();
  return dir;
}

const dirent* TreeWalk::next_entry(DIR* dir, std::optional<std::string>& error) {
  for (;;) {
    // readdir returns null both at the end and on failure; only a nonzero errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) error = platform::errno_text(errno);
      return nullptr;
    }
    const char* n = entry->d_name;
    // Skips "." and "..", which would otherwise loop or climb out of the tree.
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    return entry;
  }
}

std::optional<unsigned char> TreeWalk::type_of(DIR* dir, const dirent& entry,
                                               std::optional<std::string>& error) const {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  // Some file systems do not say; ask without following a link.
  struct stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // With UnknownType::Skip, `error` stays unset and the entry is just passed over.
    if (unknown_ == UnknownType::Fail) error = platform::errno_text(errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISFIFO(st.st_mode)) return DT_FIFO;
  if (S_ISSOCK(st.st_mode)) return DT_SOCK;
  if (S_ISCHR(st.st_mode)) return DT_CHR;
  if (S_ISBLK(st.st_mode)) return DT_BLK;
  // A mode not listed gives nothing, so run passes the entry over.
  return std::nullopt;
}

}  // namespace morvaine::tool_host::search
