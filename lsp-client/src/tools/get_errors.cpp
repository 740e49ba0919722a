// get_errors: a file's diagnostics from its real language server, sorted and capped.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "morvaine/lsp/manager.hpp"
#include "morvaine/lsp/tools.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::lsp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tool_host::ToolError;
using tool_host::ToolOutput;
using tool_host::ToolResult;

namespace {

// Text returned by description(). Its list of extensions matches the message the document lookup
// gives for an unsupported file, as the tests check ("no language server for `Makefile` —
// supported: …").
constexpr std::string_view kGetErrorsDescription =
    "Report type and compile errors for a file, from the real language server (rust-analyzer, pyright, "
    "typescript-language-server, gopls). args: {path}. Use it after editing a file instead of guessing whether a "
    "change compiled, and before reporting work as finished. Supports .rs, .ts/.tsx/.js/.jsx, .py and .go; other "
    "files report that no server covers them.";

//! At most this many diagnostics are listed.
constexpr std::size_t kMaxListed = 50;

// The tool's only argument. A missing "path" member makes call() return invalid_args ("missing
// field `path`"), and the tests show that a one-element array such as ["src/main.rs"] reads as the
// same record.
struct ErrorsArgs {
  std::string path;
};

constexpr auto kErrorsArgs =
    platform::json_record<ErrorsArgs>("ErrorsArgs", {platform::json_member<&ErrorsArgs::path>("path")});

void read_from_json(platform::JsonValueReader& r, ErrorsArgs& out) { kErrorsArgs.read(r, out); }

//! A member that is a non-negative integer.
std::optional<std::uint64_t> natural(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Returns a pointer into object, valid only while object lives. A non-object (null, array, string)
// or a missing key gives nullptr, so lookups can be chained, as in at(*range, "start"), without
// type checks.
const Json* at(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Maps the LSP severity numbers 1 to 3. Severity 4 and any other value print as "hint". The entry
// keeps the raw number for sorting and counting, not this label.
std::string_view severity_label(std::uint64_t severity) {
  switch (severity) {
    case 1: return "error";
    case 2: return "warning";
    case 3: return "info";
    default: return "hint";
  }
}

//! The document's lines: split at every "\n" (a "\r" stays with its line), so a text
//! ending in "\n" has a last, empty line.
std::vector<std::string_view> split_at_newlines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  for (;;) {
    const auto newline = text.find('\n', pos);
    if (newline == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, newline - pos));
    pos = newline + 1;
  }
}

}  // namespace

std::string render_diagnostics_report(std::string_view path, std::string_view text,
                                      const std::vector<Json>& diagnostics) {
  const auto lines = split_at_newlines(text);
  struct Entry {
    std::uint64_t severity;
    std::string text;
  };
  std::vector<Entry> entries;
  entries.reserve(diagnostics.size());
  for (const auto& diagnostic : diagnostics) {
    const std::uint64_t severity = natural(at(diagnostic, "severity")).value_or(1);
    const Json* start = nullptr;
    if (const Json* range = at(diagnostic, "range")) start = at(*range, "start");
    // A null Json lets a missing start pass through at(), which returns nullptr for non-objects,
    // so both lookups below fall back to their defaults without a separate branch.
    const Json null;
    const std::uint64_t line = natural(at(start ? *start : null, "line")).value_or(0);
    const auto character = natural(at(start ? *start : null, "character"));
    // One-based; the largest offset a server can write still gets its successor.
    const std::string column = !character                  ? std::string("1")
                               : *character == UINT64_MAX ? std::string("18446744073709551616")
                                                          : std::to_string(*character + 1);
    // Newlines in the message become spaces, so the message stays on the entry's first row. The
    // only other row is the source line.
    std::string message;
    if (const Json* m = at(diagnostic, "message"); m != nullptr && m->is_string()) message = m->get<std::string>();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::string code;
    // A string code prints as it is. A number or any other JSON prints compactly, so code 2322
    // gives " [2322]". An empty string code prints nothing.
    if (const Json* c = at(diagnostic, "code")) {
      const std::string code_text = c->is_string() ? c->get<std::string>() : platform::to_compact(*c);
      if (!code_text.empty()) code = fmt::format(" [{}]", code_text);
    }
    std::string source;
    // A line past the end of the text gets no source row; the entry is still listed.
    if (line < lines.size()) source = fmt::format("\n    {}", platform::trim_end(lines[line]));
    entries.push_back({severity, fmt::format("{}:{}:{}: {}: {}{}{}", path, line + 1, column, severity_label(severity),
                                             message, code, source)});
  }
  // stable_sort keeps the server's order within each severity, so entries of equal severity appear
  // in the order they were reported.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.severity < b.severity; });
  // Both counts run over every entry before the cap, so the header can count more than are listed.
  const auto errors = std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.severity == 1; });
  const auto warnings = std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.severity == 2; });

  std::string out = fmt::format("{} error(s), {} warning(s) in {}\n\n", errors, warnings, path);
  const std::size_t shown = std::min(entries.size(), kMaxListed);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out.push_back('\n');
    out += entries[i].text;
  }
  // Example: 63 entries list 50, then "[13 more not shown]" after a blank line.
  if (entries.size() > kMaxListed) out += fmt::format("\n\n[{} more not shown]", entries.size() - kMaxListed);
  return out;
}

std::string_view GetErrorsTool::description() const { return kGetErrorsDescription; }

// Reads the args, then loads and syncs the document through lsp_tool_document. Next it sends
// didSave and waits up to report_wait for a diagnostics list. Only malformed args become a
// ToolError. A failed lookup, such as an unsupported extension, a path outside the root or an
// unreadable file, becomes an output with ok set to false.
asio::awaitable<ToolResult> GetErrorsTool::call(Json args) {
  auto parsed = platform::read_json_value_as<ErrorsArgs>(args);
  if (!parsed) co_return ToolError::invalid_args("get_errors: " + parsed.error().to_string_with_location());
  const std::string path = parsed->path;

  auto document = co_await lsp_tool_document(*lsp_, pool_, root_, path);
  // The lookup's error text goes back verbatim, with ok false, so the caller sees why the file
  // could not be checked.
  if (!document) co_return ToolOutput::of(document.error().text, false);

  // A failed save notice does not stop the check: the server has the text already.
  (void)co_await document->client->did_save(document->uri, document->text);
  // nullopt means no report arrived within report_wait. This is still an ok output, but its text
  // says the result is not clean.
  auto diagnostics = co_await document->client->wait_for_diagnostics(document->uri, limits_.report_wait);
  if (!diagnostics) {
    // duration_cast truncates: a 200 ms wait reads "within 0s", as a test expects.
    co_return ToolOutput::of(fmt::format("the language server did not report on {} within {}s — this is NOT a clean "
                                         "result; the server may still be indexing. Try again, or run the project's "
                                         "build to check.",
                                         path, std::chrono::duration_cast<std::chrono::seconds>(limits_.report_wait).count()));
  }
  // An empty list gets a one-line answer instead of a "0 error(s)" header.
  if (diagnostics->empty()) co_return ToolOutput::of(fmt::format("no problems reported in {}", path));
  co_return ToolOutput::of(render_diagnostics_report(path, document->text, *diagnostics));
}

}  // namespace morvaine::lsp
