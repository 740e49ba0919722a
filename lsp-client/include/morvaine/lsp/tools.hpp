#pragma once
//! The agent tools backed by language servers: `get_errors` (a file's diagnostics) and
//! `find_references` (every reference to a symbol). Both hold the session's root and
//! the daemon's one `LspManager`, so a server started by one session serves the others.
//!
//! After their arguments were read, both report every failure as output with `ok`
//! cleared, so the model reads why; only unreadable arguments are a tool error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/lsp/client.hpp"
#include "morvaine/platform/confined_fs.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::platform {
class BlockingPool;
}

namespace morvaine::lsp {

class LspManager;

//! How long the tools wait for a server's report on a file.
struct LspToolLimits {
  std::chrono::milliseconds report_wait{20000};
  //! How many occurrences of a symbol `find_references` asks about, at most, before it
  //! says the symbol has no references.
  std::size_t reference_positions = 5;
};

//! The language id of a file by its extension (compared in ASCII lower case): ts, tsx,
//! js, jsx, mjs, cjs → "typescript"; py, pyi → "python"; rs → "rust"; go → "go".
std::optional<std::string_view> language_for_path(std::string_view path);

//! A file read from disk for a language server: its text, or why it was not read.
struct DocumentText {
  std::optional<std::string> text;
  //! The system's text with its number ("No such file or directory (os error 2)"),
  //! "not a regular file", "stream did not contain valid UTF-8", or the size against
  //! the limit. Empty for an escape.
  std::string error;
  //! The path leads out of the roots, by its text or through a link.
  bool escapes = false;
};

//! Opens `path` below `roots` (no link leads it out, whatever another process swaps
//! meanwhile) as a regular file without waiting on it (a FIFO, socket or device is
//! refused, a folder is "Is a directory") and reads it whole when it holds at most
//! `limit` bytes: a larger file is refused by its size, before anything is read. Every
//! document the language-server tools read from disk is opened here. Blocking.
DocumentText read_lsp_document(const platform::ConfinedRoots& roots, std::string_view path, std::size_t limit);

//! A workspace file handed to its language server.
struct LspToolDocument {
  std::string uri;
  std::shared_ptr<LspClient> client;
  std::string text;  //!< the file's content as read from disk
};

//! The first step of both tools: the language by extension, the path confined to the
//! workspace and the file read as UTF-8 (both on `pool`; a file above the manager's
//! document limit is refused unread), the server of the language for `root`, the text
//! synced to it once the server's lists of an earlier round have landed. The error is a
//! text for the model.
boost::asio::awaitable<LspResult<LspToolDocument>> lsp_tool_document(LspManager& lsp, platform::BlockingPool& pool,
                                                                     std::filesystem::path root, std::string path);

//! The `get_errors` report of a non-empty diagnostics list: a heading with the error
//! and warning counts, then one line per diagnostic (sorted by severity, at most 50)
//! with the offending source line.
std::string render_diagnostics_report(std::string_view path, std::string_view text,
                                      const std::vector<Json>& diagnostics);

//! Where a symbol occurs as a whole identifier: zero-based line and UTF-16 offset.
struct SymbolPosition {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  friend bool operator==(const SymbolPosition&, const SymbolPosition&) = default;
};

//! Where to ask about `symbol` in `text`, best first; empty when it does not occur as a
//! whole identifier. With a `hint` (not empty) that a line holding an occurrence
//! contains: the first occurrence on such a line, alone. Otherwise the first `max`
//! occurrences in the order of the text: the first may be a mention the server knows
//! nothing of (a comment above the declaration), and the next ones are tried then.
std::vector<SymbolPosition> locate_symbol(std::string_view text, std::string_view symbol, std::string_view hint,
                                          std::size_t max);

//! What both tools hold: the session's root, the daemon's table of servers, and the
//! pool their file work runs on (it outlives every session).
class LspTool : public tool_host::Tool {
 protected:
  LspTool(std::filesystem::path root, std::shared_ptr<LspManager> lsp, platform::BlockingPool& pool,
          LspToolLimits limits)
      : root_(std::move(root)), lsp_(std::move(lsp)), pool_(pool), limits_(limits) {}

  const std::filesystem::path root_;
  const std::shared_ptr<LspManager> lsp_;
  platform::BlockingPool& pool_;
  const LspToolLimits limits_;
};

class GetErrorsTool final : public LspTool {
 public:
  GetErrorsTool(std::filesystem::path root, std::shared_ptr<LspManager> lsp, platform::BlockingPool& pool,
                LspToolLimits limits = {})
      : LspTool(std::move(root), std::move(lsp), pool, limits) {}

  std::string_view name() const override { return "get_errors"; }
  tool_host::ToolTraits traits() const override {
    return tool_host::ToolTraits::inspector(tool_host::ToolKind::LanguageServer);
  }
  std::string_view description() const override;
  boost::asio::awaitable<tool_host::ToolResult> call(Json args) override;
};

class FindReferencesTool final : public LspTool {
 public:
  FindReferencesTool(std::filesystem::path root, std::shared_ptr<LspManager> lsp, platform::BlockingPool& pool,
                     LspToolLimits limits = {})
      : LspTool(std::move(root), std::move(lsp), pool, limits) {}

  std::string_view name() const override { return "find_references"; }
  tool_host::ToolTraits traits() const override {
    return tool_host::ToolTraits::inspector(tool_host::ToolKind::LanguageServer);
  }
  std::string_view description() const override;
  boost::asio::awaitable<tool_host::ToolResult> call(Json args) override;
};

}  // namespace morvaine::lsp
