#pragma once
//! `StdioTransport`: an MCP server run as a child process, one JSON-RPC message per
//! line on its standard input and output.
//!
//! Writing: a line goes straight into the child's stdin from the caller's own thread
//! when the pipe takes it whole and nothing queues before it; otherwise it queues for a
//! writer task. Lines never mix, and every write waits at most the request limit.
//!
//! Tasks (all on the transport's executor): a stdout reader that routes every line
//! and answers each server request in a task of its own, so routing goes on while a
//! handler waits for the user; a stderr tail that keeps the last 20 lines to explain a
//! lost connection; and the writer task for lines the pipe could not take at once.
//!
//! Ownership: the transport owns the child's process group. Releasing the last
//! reference kills the group; the tasks then end at the end of the child's output.
//! The child never sees the daemon's model tokens (the platform's process layer
//! removes them).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/client.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/platform/semaphore.hpp"
#include "morvaine/platform/task.hpp"

namespace morvaine::mcp {

struct StdioLimits {
  //! How long a request waits for its reply once written, and how long any write may
  //! wait for the child to take the line.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  //! Longest stdout line; a longer one ends the connection.
  std::size_t max_line_bytes = std::size_t{64} << 20;
  //! Bytes kept of one stderr line (the rest of the line is dropped).
  std::size_t max_stderr_line_bytes = 8192;
  //! How long the end of the child's stdout waits for its stderr to end too, so that
  //! the error of waiting requests carries the child's last stderr lines.
  std::chrono::milliseconds stderr_grace{1000};
};

class StdioTransport final : public McpTransport, public std::enable_shared_from_this<StdioTransport> {
 public:
  //! Starts `options` (all three streams piped) on `executor` and the transport's
  //! tasks. Fails with the spawn variant: "failed to start `{program}`: {os error}".
  static McpResult<std::shared_ptr<StdioTransport>> spawn(const boost::asio::any_io_executor& executor,
                                                          platform::SpawnOptions options,
                                                          StdioLimits limits = {});
  //! Takes over a child started on `executor` and starts the tasks. Its stdin and
  //! stdout must be pipes ("child stdin unavailable", "child stdout unavailable"; the
  //! child is killed then); a stderr pipe is optional.
  static McpResult<std::shared_ptr<StdioTransport>> start(const boost::asio::any_io_executor& executor,
                                                          platform::ChildProcess child, StdioLimits limits = {});

  ~StdioTransport() override;

  //! Writes the request and waits for its reply. Fails with the io variant when the
  //! line cannot be written, the timeout variant when the child takes no line or sends
  //! no reply within the limit ("no response to `{method}` within {n}s"), and the
  //! transport variant "server closed the connection{stderr suffix}" once the child's
  //! output has ended, at once for requests made after that. Cancellation: throws
  //! `operation_aborted`; a line handed to the writer is still written, and a reply
  //! that comes later is dropped.
  boost::asio::awaitable<McpResult<Incoming>> request(RpcRequest message) override;
  boost::asio::awaitable<McpResult<void>> notify(RpcNotification message) override;
  boost::asio::awaitable<void> set_handler(std::shared_ptr<ServerMessageHandler> handler) override;
  //! Kills the child's group and waits for its exit. Waiting requests then fail with
  //! "server closed the connection". Cancellation: throws `operation_aborted`; the
  //! group may already be killed, and the destructor ends it in any case.
  boost::asio::awaitable<void> close() override;

  //! Requests registered and not yet answered, failed or given up.
  std::size_t waiting_requests() const;

  //! The child's process id (its process group id too).
  int pid() const { return pid_; }

  struct State;

 private:
  StdioTransport(boost::asio::any_io_executor executor, platform::ChildProcess child, StdioLimits limits);
  void start_tasks();
  static boost::asio::awaitable<void> close_child(std::shared_ptr<StdioTransport> self);

  boost::asio::any_io_executor executor_;
  StdioLimits limits_;
  std::shared_ptr<State> state_;
  int pid_ = -1;
  //! Used on `executor_` only; `child_lock_` serialises `close`.
  platform::ChildProcess child_;
  platform::AsyncSemaphore child_lock_{1};
  //! Last: its tasks may use every member above.
  platform::TaskGroup tasks_;
};

}  // namespace morvaine::mcp
