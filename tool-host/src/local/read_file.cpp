// read_file: a text file of the workspace, whole (up to 64 KiB) or as a window of lines.
//
// The file is read in pieces and only what the answer shows is kept: the first 64 KiB
// of the text as shown, or the lines of the window. The whole file is still read, since
// the answer counts its lines and refuses a file that is not UTF-8 anywhere, but a file
// of gigabytes costs no more memory than a small one.

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/hook_runner.hpp"
#include "support/file_tools.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
namespace text = morvaine::platform;
using platform::JsonFieldRule;
using platform::JsonValueReader;

constexpr std::string_view kReadFileDescription =
    "Read a UTF-8 file. args: {path, view_range?}. `view_range` is an inclusive 1-based [start, end] line "
    "window (use -1 as `end` for end-of-file) — prefer it on large files instead of reading the whole thing. "
    "Whole-file reads are truncated past 64KB.";

//! Whole-file reads show at most this many bytes.
constexpr std::size_t kWholeReadCap = 65536;
//! Lines longer than this many characters are cut.
constexpr std::size_t kLineCharLimit = 2000;
//! The window suggested after a truncated read spans at most this many lines.
constexpr std::int64_t kSuggestedWindow = 400;
//! Bytes read from the file at a time.
constexpr std::size_t kReadChunk = 256 * 1024;
//! Bytes kept of the text as shown: enough to find the character boundary at the cap.
constexpr std::size_t kHeadKeep = kWholeReadCap + 4;
//! Bytes kept of one line: enough for its first 2000 characters (and a carriage return).
constexpr std::size_t kLineKeep = 4 * kLineCharLimit + 1;

struct PathArgs {
  std::string path;
  std::optional<std::array<std::int64_t, 2>> view_range;
};

//! Exactly two signed 64-bit integers, with the array reader's own length texts.
void read_view_range(JsonValueReader& v, PathArgs& out) {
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
}

constexpr auto kPathArgs = platform::json_record<PathArgs>(
    "PathArgs", {
                    platform::json_member<&PathArgs::path>("path"),
                    {{"view_range", JsonFieldRule::Optional}, &read_view_range},
                });

void read_from_json(JsonValueReader& r, PathArgs& out) { kPathArgs.read(r, out); }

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

//! Characters of valid UTF-8: the bytes that do not continue a sequence.
std::uint64_t chars_in(std::string_view bytes) {
  std::uint64_t n = 0;
  for (char c : bytes) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string cut_line(std::string_view line, std::uint64_t chars) {
  return fmt::format("{}…[line cut at {} of {} characters]", text::take_chars(line, kLineCharLimit), kLineCharLimit,
                     chars);
}

std::string cut_note(std::size_t cut) {
  if (cut == 0) return {};
  return fmt::format("\n[{} over-long line(s) were cut at {} characters]", cut, kLineCharLimit);
}

//! Appends to `out` what still fits under `cap` bytes.
void append_capped(std::string& out, std::string_view bytes, std::size_t cap) {
  if (out.size() < cap) out.append(bytes.substr(0, cap - out.size()));
}

//! Splits a text that arrives in pieces into its lines, keeping each line's first
//! `keep` bytes, its length and its character count; calls `sink.line(...)` per line.
template <typename Sink>
class LineSplitter {
 public:
  LineSplitter(Sink& sink, std::size_t keep) : sink_(sink), keep_(keep) {}

  //! `ascii`: the piece is known to hold only ASCII (one character per byte).
  void feed(std::string_view piece, bool ascii) {
    while (!piece.empty()) {
      const std::size_t nl = piece.find('\n');
      const std::string_view part = piece.substr(0, nl);
      add(part, ascii);
      if (nl == std::string_view::npos) return;
      end_line(true);
      piece.remove_prefix(nl + 1);
    }
  }

  void finish() {
    if (bytes_ > 0) end_line(false);
  }

 private:
  void add(std::string_view part, bool ascii) {
    if (part.empty()) return;
    if (sink_.keeps_line(index_)) append_capped(kept_, part, keep_);
    bytes_ += part.size();
    chars_ += ascii ? part.size() : chars_in(part);
    last_is_cr_ = part.back() == '\r';
  }

  void end_line(bool by_line_feed) {
    // A carriage return just before the line feed belongs to the break.
    if (by_line_feed && last_is_cr_) {
      if (kept_.size() == bytes_) kept_.pop_back();
      --bytes_;
      --chars_;
    }
    sink_.line(index_, kept_, bytes_, chars_);
    ++index_;
    kept_.clear();
    bytes_ = 0;
    chars_ = 0;
    last_is_cr_ = false;
  }

  Sink& sink_;
  std::size_t keep_;
  std::uint64_t index_ = 0;  // of the current line, from 0
  std::string kept_;
  std::uint64_t bytes_ = 0;
  std::uint64_t chars_ = 0;
  bool last_is_cr_ = false;
};

//! The whole-file answer, from the file's text as it streams past. The text shown is
//! the file itself unless some line is over-long; then it is the lines rebuilt, the long
//! ones cut, joined by "\n". Which one is known only at the end, so both are followed.
class WholeView {
 public:
  explicit WholeView(std::string path) : path_(std::move(path)) {}

  void text(std::string_view piece, bool ascii) {
    append_capped(raw_head_, piece, kHeadKeep);
    raw_size_ += piece.size();
    lines_.feed(piece, ascii);
  }

  bool keeps_line(std::uint64_t) const { return rebuilt_head_.size() < kHeadKeep; }

  void line(std::uint64_t index, std::string_view kept, std::uint64_t bytes, std::uint64_t chars) {
    ++lines_seen_;
    last_rebuilt_line_empty_ = bytes == 0;
    const bool over_long = chars > kLineCharLimit;
    if (over_long) ++cut_;
    // Past the cap the size only tells that the text does not fit, which it no longer does.
    if (rebuilt_head_.size() >= kHeadKeep) return;
    if (index > 0) {
      append_capped(rebuilt_head_, "\n", kHeadKeep);
      ++rebuilt_size_;
    }
    // Lines of at most 2000 characters are kept whole; longer ones are shown cut.
    const std::string shown = over_long ? cut_line(kept, chars) : std::string(kept);
    append_capped(rebuilt_head_, shown, kHeadKeep);
    rebuilt_size_ += shown.size();
  }

  ToolOutput answer() {
    lines_.finish();
    const bool rebuilt = cut_ > 0;
    const std::string_view shown = rebuilt ? rebuilt_head_ : raw_head_;
    const std::uint64_t size = rebuilt ? rebuilt_size_ : raw_size_;
    const std::string note = cut_note(cut_);
    if (size <= kWholeReadCap) return ToolOutput::of(std::string(shown) + note);
    // The rebuilt text has no line feed after its last line, so an empty last line
    // does not count there.
    const std::uint64_t total = rebuilt && last_rebuilt_line_empty_ ? lines_seen_ - 1 : lines_seen_;
    const std::string_view head = shown.substr(0, text::floor_char_boundary(shown, kWholeReadCap));
    const std::size_t shown_lines = line_count(head);
    const std::int64_t next = static_cast<std::int64_t>(shown_lines) + 1;
    const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(total),
                                                    static_cast<std::int64_t>(shown_lines) + kSuggestedWindow);
    return ToolOutput::of(fmt::format(
        "{}\n\n[truncated: showing lines 1-{} of {}. Call read_file again with a view_range, e.g. "
        "{{\"path\":\"{}\",\"view_range\":[{},{}]}}]{}",
        head, shown_lines, total, path_, next, end, note));
  }

 private:
  std::string path_;
  LineSplitter<WholeView> lines_{*this, kLineKeep};
  std::string raw_head_;
  std::uint64_t raw_size_ = 0;
  std::string rebuilt_head_;
  std::uint64_t rebuilt_size_ = 0;
  std::uint64_t lines_seen_ = 0;
  bool last_rebuilt_line_empty_ = false;
  std::size_t cut_ = 0;
};

// Calls `each(line)` for every line of `body`, a carriage return before a line feed left out.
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
// is then shown as it is. Otherwise the text is rebuilt from its lines joined by "\n",
// the long ones cut.
struct CutText {
  std::string shown;
  std::size_t cut = 0;
};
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
      out.shown += cut_line(line, chars);
      ++out.cut;
    } else {
      out.shown.append(line);
    }
  });
  return out;
}

//! The window answer: keeps the lines from `start` to `end` (all to the end when `end`
//! is negative) and counts the rest.
class WindowView {
 public:
  WindowView(std::string path, std::int64_t start, std::int64_t end)
      : path_(std::move(path)), start_(start < 2 ? 1 : start), end_(end) {}

  void text(std::string_view piece, bool ascii) { lines_.feed(piece, ascii); }

  bool keeps_line(std::uint64_t index) const {
    const auto number = static_cast<std::int64_t>(index) + 1;
    return number >= start_ && (end_ < 0 || number <= end_);
  }

  void line(std::uint64_t index, std::string_view kept, std::uint64_t, std::uint64_t) {
    if (keeps_line(index)) window_.emplace_back(kept);
    ++total_;
  }

  ToolOutput answer() {
    lines_.finish();
    const auto total = static_cast<std::int64_t>(total_);
    std::int64_t end = end_;
    if (end < 0 || end > total) end = total;
    if (start_ > total) {
      return ToolOutput::of(
          fmt::format("{}: line {} is past the end of the file ({} lines)", path_, start_, total), false);
    }
    // The kept lines are start..min(end, total); a window with start > end is empty.
    std::string shown;
    for (std::int64_t i = start_; i <= end; ++i) {
      if (i != start_) shown.push_back('\n');
      shown += window_[static_cast<std::size_t>(i - start_)];
    }
    if (auto cut = cut_long_lines(shown)) {
      return ToolOutput::of(
          fmt::format("{}\n\n[lines {}-{} of {}]{}", cut->shown, start_, end, total, cut_note(cut->cut)));
    }
    return ToolOutput::of(fmt::format("{}\n\n[lines {}-{} of {}]", shown, start_, end, total));
  }

 private:
  std::string path_;
  std::int64_t start_;
  std::int64_t end_;
  LineSplitter<WindowView> lines_{*this, SIZE_MAX};
  std::vector<std::string> window_;
  std::uint64_t total_ = 0;
};

//! The length of `bytes` without a UTF-8 sequence cut off at its end.
std::size_t whole_chars_prefix(std::string_view bytes) {
  std::size_t i = bytes.size();
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80) --i, ++back;
  if (i == 0) return bytes.size();
  const auto lead = static_cast<unsigned char>(bytes[i - 1]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return (i - 1) + need > bytes.size() ? i - 1 : bytes.size();
}

//! Reads the open file through `view`, checking that it is UTF-8 across the pieces.
//! Nothing on success, else the error's text.
template <typename View>
std::optional<std::string> stream_file(int fd, View& view) {
  std::string buffer(kReadChunk + 4, '\0');
  std::size_t carried = 0;  // bytes of a character cut off at the end of the last read
  for (;;) {
    const long n = platform::read_some(fd, buffer.data() + carried, kReadChunk);
    if (n < 0) return platform::errno_text(errno);
    const std::size_t have = carried + static_cast<std::size_t>(n);
    const std::string_view bytes(buffer.data(), have);
    const std::size_t whole = n == 0 ? have : whole_chars_prefix(bytes);
    const std::string_view piece = bytes.substr(0, whole);
    const bool ascii = text::is_ascii(piece);
    if (!ascii && !text::is_valid_utf8(piece)) return std::string("stream did not contain valid UTF-8");
    view.text(piece, ascii);
    if (n == 0) return std::nullopt;
    carried = have - whole;
    std::memmove(buffer.data(), buffer.data() + whole, carried);
  }
}

ToolResult read_file(const platform::Workspace& workspace, const PathArgs& a) {
  auto located = file_tools::locate(workspace, a.path);
  if (!located) return located.error();
  auto failed = [&](const std::string& why) { return ToolOutput::of(fmt::format("read {}: {}", a.path, why), false); };
  // Never waits on what it opens: a FIFO or a device is opened without blocking and refused.
  auto opened = located->roots.open(located->at, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    if (opened.error().escapes) return ToolError::path_escape(a.path);
    return failed(platform::errno_text(opened.error().code));
  }
  platform::UniqueFd fd = std::move(*opened);
  std::size_t size = 0;
  if (auto bad = platform::check_regular_file(fd.get(), size)) return failed(bad->message());
  if (a.view_range) {
    WindowView view(a.path, (*a.view_range)[0], (*a.view_range)[1]);
    if (auto err = stream_file(fd.get(), view)) return failed(*err);
    return view.answer();
  }
  WholeView view(a.path);
  if (auto err = stream_file(fd.get(), view)) return failed(*err);
  return view.answer();
}

class ReadFileTool final : public Tool {
 public:
  ReadFileTool(std::shared_ptr<const platform::Workspace> workspace, std::shared_ptr<const SessionPolicy> policy,
               platform::BlockingPool& pool)
      : workspace_(std::move(workspace)), policy_(std::move(policy)), pool_(pool) {}

  std::string_view name() const override { return "read_file"; }
  ToolTraits traits() const override { return ToolTraits::inspector(); }
  std::string_view description() const override { return kReadFileDescription; }

  boost::asio::awaitable<ToolResult> call(Json args) override {
    auto parsed = platform::read_json_value_as<PathArgs>(args);
    if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
    PathArgs a = std::move(*parsed);

    std::optional<ToolOutput> blocked = co_await file_tools::run_before_read_file(policy_.get(), a.path);
    if (blocked) co_return std::move(*blocked);

    auto work = [this, &a]() -> ToolResult { return read_file(*workspace_, a); };
    co_return co_await file_tools::offload(pool_, work);
  }

 private:
  std::shared_ptr<const platform::Workspace> workspace_;
  std::shared_ptr<const SessionPolicy> policy_;
  platform::BlockingPool& pool_;
};

}  // namespace

std::shared_ptr<Tool> make_read_file_tool(std::shared_ptr<const platform::Workspace> workspace,
                                          std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool) {
  return std::make_shared<ReadFileTool>(std::move(workspace), std::move(policy), pool);
}

}  // namespace morvaine::tool_host
