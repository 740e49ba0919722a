/*
 * Converts between filesystem paths and file: URIs, and keeps tool-supplied paths inside a
 * workspace root. file_uri percent-encodes a path's raw bytes. file_uri_path parses such a URI
 * back, accepting only an empty or "localhost" authority. normalize_document_uri chains the two,
 * so that two spellings of one file's URI with different escapes come out as the same string.
 * resolve_document_path turns workspace-relative text into a checked absolute path, and
 * relative_path_text goes the other way for display.
 */
#include "morvaine/lsp/uri.hpp"

#include <vector>

#include "morvaine/platform/text.hpp"
#include "morvaine/platform/url.hpp"
#include "morvaine/platform/workspace_path.hpp"

namespace morvaine::lsp {

namespace fs = std::filesystem;

namespace {

//! The names of a path, without empty and "." pieces.
std::vector<std::string_view> names_of(std::string_view text) {
  // The loop runs while pos <= size so that the final piece after the last "/" is included.
  // Example: "/a//./b/" gives {"a", "b"}.
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto name = text.substr(pos, end - pos);
    if (!name.empty() && name != ".") names.push_back(name);
    pos = end + 1;
  }
  return names;
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::iequals_ascii(text.substr(0, prefix.size()), prefix);
}

}  // namespace


std::string file_uri(const fs::path& path) {
  // The raw bytes are encoded, not their lossy text: a name that is not UTF-8 still
  // round-trips to the same file.
  return "file://" + platform::percent_encode(path.native(), "/");
}

std::optional<fs::path> file_uri_path(std::string_view uri) {
  // The scheme is matched case-insensitively. 5 is the length of "file:".
  if (!iequals_prefix(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (!authority.empty() && !platform::iequals_ascii(authority, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // Document uris carry no query or fragment: a "?" or "#" that a server left unescaped
  // belongs to the file's name.
  if (!rest.starts_with('/')) return std::nullopt;
  std::string decoded = platform::percent_decode(rest);
  // A "%00" that decodes to NUL cannot name a file, so such a URI is refused.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(std::move(decoded));
}

std::string normalize_document_uri(std::string_view uri) {
  // A URI that does not parse as a file URI is returned unchanged.
  if (auto path = file_uri_path(uri)) return file_uri(*path);
  return std::string(uri);
}

boost::system::result<fs::path, DocumentPathError> resolve_document_path(const fs::path& root,
                                                                        std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return DocumentPathError::nul_byte;
  while (path.starts_with('/')) path.remove_prefix(1);
  auto resolved = platform::resolve_workspace_path(platform::Workspace{root, {}}, path);
  if (!resolved) return DocumentPathError::escapes;
  // An empty path, such as "/" after stripping, gives the root itself with a trailing separator.
  if (path.empty()) return root / "";
  return std::move(*resolved);
}

std::optional<std::string> relative_path_text(const fs::path& path, const fs::path& root) {
  // The root's names are skipped by count and the remaining names are joined with "/". Example:
  // root /w and path /w/src/./a.rs give "src/a.rs".
  if (!platform::starts_with_components(path, root)) return std::nullopt;
  const auto names = names_of(path.native());
  const auto skip = names_of(root.native()).size();
  std::string out;
  for (std::size_t i = skip; i < names.size(); ++i) {
    if (i > skip) out.push_back('/');
    out.append(names[i]);
  }
  return platform::to_utf8_lossy(out);
}

}  // namespace morvaine::lsp
