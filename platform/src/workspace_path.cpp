#include "morvaine/platform/workspace_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "path_components.hpp"

namespace morvaine::platform {
namespace detail {

Components components_of(std::string_view text) {
  Components out;
  std::size_t pos = 0;
  if (!text.empty() && text.front() == '/') {
    out.emplace_back("/");
    pos = 1;
  }
  const bool relative = out.empty();
  bool first = true;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    // `.` only survives as the very first component of a relative path.
    if (part == "." && !(relative && first)) {
      first = false;
      continue;
    }
    first = false;
    out.emplace_back(part);
  }
  return out;
}

bool starts_with(const Components& path, const Components& base) {
  if (base.size() > path.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (path[i] != base[i]) return false;
  }
  return true;
}

std::string to_text(const Components& parts) {
  std::string out;
  std::size_t i = 0;
  if (!parts.empty() && parts.front() == "/") {
    out.push_back('/');
    i = 1;
  }
  for (std::size_t first = i; i < parts.size(); ++i) {
    if (i != first) out.push_back('/');
    out += parts[i];
  }
  return out;
}

std::optional<Components> join_and_normalise(const std::filesystem::path& root, std::string_view arg) {
  std::string joined;
  if (!arg.empty() && arg.front() == '/') {
    joined.assign(arg);  // an absolute argument replaces the root
  } else {
    joined = root.native();
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(arg);
  }
  Components out;
  for (auto& part : components_of(std::string_view(joined))) {
    if (part == ".") continue;
    if (part == "..") {
      if (out.empty() || (out.size() == 1 && out.front() == "/")) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace detail

namespace {

using detail::Components;
using detail::components_of;
using detail::starts_with;
using detail::to_text;
using detail::join_and_normalise;

// Symbolic links followed on the way to one real path before giving up (the kernel's
// own limit is 40, so a longer chain cannot be opened anyway).
constexpr int kMaxLinks = 64;

// The real path of `path`: every existing component resolved with lstat and readlink
// (dangling links too, since creating a file through one creates its target), and the
// part below the deepest existing ancestor appended lexically. Nothing on a link loop.
std::optional<Components> real_components(const Components& path) {
  std::deque<std::string> todo;
  Components cur{"/"};
  std::size_t start = 0;
  if (path.empty() || path.front() != "/") {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    cur = components_of(cwd);
  } else {
    start = 1;
  }
  for (std::size_t i = start; i < path.size(); ++i) todo.push_back(path[i]);

  int links = 0;
  bool on_disk = true;  // false once a component is missing: the rest is only text
  std::string candidate;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // `cur` is already real, so its lexical parent is its real parent.
      if (cur.size() > 1) cur.pop_back();
      continue;
    }
    if (!on_disk) {
      cur.push_back(std::move(name));
      continue;
    }
    cur.push_back(name);
    candidate = to_text(cur);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Missing, below a file, or not searchable: no link further down can be seen
      // (nor followed by the caller's file operation), so the rest is plain text.
      on_disk = false;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return std::nullopt;
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, '\0');
    ssize_t n = 0;
    for (;;) {
      n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n < 0) return std::nullopt;
      if (static_cast<std::size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);  // the link changed size meanwhile
    }
    target.resize(static_cast<std::size_t>(n));
    cur.pop_back();  // the link's own name is replaced by where it points
    Components via = components_of(std::string_view(target));
    std::size_t from = 0;
    if (!via.empty() && via.front() == "/") {
      cur.assign(1, "/");
      from = 1;
    }
    for (std::size_t k = via.size(); k > from; --k) todo.push_front(std::move(via[k - 1]));
  }
  return cur;
}

}  // namespace

std::string path_escape_message(std::string_view path) {
  std::string out = "path escapes workspace root: ";
  out.append(path);
  return out;
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components_of(a) == components_of(b);
}

bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base) {
  return starts_with(components_of(path), components_of(base));
}

bool has_nul_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Workspace Workspace::create(std::filesystem::path root, std::vector<std::filesystem::path> extras) {
  Workspace workspace{std::move(root), {}};
  for (auto& extra : extras) {
    bool known = false;
    for (const auto& existing : workspace.extra_roots) known = known || same_path_components(existing, extra);
    if (!known) workspace.extra_roots.push_back(std::move(extra));
  }
  return workspace;
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  if (has_nul_byte(path.native())) return std::nullopt;
  auto real = real_components(components_of(path));
  if (!real) return std::nullopt;
  return std::filesystem::path(to_text(*real));
}

std::optional<PathLocation> locate_in_workspace(const Workspace& workspace, std::string_view path) {
  if (has_nul_byte(path)) return std::nullopt;
  auto normalised = join_and_normalise(workspace.root, path);
  if (!normalised) return std::nullopt;
  for (std::size_t i = 0; i <= workspace.extra_roots.size(); ++i) {
    const std::filesystem::path& root = i == 0 ? workspace.root : workspace.extra_roots[i - 1];
    // A root written "./x" or "x/" still has the components "x".
    auto base = join_and_normalise(root, "");
    const Components parts = base ? std::move(*base) : components_of(root);
    if (!starts_with(*normalised, parts)) continue;
    const Components rest(normalised->begin() + static_cast<std::ptrdiff_t>(parts.size()), normalised->end());
    return PathLocation{i, to_text(rest)};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_workspace_path(const Workspace& workspace, std::string_view path) {
  // Before anything else: every check below compares whole texts, while the system
  // calls made with the result would stop at the NUL.
  if (has_nul_byte(path)) return std::nullopt;
  auto normalised = join_and_normalise(workspace.root, path);
  if (!normalised) return std::nullopt;
  const Components root_parts = components_of(workspace.root);
  std::vector<Components> extra_parts;
  extra_parts.reserve(workspace.extra_roots.size());
  for (const auto& extra : workspace.extra_roots) extra_parts.push_back(components_of(extra));

  // Lexical acceptance: the root first, then the extra roots in order.
  bool lexically_inside = starts_with(*normalised, root_parts);
  for (std::size_t i = 0; !lexically_inside && i < extra_parts.size(); ++i) {
    lexically_inside = starts_with(*normalised, extra_parts[i]);
  }
  if (!lexically_inside) return std::nullopt;

  // On disk: where the path really leads must also be under a real allowed root.
  auto real = real_components(*normalised);
  if (!real) return std::nullopt;
  auto real_root = real_components(root_parts);
  bool really_inside = real_root && starts_with(*real, *real_root);
  for (std::size_t i = 0; !really_inside && i < extra_parts.size(); ++i) {
    auto real_extra = real_components(extra_parts[i]);
    really_inside = real_extra && starts_with(*real, *real_extra);
  }
  if (!really_inside) return std::nullopt;
  return std::filesystem::path(to_text(*normalised));
}

}  // namespace morvaine::platform
