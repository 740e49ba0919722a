// find_references: every reference to a symbol, from the file's language server.
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "morvaine/lsp/locations.hpp"
#include "morvaine/lsp/manager.hpp"
#include "morvaine/lsp/tools.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::lsp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::json_member;
using tool_host::ToolError;
using tool_host::ToolOutput;
using tool_host::ToolResult;

namespace {

constexpr std::string_view kFindReferencesDescription =
    "Find every reference to a symbol across the project using the language server, so results are type-aware "
    "rather than textual: no matches in comments or strings, no missed aliased imports, and same-named symbols in "
    "other scopes are excluded. args: {symbol, path, line_content?} where `path` is any file the symbol appears in "
    "and `line_content` is a snippet of the line it appears on (needed when the name occurs more than once). Use "
    "before renaming or changing a signature.";

//! At most this many reference lines are shown.
constexpr std::size_t kMaxShown = 100;

struct RefsArgs {
  std::string symbol;
  std::string path;
  std::optional<std::string> line_content;
};

constexpr auto kRefsArgs = platform::json_record<RefsArgs>(
    "RefsArgs", {
                    json_member<&RefsArgs::symbol>("symbol"),
                    json_member<&RefsArgs::path>("path"),
                    json_member<&RefsArgs::line_content>("line_content", platform::JsonFieldRule::Optional),
                });

void read_from_json(platform::JsonValueReader& r, RefsArgs& out) { kRefsArgs.read(r, out); }

bool is_identifier_char(char32_t c) { return c == U'_' || platform::is_alphanumeric(c); }

//! Whether the bytes [start, end) of `line` stand as a whole identifier: the characters
//! around them (if any) are not identifier characters.
bool stands_alone(std::string_view line, std::size_t start, std::size_t end) {
  if (start > 0) {
    std::size_t before = platform::floor_char_boundary(line, start - 1);
    if (is_identifier_char(platform::decode_utf8(line, before))) return false;
  }
  if (end < line.size()) {
    std::size_t after = end;
    if (is_identifier_char(platform::decode_utf8(line, after))) return false;
  }
  return true;
}

//! The UTF-16 length of a text: 2 units for a character beyond the BMP, 1 otherwise.
std::uint32_t utf16_units(std::string_view text) {
  std::uint32_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) units += platform::decode_utf8(text, pos) >= 0x10000 ? 2 : 1;
  return units;
}

//! Source lines by their zero-based number; nothing for a line the file does not have.
using WantedLines = std::map<std::uint32_t, std::optional<std::string>>;

//! Fills in the wanted lines of `text` (split at every "\n"; a "\r" before it stays
//! with the line).
void take_lines(std::string_view text, WantedLines& wanted) {
  auto it = wanted.begin();
  std::size_t pos = 0;
  for (std::uint32_t number = 0; it != wanted.end(); ++number) {
    const auto newline = text.find('\n', pos);
    if (it->first == number) {
      it->second = std::string(text.substr(pos, newline == std::string_view::npos ? newline : newline - pos));
      ++it;
    }
    if (newline == std::string_view::npos) break;
    pos = newline + 1;
  }
}

//! The answer's text. Each referenced file is read once, one after another, and only
//! the lines shown are kept; a file that cannot be read (or is above `limit`) has no
//! lines. Blocking.
std::string render_references(const std::vector<LspLocation>& locations, std::string_view symbol,
                              const fs::path& root, std::size_t limit) {
  const std::size_t shown = std::min(locations.size(), kMaxShown);
  std::map<std::string_view, WantedLines> files;
  for (std::size_t i = 0; i < shown; ++i) files[locations[i].path][locations[i].line];
  // A path below the root is opened below it, so that no link swapped in meanwhile
  // leads it out; a file the server names outside the workspace (a standard library's
  // source) is read where the server found it.
  const auto workspace = platform::ConfinedRoots::open(root);
  const auto anywhere = platform::ConfinedRoots::open(fs::path("/"));
  for (auto& [path, wanted] : files) {
    const auto& roots = fs::path(path).is_absolute() ? anywhere : workspace;
    if (!roots) continue;
    const auto read = read_lsp_document(*roots, path, limit);
    if (read.text) take_lines(*read.text, wanted);
  }
  std::string listed;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& location = locations[i];
    if (i > 0) listed.push_back('\n');
    const auto& line = files[location.path][location.line];
    if (line) {
      listed += fmt::format("{}:{}: {}", location.path, std::uint64_t{location.line} + 1, platform::trim(*line));
    } else {
      listed += fmt::format("{}:{}", location.path, std::uint64_t{location.line} + 1);
    }
  }
  std::set<std::string_view> distinct;
  for (const auto& location : locations) distinct.insert(location.path);
  std::string out = fmt::format("{} reference(s) to `{}` across {} file(s)\n\n{}", locations.size(), symbol,
                                distinct.size(), listed);
  if (locations.size() > kMaxShown) out += fmt::format("\n\n[{} more not shown]", locations.size() - kMaxShown);
  return out;
}

}  // namespace

std::vector<SymbolPosition> locate_symbol(std::string_view text, std::string_view symbol, std::string_view hint,
                                          std::size_t max) {
  std::vector<SymbolPosition> found;
  if (symbol.empty() || max == 0) return found;
  std::uint32_t number = 0;
  std::size_t pos = 0;
  for (;; ++number) {
    const auto newline = text.find('\n', pos);
    const std::string_view line =
        text.substr(pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
    const bool hinted = !hint.empty() && line.find(hint) != std::string_view::npos;
    for (std::size_t from = 0;;) {
      const auto start = line.find(symbol, from);
      if (start == std::string_view::npos) break;
      if (stands_alone(line, start, start + symbol.size())) {
        const SymbolPosition position{number, utf16_units(line.substr(0, start))};
        if (hinted) return {position};
        // Without a hint the first `max` are all wanted; with one, they stand in for a
        // hinted line that may not come.
        if (found.size() < max) found.push_back(position);
        if (hint.empty() && found.size() == max) return found;
      }
      from = start + symbol.size();
    }
    if (newline == std::string_view::npos) break;
    pos = newline + 1;
  }
  return found;
}

std::string_view FindReferencesTool::description() const { return kFindReferencesDescription; }

asio::awaitable<ToolResult> FindReferencesTool::call(Json args) {
  auto parsed = platform::read_json_value_as<RefsArgs>(args);
  if (!parsed) co_return ToolError::invalid_args("find_references: " + parsed.error().to_string_with_location());
  const std::string symbol = parsed->symbol;
  const std::string_view trimmed = platform::trim(symbol);
  if (trimmed.empty()) co_return ToolOutput::of("find_references: `symbol` is empty", false);

  auto document = co_await lsp_tool_document(*lsp_, pool_, root_, parsed->path);
  if (!document) co_return ToolOutput::of(document.error().text, false);

  const std::string_view hint = parsed->line_content ? platform::trim(*parsed->line_content) : std::string_view();
  const auto positions = locate_symbol(document->text, trimmed, hint, limits_.reference_positions);
  if (positions.empty()) {
    co_return ToolOutput::of(fmt::format("`{}` does not appear in {} — check the spelling, or name a file that "
                                         "contains it",
                                         symbol, parsed->path),
                             false);
  }

  auto params_at = [&document](const SymbolPosition& position) {
    Json params = text_document_position(position.line, position.character, document->uri);
    params["context"] = Json{{"includeDeclaration", true}};
    return params;
  };
  auto answer = co_await document->client->request("textDocument/references", params_at(positions[0]));
  if (!answer) co_return ToolOutput::of(fmt::format("language server error: {}", answer.error().text), false);
  auto locations = parse_lsp_locations(*answer, root_);

  if (locations.empty()) {
    // An empty answer may only mean the server has not indexed the project yet: let it
    // settle on this file, then ask once more.
    (void)co_await document->client->did_save(document->uri, document->text);
    auto report = co_await document->client->wait_for_diagnostics(document->uri, limits_.report_wait);
    if (!report) {
      co_return ToolOutput::of(fmt::format("could not determine references to `{}` — the language server had not "
                                           "finished indexing. This does NOT mean the symbol is unused; try again.",
                                           symbol));
    }
    // Once more at the same place, then at the next occurrences: the first may be a
    // mention the server does not resolve (a word of a comment). A failed request
    // counts as an empty answer.
    for (const auto& position : positions) {
      auto again = co_await document->client->request("textDocument/references", params_at(position));
      if (again) locations = parse_lsp_locations(*again, root_);
      if (!locations.empty()) break;
    }
    if (locations.empty()) co_return ToolOutput::of(fmt::format("no references to `{}` found", symbol));
  }
  // Referenced files are read from disk: not on an io thread.
  auto render = [&locations, &symbol, this] {
    return render_references(locations, symbol, root_, lsp_->limits().max_document);
  };
  auto rendered = co_await platform::try_run_blocking(pool_, render);
  if (!rendered) {
    co_return ToolOutput::of(fmt::format("cannot read the referenced files: {}", platform::kBackgroundTaskFailed), false);
  }
  co_return ToolOutput::of(std::move(*rendered));
}

}  // namespace morvaine::lsp
