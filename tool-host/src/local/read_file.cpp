// read_file: a text file of the workspace, whole (up to 64 KiB) or as a window of lines.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "local/file_tools.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/hook_runner.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
namespace text = morvaine::platform;
using platform::JsonFieldRule;
using platform::JsonFieldSpec;
using platform::JsonRecordSpec;
using platform::JsonValueReader;

constexpr std::string_view kDescription =
    "Read a UTF-8 file. args: {path, view_range?}. `view_range` is an inclusive 1-based [start, end] line "
    "window (use -1 as `end` for end-of-file) — prefer it on large files instead of reading the whole thing. "
    "Whole-file reads are truncated past 64KB.";

//! Whole-file reads show at most this many bytes.
constexpr std::size_t kWholeReadCap = 65536;
//! Lines longer than this many characters are cut.
constexpr std::size_t kLineCharLimit = 2000;
//! The window suggested after a truncated read spans at most this many lines.
constexpr std::int64_t kSuggestedWindow = 400;

struct PathArgs {
  std::string path;
  std::optional<std::array<std::int64_t, 2>> view_range;
};

constexpr JsonFieldSpec kPathArgsFields[] = {{"path", JsonFieldRule::Required},
                                             {"view_range", JsonFieldRule::Optional}};
constexpr JsonRecordSpec kPathArgs{"PathArgs", kPathArgsFields};

void read_from_json(JsonValueReader& r, PathArgs& out) {
  r.read_record(kPathArgs, [&](std::size_t field, JsonValueReader& v) {
    if (field == 0) {
      out.path = v.read_string();
      return;
    }
    // Exactly two signed 64-bit integers, with the array reader's own length texts.
    std::array<std::int64_t, 2> range{};
    std::size_t count = 0;
    v.read_list(
        [&](JsonValueReader& element) {
          if (count < 2) {
            range[count] = element.read_i64();
          } else {
            element.skip_value();
          }
          ++count;
        },
        "an array of length 2");
    if (v.failed()) return;
    if (count < 2) {
      v.fail(fmt::format("invalid length {}, expected an array of length 2", count));
    } else if (count > 2) {
      v.fail(fmt::format("invalid length {}, expected fewer elements in array", count));
    } else {
      out.view_range = range;
    }
  });
}

// The file's lines: split at each line feed, a carriage return just before it belonging
// to the break; text after the last line feed is a line when it is not empty.
std::vector<std::string_view> split_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(pos));
      break;
    }
    std::string_view line = body.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::size_t line_count(std::string_view body) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t nl = body.find('\n', pos);
    ++count;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return count;
}

struct CutText {
  std::string shown;
  std::size_t cut = 0;
};

// Calls `each(line)` for every line as `split_lines` would give it, without a list.
template <typename F>
void for_each_line(std::string_view body, F each) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::size_t chars_of(std::string_view line) {
  // A line of at most 2000 bytes cannot hold more than 2000 characters.
  return line.size() > kLineCharLimit ? text::char_count(line) : line.size();
}

// Cuts lines of more than 2000 characters. Nothing when no line is that long: the text
// is then shown as it is (line endings and all). Otherwise the text is rebuilt from its
// lines joined by "\n", the long ones cut.
std::optional<CutText> cut_long_lines(std::string_view body) {
  bool any = false;
  for_each_line(body, [&](std::string_view line) { any = any || chars_of(line) > kLineCharLimit; });
  if (!any) return std::nullopt;
  CutText out;
  bool first = true;
  for_each_line(body, [&](std::string_view line) {
    if (!first) out.shown.push_back('\n');
    first = false;
    const std::size_t chars = chars_of(line);
    if (chars > kLineCharLimit) {
      out.shown.append(text::take_chars(line, kLineCharLimit));
      out.shown.append(fmt::format("…[line cut at {} of {} characters]", kLineCharLimit, chars));
      ++out.cut;
    } else {
      out.shown.append(line);
    }
  });
  return out;
}

std::string cut_note(std::size_t cut) {
  if (cut == 0) return {};
  return fmt::format("\n[{} over-long line(s) were cut at {} characters]", cut, kLineCharLimit);
}

ToolOutput whole_file(const std::string& path, std::string_view body) {
  const std::optional<CutText> cut = cut_long_lines(body);
  const std::string_view shown = cut ? std::string_view(cut->shown) : body;
  const std::string note = cut_note(cut ? cut->cut : 0);
  if (shown.size() <= kWholeReadCap) return ToolOutput::of(std::string(shown) + note);
  const std::size_t total = line_count(shown);
  const std::string_view head = shown.substr(0, text::floor_char_boundary(shown, kWholeReadCap));
  const std::size_t shown_lines = line_count(head);
  const std::int64_t next = static_cast<std::int64_t>(shown_lines) + 1;
  const std::int64_t end =
      std::min<std::int64_t>(static_cast<std::int64_t>(total), static_cast<std::int64_t>(shown_lines) + kSuggestedWindow);
  return ToolOutput::of(fmt::format(
      "{}\n\n[truncated: showing lines 1-{} of {}. Call read_file again with a view_range, e.g. "
      "{{\"path\":\"{}\",\"view_range\":[{},{}]}}]{}",
      head, shown_lines, total, path, next, end, note));
}

ToolOutput window(const std::string& path, std::string_view body, std::int64_t start, std::int64_t end) {
  const auto lines = split_lines(body);
  const auto total = static_cast<std::int64_t>(lines.size());
  if (start < 2) start = 1;
  if (end < 0 || end > total) end = total;
  if (start > total) {
    return ToolOutput::of(
        fmt::format("{}: line {} is past the end of the file ({} lines)", path, start, total), false);
  }
  std::string shown;
  for (std::int64_t i = start; i <= end; ++i) {
    if (i != start) shown.push_back('\n');
    shown.append(lines[static_cast<std::size_t>(i - 1)]);
  }
  if (auto cut = cut_long_lines(shown)) {
    return ToolOutput::of(fmt::format("{}\n\n[lines {}-{} of {}]{}", cut->shown, start, end, total, cut_note(cut->cut)));
  }
  return ToolOutput::of(fmt::format("{}\n\n[lines {}-{} of {}]", shown, start, end, total));
}

class ReadFileTool final : public Tool {
 public:
  ReadFileTool(fs::path root, std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool* pool)
      : root_(std::move(root)), policy_(std::move(policy)), pool_(pool) {}

  std::string_view name() const override { return "read_file"; }
  std::string_view description() const override { return kDescription; }

  boost::asio::awaitable<ToolResult> call(Json args) override {
    auto parsed = platform::read_json_value_as<PathArgs>(args);
    if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
    PathArgs a = std::move(*parsed);

    // The hooks come before the path is resolved: a denied read reports no path error.
    if (policy_ && !policy_->hooks.is_empty()) {
      const std::string input = file_tools::hook_input(a.path, "beforeReadFile");
      HookVerdict verdict = co_await run_hooks(policy_->hooks, "beforeReadFile", a.path, input);
      if (!verdict.allowed) co_return ToolOutput::of(default_block_reason(std::move(verdict.reason)), false);
    }

    auto work = [this, &a]() -> ToolResult {
      auto resolved = file_tools::resolve(root_, a.path);
      if (!resolved) return resolved.error();
      auto file = file_tools::read_utf8(*resolved);
      if (!file.bytes) return ToolOutput::of(fmt::format("read {}: {}", a.path, file.error), false);
      if (a.view_range) return window(a.path, *file.bytes, (*a.view_range)[0], (*a.view_range)[1]);
      return whole_file(a.path, *file.bytes);
    };
    co_return co_await file_tools::offload(pool_, work);
  }

 private:
  fs::path root_;
  std::shared_ptr<const SessionPolicy> policy_;
  platform::BlockingPool* pool_;
};

}  // namespace

std::shared_ptr<Tool> make_read_file_tool(std::filesystem::path root, std::shared_ptr<const SessionPolicy> policy,
                                          platform::BlockingPool* pool) {
  return std::make_shared<ReadFileTool>(std::move(root), std::move(policy), pool);
}

}  // namespace morvaine::tool_host
