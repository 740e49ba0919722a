#pragma once
//! `file://` URIs of documents, both ways.
//!
//! Language servers compare document URIs as text, so one file must always be named by
//! the same URI. Paths are written with RFC 3986 percent-encoding (every byte except the
//! unreserved characters and "/" as "%XX" with upper-case hex digits, the form editors
//! send), so a space, "#", "%" or a non-ASCII letter names the file it belongs to. URIs
//! that servers send back are decoded into paths before they are compared or shown.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace morvaine::lsp {

//! "file://" and the percent-encoded bytes of an absolute path: /w/a b.py gives
//! file:///w/a%20b.py.
std::string file_uri(const std::filesystem::path& path);

//! The local path a `file:` URI names (scheme in any case, an empty or "localhost"
//! authority, percent escapes decoded, a raw "?" or "#" kept as part of the name); nothing for another scheme, another host, a
//! relative or empty path, or a path that decodes to a NUL byte.
std::optional<std::filesystem::path> file_uri_path(std::string_view uri);

//! The URI by which the daemon keys a document: a local `file:` URI re-encoded the way
//! `file_uri` writes it (so "%3a" and ":" or "%C3%A9" and "é" name one document); any
//! other URI unchanged.
std::string normalize_document_uri(std::string_view uri);

//! Why a document path was refused.
enum class DocumentPathError {
  nul_byte,  //!< it holds a NUL byte, which no file name can
  escapes,   //!< it leads outside the workspace (by "..", or a link that points out)
};

//! A document path that a request or a tool names, confined to the workspace: leading
//! "/" characters are dropped, the rest is joined to `root` and must stay under it (or
//! one of its extra roots), as every workspace path must. An empty path names the root
//! itself (written with a trailing separator). Blocking: it looks at the path on disk.
boost::system::result<std::filesystem::path, DocumentPathError> resolve_document_path(
    const std::filesystem::path& root, std::string_view path);

//! `path` relative to `root` when it lies under it, compared by whole components ("" for
//! the root itself); nothing otherwise.
std::optional<std::string> relative_path_text(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace morvaine::lsp
