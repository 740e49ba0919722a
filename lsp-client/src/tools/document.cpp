// The first step both language-server tools share: a workspace file, confined, read and
// handed to its language server.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "morvaine/lsp/manager.hpp"
#include "morvaine/lsp/tools.hpp"
#include "morvaine/lsp/uri.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/workspace_path.hpp"

namespace morvaine::lsp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

//! The last name of a path: trailing "/" and "." pieces do not count; none for "..".
std::optional<std::string_view> last_name(std::string_view path) {
  for (;;) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

std::string too_large(std::string_view size, std::size_t limit) {
  return fmt::format("file too large for a language server: {} bytes (the limit is {} bytes)", size, limit);
}

//! A tool's document: where it is and its text.
struct ReadDocument {
  fs::path file;
  std::string text;
};

//! The tool's `path` confined to the workspace and read. Blocking.
LspResult<ReadDocument> read_tool_document(const fs::path& root, std::string_view path, std::size_t limit) {
  auto file = resolve_document_path(root, path);
  if (!file) {
    if (file.error() == DocumentPathError::escapes) return LspError{platform::path_escape_message(path)};
    return LspError{fmt::format("cannot read {}: file name contained an unexpected NUL byte", path)};
  }
  auto roots = platform::ConfinedRoots::open(root);
  if (!roots) return LspError{fmt::format("cannot read {}: {}", path, platform::os_error_text(roots.error().code))};
  auto read = read_lsp_document(*roots, file->native(), limit);
  if (read.escapes) return LspError{platform::path_escape_message(path)};
  if (!read.text) return LspError{fmt::format("cannot read {}: {}", path, read.error)};
  return ReadDocument{std::move(*file), std::move(*read.text)};
}

}  // namespace

DocumentText read_lsp_document(const platform::ConfinedRoots& roots, std::string_view path, std::size_t limit) {
  DocumentText out;
  auto fail = [&out](std::string error) {
    out.error = std::move(error);
    return std::move(out);
  };
  // Opened without waiting: a FIFO without a writer would hold this thread for ever.
  auto opened = roots.open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!opened) {
    out.escapes = opened.error().escapes;
    return fail(out.escapes ? std::string() : platform::os_error_text(opened.error().code));
  }
  const platform::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(platform::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(platform::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string(platform::kNotARegularFile));
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > limit) return fail(too_large(std::to_string(size), limit));
  // One byte more than the size: a file that grew meanwhile shows it.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (have > limit) return fail(too_large(fmt::format("more than {}", limit), limit));
      bytes.resize(std::min(bytes.size() * 2 + 4096, limit + 1));
    }
    const long n = platform::read_some(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) return fail(platform::os_error_text(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  if (!platform::is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  out.text = std::move(bytes);
  return out;
}

std::optional<std::string_view> language_for_path(std::string_view path) {
  const auto name = last_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string extension = platform::to_lower_ascii(name->substr(dot + 1));
  for (std::string_view ext : {"ts", "tsx", "js", "jsx", "mjs", "cjs"}) {
    if (extension == ext) return "typescript";
  }
  if (extension == "py" || extension == "pyi") return "python";
  if (extension == "rs") return "rust";
  if (extension == "go") return "go";
  return std::nullopt;
}

asio::awaitable<LspResult<LspToolDocument>> lsp_tool_document(LspManager& lsp, platform::BlockingPool& pool,
                                                               fs::path root, std::string path) {
  const auto language = language_for_path(path);
  if (!language) {
    co_return LspError{fmt::format("no language server for `{}` — supported: .rs, .ts/.tsx/.js/.jsx, .py, .go", path)};
  }
  const auto spec = lsp_server_for_language(*language);

  // Resolving the path and reading the file wait on the disk: not on an io thread.
  auto job = [&root, &path, limit = lsp.limits().max_document] { return read_tool_document(root, path, limit); };
  auto read = co_await platform::try_run_blocking(pool, job);
  if (!read) co_return LspError{fmt::format("cannot read {}: {}", path, platform::kBackgroundTaskFailed)};
  if (!*read) co_return read->error();

  auto client = co_await lsp.get_or_start(std::string(*language), root);
  if (!client) {
    co_return LspError{fmt::format("the {} language server is not available ({}: {}) — install it to use this tool",
                                   *language, spec ? spec->command : std::string_view(), client.error().text)};
  }
  LspToolDocument document{file_uri((*read)->file), std::move(*client), std::move((*read)->text)};
  // Lists of an earlier round for this file may still be on their way (a report taken
  // as soon as its first list came): let them land before the text changes, so the wait
  // that follows sees only lists about this text.
  co_await document.client->wait_until_settled(document.uri);
  auto synced = co_await document.client->sync_document(document.uri, document.text);
  if (!synced) co_return synced.error();
  co_return document;
}

}  // namespace morvaine::lsp
