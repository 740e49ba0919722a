// Background commands, and the output capture shared with foreground runs.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "morvaine/platform/confined_fs.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/terminal_tools.hpp"
#include "support/terminal_io.hpp"

namespace morvaine::tool_host {

namespace asio = boost::asio;
namespace platform = morvaine::platform;

namespace {

std::atomic<std::uint64_t> g_next_terminal{1};

bool is_aborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

//! Hands each piece read from `pipe` to `on_piece` until the output ends or a read
//! fails; a read error only ends the reading, while cancellation goes on to the caller.
template <typename OnPiece>
asio::awaitable<void> for_each_piece(platform::PipeReader& pipe, OnPiece on_piece) {
  std::string piece;
  while (pipe.is_open()) {
    piece.clear();
    std::size_t n = 0;
    try {
      n = co_await pipe.read_some(piece, kPipeReadBytes);
    } catch (const boost::system::system_error& e) {
      if (is_aborted(e)) throw;
      break;
    }
    if (n == 0) break;
    on_piece(piece);
  }
}

//! The number of bytes of the UTF-8 sequence a lead byte starts (1 for anything else).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

//! Decodes one read. Most output is ASCII: it needs no decoding when nothing is held
//! back from the previous read.
std::string decode_piece(platform::Utf8StreamDecoder& decoder, std::string_view bytes) {
  if (!decoder.has_pending() && platform::is_ascii(bytes)) return std::string(bytes);
  return decoder.feed(bytes);
}

//! The length of `bytes` without a character cut off at its end.
std::size_t complete_prefix(std::string_view bytes) {
  std::size_t back = 0;
  std::size_t i = bytes.size();
  while (i > 0 && back < 3 && is_continuation(static_cast<unsigned char>(bytes[i - 1]))) --i, ++back;
  if (i == 0) return bytes.size();
  std::size_t lead = i - 1;
  auto need = sequence_length(static_cast<unsigned char>(bytes[lead]));
  return (need > 1 && lead + need > bytes.size()) ? lead : bytes.size();
}

//! Where `bytes` starts without the tail of a character cut off at its start.
std::size_t first_char_start(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && i < 3 && is_continuation(static_cast<unsigned char>(bytes[i]))) ++i;
  return i;
}

//! A background command as its reader holds it. Its destruction is the reader's end on
//! every way out, even for a reader that never started: the command outlives its tool
//! call, so it is given up (released, and reaped once it exits), unless its manager is
//! stopping, which ends the command's whole group and records the end.
struct ReadCommand {
  ReadCommand(platform::ChildProcess running, TerminalRecordKey record, std::shared_ptr<TerminalManager> owner)
      : child(std::move(running)), key(std::move(record)), manager(std::move(owner)) {}
  ReadCommand(ReadCommand&&) noexcept = default;
  ReadCommand& operator=(ReadCommand&&) = delete;
  ~ReadCommand() {
    if (!manager) return;  // moved from
    if (!manager->stopping()) {
      child.release();
      return;
    }
    child.terminate();
    manager->mark_exited(key, std::nullopt);
  }

  platform::ChildProcess child;
  TerminalRecordKey key;
  std::shared_ptr<TerminalManager> manager;
};

//! Reads a background command's output into its record until the output ends, then
//! records the exit.
asio::awaitable<void> terminal_reader_task(ReadCommand command) {
  platform::ChildProcess& child = command.child;
  const TerminalRecordKey& key = command.key;
  TerminalManager& manager = *command.manager;
  auto& pipe = child.stdout_pipe();
  TerminalTextDecoder decoder;
  // A read error ends the reading; the exit is still awaited.
  co_await for_each_piece(pipe, [&](const std::string& piece) {
    if (auto text = decoder.feed(piece); !text.empty()) manager.append_output(key, text);
  });
  if (auto rest = decoder.finish(); !rest.empty()) manager.append_output(key, rest);
  pipe.close();

  std::optional<std::int32_t> code;
  try {
    auto status = co_await child.wait();
    if (status.code()) code = static_cast<std::int32_t>(*status.code());
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) throw;
  }
  manager.mark_exited(key, code);
}

}  // namespace

void apply_command_env(platform::SpawnOptions& options) {
  auto env = options.env ? std::move(*options.env) : platform::child_environment();
  for (auto [name, value] : kCommandEnvironment) {
    std::erase_if(env, [name = name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    env.push_back(fmt::format("{}={}", name, value));
  }
  options.env = std::move(env);
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", from)) {
    out.append(text.substr(from, at - from));
    out.push_back('\n');
    from = at + 2;
  }
  out.append(text.substr(from));
  return out;
}

std::string next_terminal_id() { return fmt::format("term-{}", g_next_terminal.fetch_add(1)); }

std::string TerminalTextDecoder::feed(std::string_view bytes) {
  std::string text = decode_piece(utf8_, bytes);
  if (pending_cr_) {
    text.insert(0, 1, '\r');
    pending_cr_ = false;
  }
  // A CR at the end may be the first half of a CR LF pair that the next read completes.
  if (!text.empty() && text.back() == '\r') {
    text.pop_back();
    pending_cr_ = true;
  }
  if (text.find('\r') == std::string::npos) return text;
  return normalize_newlines(text);
}

std::string TerminalTextDecoder::finish() {
  std::string text = pending_cr_ ? "\r" : "";
  pending_cr_ = false;
  text += utf8_.finish();
  return normalize_newlines(text);
}

void BoundedCapture::append(std::string_view bytes) {
  total_ += bytes.size();
  if (head_.size() < head_cap_) {
    std::size_t take = std::min(bytes.size(), head_cap_ - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  tail_.append(bytes);
  // Trimmed in batches so a long run of small reads costs linear time.
  if (tail_.size() > 2 * tail_cap_ + kPipeReadBytes) tail_.erase(0, tail_.size() - tail_cap_);
}

std::string dropped_output_marker(std::uint64_t bytes) {
  return fmt::format("[… {} bytes of output dropped here …]", bytes);
}

std::string BoundedCapture::text() const {
  std::string_view tail = tail_;
  if (tail.size() > tail_cap_) tail.remove_prefix(tail.size() - tail_cap_);
  std::uint64_t dropped = total_ - head_.size() - tail.size();
  if (dropped == 0) return platform::to_utf8_lossy(head_ + std::string(tail));
  // Neither side of the gap may show half a character.
  std::string_view head = std::string_view(head_).substr(0, complete_prefix(head_));
  tail.remove_prefix(first_char_start(tail));
  dropped = total_ - head.size() - tail.size();
  return fmt::format("{}\n{}\n{}", platform::to_utf8_lossy(head), dropped_output_marker(dropped),
                     platform::to_utf8_lossy(tail));
}

asio::awaitable<void> background_output_pump(platform::PipeReader pipe, std::string stream,
                                              std::optional<ProgressSender> progress,
                                              std::shared_ptr<BoundedCapture> capture,
                                              std::shared_ptr<ProgressBudget> budget) {
  platform::Utf8StreamDecoder decoder;
  co_await for_each_piece(pipe, [&](const std::string& piece) {
    const std::size_t n = piece.size();
    if (progress) {
      // Take what this read costs from the budget in one step; a read that finds any
      // budget left is streamed whole.
      std::size_t left = budget->load();
      while (left > 0 && !budget->compare_exchange_weak(left, left - std::min(left, n))) {
      }
      if (left > 0) {
        if (auto text = decode_piece(decoder, piece); !text.empty())
          progress->send(ToolProgress::output(std::move(text), stream));
      }
    }
    capture->append(piece);
  });
}

asio::awaitable<void> terminal_ticker_task(ProgressSender progress, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (!progress.send(ToolProgress::tick())) co_return;
  }
}

boost::system::result<platform::UniqueFd, std::string> open_working_dir(const std::filesystem::path& root,
                                                                        platform::SpawnOptions& options) {
  if (root.empty()) return platform::UniqueFd();
  auto roots = platform::ConfinedRoots::open(root);
  if (!roots) return platform::errno_text(roots.error().code);
  auto folder = roots->open("", O_PATH | O_DIRECTORY);
  if (!folder) return platform::errno_text(folder.error().code);
  options.working_dir_fd = folder->get();
  return std::move(*folder);
}

asio::awaitable<ToolResult> start_background_command(std::string id, std::chrono::milliseconds wait,
                                                     std::string command,
                                                     std::filesystem::path working_dir,
                                                     std::shared_ptr<TerminalManager> manager,
                                                     std::chrono::milliseconds poll) {
  auto executor = co_await asio::this_coro::executor;
  platform::SpawnOptions options = platform::SpawnOptions::shell(command);
  auto folder = open_working_dir(working_dir, options);
  if (!folder) co_return ToolError::execution(folder.error());
  apply_command_env(options);
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  // Standard error joins standard output in the same pipe, for every command of a list
  // or pipeline, without touching the command text.
  options.stderr_mode = platform::Stdio::same_as_stdout;
  auto child = platform::ChildProcess::spawn(executor, options);
  if (!child) co_return ToolError::execution(child.error().message());

  const std::uint32_t pid = child->pid() > 0 ? static_cast<std::uint32_t>(child->pid()) : 0;
  TerminalRecordKey key = manager->register_terminal(id, command, pid);
  // The manager owns the reader; it ends when the command's output has ended and its
  // exit is recorded.
  ReadCommand read(std::move(*child), std::move(key), manager);
  manager->start_reader(executor, terminal_reader_task(std::move(read)));

  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(executor);
  while (std::chrono::steady_clock::now() < deadline) {
    if (manager->contains(id) == TerminalState::exited) break;
    timer.expires_after(std::min(wait, poll));
    co_await timer.async_wait(asio::use_awaitable);
  }

  auto snap = manager->snapshot(id);
  if (!snap) co_return ToolOutput::of(fmt::format("started in the background ({})", id));
  std::string output(platform::trim_end(snap->new_output));
  if (snap->exited) {
    const std::int32_t code = snap->exit_code.value_or(-1);
    co_return ToolOutput::of(
        fmt::format("exit {} after {}\n{}", code, format_duration(whole_seconds(snap->elapsed)), output),
        code == 0);
  }
  std::string text = fmt::format(
      "Started in the background (terminal id {}, pid {}). It is still running and is NOT blocking "
      "you.\nDo not poll it with sleep — either get on with other work, or wait for it in one "
      "call:\n  {{\"action\":\"tool\",\"tool\":\"check_terminal\",\"args\":{{\"id\":\"{}\",\"wait_s\":"
      "1800}}}}\nThat returns the moment it exits and costs nothing while it waits.",
      id, pid, id);
  if (!output.empty()) text += fmt::format("\nOutput so far:\n{}", output);
  ToolOutput out = ToolOutput::of(std::move(text));
  out.running = true;
  co_return out;
}

}  // namespace morvaine::tool_host
