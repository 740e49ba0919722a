#pragma once
//! Output capture of the terminal tools: decoding, the bounded capture of foreground
//! commands, and the pump and ticker tasks of a foreground run.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "morvaine/platform/file_io.hpp"

#include "morvaine/platform/process.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/bounded_capture.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::tool_host {

//! Reads of a pipe are at most this many bytes.
inline constexpr std::size_t kPipeReadBytes = 4096;
//! Output of one foreground command streamed as progress, both streams together.
inline constexpr std::size_t kProgressBudgetBytes = 524'288;

//! Turns a background command's output, read in pieces, into text: UTF-8 decoded across
//! reads (a character cut between two reads is kept whole), CR LF folded to LF even when
//! the pair is cut between two reads.
class TerminalTextDecoder {
 public:
  std::string feed(std::string_view bytes);
  //! What is still held back (an incomplete sequence becomes U+FFFD).
  std::string finish();

 private:
  platform::Utf8StreamDecoder utf8_;
  bool pending_cr_ = false;
};

//! Shared by the two pumps of one foreground command.
using ProgressBudget = std::atomic<std::size_t>;

//! Reads one stream of a foreground command to its end: every read goes to `capture`,
//! and, while the shared budget lasts, to `progress` as an `Output` item of `stream`.
//! Runs on the call's executor (the capture is not locked). Cancellation ends it.
boost::asio::awaitable<void> background_output_pump(platform::PipeReader pipe, std::string stream,
                                                    std::optional<ProgressSender> progress,
                                                    std::shared_ptr<BoundedCapture> capture,
                                                    std::shared_ptr<ProgressBudget> budget);

//! Opens the workspace root as the command's working folder (`working_dir_fd` of
//! `options`), so that the command starts in the folder the root names now, whatever
//! happens to its path while the shell starts. Returns the open folder, which must
//! outlive the spawn (an empty one for an empty root: the daemon's own folder), or the
//! system's error text.
boost::system::result<platform::UniqueFd, std::string> open_working_dir(const std::filesystem::path& root,
                                                                        platform::SpawnOptions& options);

//! Sends a `Tick` every `period` (the first one period after the start; ticks that fell
//! due meanwhile are sent at once) until the receiver is gone or the task is stopped.
boost::asio::awaitable<void> terminal_ticker_task(ProgressSender progress,
                                                  std::chrono::milliseconds period);

}  // namespace morvaine::tool_host
