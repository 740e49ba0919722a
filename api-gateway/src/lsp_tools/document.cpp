// The first step both language-server tools share: a workspace file, confined, read and
// handed to its language server.

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "lsp/manager.hpp"
#include "lsp/uri.hpp"
#include "lsp_tools/lsp_tools.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "workspace/text_file.hpp"

namespace morvaine::api_gateway {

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

}  // namespace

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

asio::awaitable<LspResult<LspToolDocument>> lsp_tool_document(LspManager& lsp, fs::path root, std::string path) {
  const auto language = language_for_path(path);
  if (!language) {
    co_return LspError{fmt::format("no language server for `{}` — supported: .rs, .ts/.tsx/.js/.jsx, .py, .go", path)};
  }
  const auto spec = lsp_server_for_language(*language);

  auto file = resolve_document_path(root, path);
  if (!file) {
    if (file.error() == DocumentPathError::escapes) co_return LspError{platform::path_escape_message(path)};
    co_return LspError{fmt::format("cannot read {}: file name contained an unexpected NUL byte", path)};
  }
  // No size limit: the whole document goes to its server. A named pipe reads as empty
  // rather than holding this thread until some writer appears.
  auto read = read_text_file(*file, SIZE_MAX);
  if (read.fault != TextRead::Fault::none) co_return LspError{fmt::format("cannot read {}: {}", path, read.text)};

  auto client = co_await lsp.get_or_start(std::string(*language), root);
  if (!client) {
    co_return LspError{fmt::format("the {} language server is not available ({}: {}) — install it to use this tool",
                                   *language, spec ? spec->command : std::string_view(), client.error().text)};
  }
  LspToolDocument document{file_uri(*file), std::move(*client), std::move(read.text)};
  // Lists of an earlier round for this file may still be on their way (a report taken
  // as soon as its first list came): let them land before the text changes, so the wait
  // that follows sees only lists about this text.
  co_await document.client->wait_until_settled(document.uri);
  auto synced = co_await document.client->sync_document(document.uri, document.text);
  if (!synced) co_return synced.error();
  co_return document;
}

}  // namespace morvaine::api_gateway
