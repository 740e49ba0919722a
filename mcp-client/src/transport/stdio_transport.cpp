#include "morvaine/mcp/stdio_transport.hpp"

#include <signal.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morvaine/mcp/routing.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/oneshot.hpp"
#include "morvaine/platform/text.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on the frames of larger coroutines
// that it inlines (Asio's frame allocator pairs its own new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvaine::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "morvaine_mcp_client::transport";
constexpr std::size_t kStderrTailLines = 20;
constexpr std::size_t kReadChunk = 65536;

spdlog::logger& transport_log() { return platform::log::get(kLogTarget); }

long long whole_seconds(std::chrono::milliseconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
}

//! One line for the child's standard input, or the mark that ends the writer.
struct WriteItem {
  std::string line;  //!< the text and its "\n"
  platform::OneShotSender<error_code> done;
  bool stop = false;
};

}  // namespace

//! What the transport shares with its tasks. Never refers to the child, so the tasks
//! cannot keep it alive.
struct StdioTransport::State {
  State(asio::any_io_executor ex, StdioLimits lim, platform::Sender<WriteItem> w)
      : executor(std::move(ex)), limits(lim), writes(std::move(w)) {}

  const asio::any_io_executor executor;
  const StdioLimits limits;
  PendingResponses pending;
  HandlerSlot handler;
  //! To the writer task. `send` is thread-safe; the sender itself never changes.
  const platform::Sender<WriteItem> writes;

  std::mutex mutex;  // guards the two below
  std::deque<std::string> stderr_tail;
  //! Why the connection ended, when it was not simply the end of the child's output.
  std::optional<std::string> end_reason;

  void push_stderr_line(std::string line) {
    std::lock_guard lock(mutex);
    if (stderr_tail.size() == kStderrTailLines) stderr_tail.pop_front();
    stderr_tail.push_back(std::move(line));
  }

  //! "server closed the connection" (or the recorded reason), then " (stderr: a | b)"
  //! when the child wrote to its standard error.
  std::string closed_text() {
    std::lock_guard lock(mutex);
    std::string text = end_reason.value_or("server closed the connection");
    if (!stderr_tail.empty()) text += fmt::format(" (stderr: {})", fmt::join(stderr_tail, " | "));
    return text;
  }

  //! The connection is over: waiting requests fail now, later ones at once, and the
  //! writer closes the child's standard input.
  void end_connection(std::optional<std::string> reason) {
    {
      std::lock_guard lock(mutex);
      if (!end_reason && reason) end_reason = std::move(reason);
    }
    pending.close();
    writes.send(WriteItem{{}, {}, true});
  }

  //! Queues one whole line and waits until the child has taken it, at most the request
  //! limit. `what` names the message in the time-out text.
  asio::awaitable<std::optional<McpError>> write_line(std::string line, std::string_view what) {
    auto [sent, written] = platform::make_oneshot<error_code>();
    if (!writes.send(WriteItem{std::move(line), std::move(sent), false})) {
      co_return McpError::transport(closed_text());
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, limits.request_timeout);
    auto outcome = co_await (written.wait() || timer.async_wait(asio::use_awaitable));
    std::optional<error_code> result;
    if (outcome.index() == 0) {
      result = std::get<0>(outcome);
      if (!result) co_return McpError::transport(closed_text());  // the writer has ended
    } else {
      result = written.try_take();
      if (!result) {
        co_return McpError::timeout(
            fmt::format("server did not read `{}` within {}s", what, whole_seconds(limits.request_timeout)));
      }
    }
    if (*result) co_return McpError::io(result->message());
    co_return std::nullopt;
  }
};

namespace {

using State = StdioTransport::State;

//! Writes queued lines in order, as many as are waiting in one write. A line whose
//! writer stopped waiting before it was taken is dropped whole, never cut.
asio::awaitable<void> stdin_writer(platform::PipeWriter input, platform::Receiver<WriteItem> items) {
  std::string batch;
  std::vector<platform::OneShotSender<error_code>> waiting;
  error_code broken;
  bool stop = false;
  while (!stop) {
    auto first = co_await items.recv();
    if (!first || first->stop) break;
    batch.clear();
    waiting.clear();
    std::optional<WriteItem> item = std::move(first);
    while (item) {
      if (item->stop) {
        stop = true;
        break;
      }
      if (!item->done.is_closed()) {
        batch += item->line;
        waiting.push_back(std::move(item->done));
      }
      item = items.try_recv();
    }
    error_code ec = broken;
    if (!ec && !batch.empty()) ec = co_await input.write_all(batch);
    if (ec) broken = ec;
    for (auto& w : waiting) w.send(ec);
  }
  input.close();
}

//! Answers one server request and writes the reply. A reply that cannot be written
//! ends the connection: the child no longer reads.
asio::awaitable<void> serve_server_request(std::shared_ptr<State> state, Incoming message) {
  auto answer = answer_server_request(std::move(message), state->handler);
  std::string reply = co_await std::move(answer);
  reply.push_back('\n');
  auto write = state->write_line(std::move(reply), "reply");
  if (auto failed = co_await std::move(write)) state->end_connection(std::nullopt);
}

//! Ends the connection however the reader leaves, cancellation included.
struct ReaderEnd {
  std::shared_ptr<State> state;
  platform::TaskGroup& server_requests;
  std::optional<std::string> reason;
  bool done = false;

  void finish() {
    if (std::exchange(done, true)) return;
    state->end_connection(std::move(reason));
    server_requests.cancel_all();
  }
  ~ReaderEnd() { finish(); }
};

void handle_stdout_line(std::string_view line, const std::shared_ptr<State>& state,
                        platform::TaskGroup& server_requests) {
  // Servers print banners and logs on stdout, sometimes in other encodings: such a
  // line is skipped like any other that is not a message.
  if (!platform::is_valid_utf8(line)) {
    transport_log().debug("mcp: skipping non-JSON stdout line");
    return;
  }
  const std::string_view text = platform::trim(line);
  if (text.empty()) return;
  auto message = read_incoming(text);
  if (!message) {
    transport_log().debug("mcp: skipping non-JSON stdout line");
    return;
  }
  if (classify_message(*message) == MessageKind::ServerRequest) {
    // In a task of its own: a handler may wait minutes for the user, and replies to
    // this transport's own requests must not wait behind it.
    server_requests.spawn(state->executor, serve_server_request(state, std::move(*message)));
    return;
  }
  deliver_incoming(std::move(*message), state->pending, state->handler);
}

asio::awaitable<void> stdio_stdout_reader(platform::PipeReader output, std::shared_ptr<State> state,
                                          platform::OneShotReceiver<bool> stderr_ended) {
  platform::TaskGroup server_requests;
  ReaderEnd end{state, server_requests, std::nullopt};
  const std::size_t max_line = state->limits.max_line_bytes;
  std::string buffer;
  std::size_t start = 0;    // where the current line begins
  std::size_t scanned = 0;  // bytes from `start` on known to hold no "\n"
  bool overlong = false;
  for (;;) {
    const auto newline = buffer.find('\n', scanned);
    if (newline != std::string::npos) {
      if (newline - start > max_line) {
        overlong = true;
        break;
      }
      handle_stdout_line(std::string_view(buffer).substr(start, newline - start), state, server_requests);
      start = scanned = newline + 1;
      continue;
    }
    if (buffer.size() - start > max_line) {
      overlong = true;
      break;
    }
    buffer.erase(0, start);
    start = 0;
    scanned = buffer.size();
    std::size_t n = 0;
    try {
      n = co_await output.read_some(buffer, kReadChunk);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      break;  // a read error ends the connection like the end of the output
    }
    if (n == 0) {
      if (buffer.size() > start) {
        handle_stdout_line(std::string_view(buffer).substr(start), state, server_requests);
      }
      break;
    }
  }
  // A child that goes on writing gets a broken pipe rather than blocking.
  output.close();
  if (overlong) {
    end.reason = fmt::format("server sent a stdout line longer than {} bytes", max_line);
  } else {
    // The child's last stderr lines explain why it went: let the tail read them first,
    // which takes no time once the child has exited.
    asio::steady_timer grace(co_await asio::this_coro::executor, state->limits.stderr_grace);
    co_await (stderr_ended.wait() || grace.async_wait(asio::use_awaitable));
  }
  end.finish();
  co_await server_requests.wait_all();
}

asio::awaitable<void> stdio_stderr_tail(platform::PipeReader errors, std::shared_ptr<State> state,
                                        platform::OneShotSender<bool> ended) {
  const std::size_t max_line = state->limits.max_stderr_line_bytes;
  std::string chunk;
  std::string line;
  bool in_line = false;  // bytes seen since the last line break
  auto push = [&] {
    if (line.ends_with('\r')) line.pop_back();
    state->push_stderr_line(platform::to_utf8_lossy(line));
    line.clear();
    in_line = false;
  };
  for (;;) {
    chunk.clear();
    std::size_t n = 0;
    try {
      n = co_await errors.read_some(chunk, kReadChunk);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      break;
    }
    if (n == 0) break;
    std::size_t pos = 0;
    while (pos < chunk.size()) {
      const auto newline = chunk.find('\n', pos);
      const std::size_t end = newline == std::string::npos ? chunk.size() : newline;
      const std::size_t room = max_line - std::min(max_line, line.size());
      line.append(chunk, pos, std::min(room, end - pos));
      in_line = true;
      if (newline == std::string::npos) break;
      push();
      pos = newline + 1;
    }
  }
  if (in_line) push();
  ended.send(true);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// StdioTransport

McpResult<std::shared_ptr<StdioTransport>> StdioTransport::spawn(const asio::any_io_executor& executor,
                                                                 platform::SpawnOptions options,
                                                                 StdioLimits limits) {
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::ChildProcess::spawn(executor, options);
  if (!child) {
    return McpError::spawn(fmt::format("failed to start `{}`: {}", options.program, child.error().message()));
  }
  return start(executor, std::move(*child), limits);
}

McpResult<std::shared_ptr<StdioTransport>> StdioTransport::start(const asio::any_io_executor& executor,
                                                                 platform::ChildProcess child, StdioLimits limits) {
  // Returning without the child kills it.
  if (!child.stdin_pipe().is_open()) return McpError::spawn("child stdin unavailable");
  if (!child.stdout_pipe().is_open()) return McpError::spawn("child stdout unavailable");
  std::shared_ptr<StdioTransport> transport(new StdioTransport(executor, std::move(child), limits));
  transport->start_tasks();
  return transport;
}

StdioTransport::StdioTransport(asio::any_io_executor executor, platform::ChildProcess child, StdioLimits limits)
    : executor_(std::move(executor)), limits_(limits), pid_(child.pid()), child_(std::move(child)) {}

StdioTransport::~StdioTransport() {
  // The group goes first; the tasks then see the end of the child's output (and are
  // cancelled by `tasks_` as well).
  child_.terminate();
}

void StdioTransport::start_tasks() {
  auto [sender, receiver] = platform::make_channel<WriteItem>();
  state_ = std::make_shared<State>(executor_, limits_, std::move(sender));
  auto [stderr_ended, stderr_end] = platform::make_oneshot<bool>();
  tasks_.spawn(executor_, stdin_writer(std::move(child_.stdin_pipe()), std::move(receiver)));
  if (child_.stderr_pipe().is_open()) {
    tasks_.spawn(executor_, stdio_stderr_tail(std::move(child_.stderr_pipe()), state_, std::move(stderr_ended)));
  }
  tasks_.spawn(executor_, stdio_stdout_reader(std::move(child_.stdout_pipe()), state_, std::move(stderr_end)));
}

asio::awaitable<McpResult<Incoming>> StdioTransport::request(RpcRequest message) {
  const auto state = state_;
  std::string line = write_rpc_request(message);
  line.push_back('\n');

  // Registered before the line is written, so even an instant reply finds its waiter.
  auto waiter = state->pending.register_waiter(message.id);
  if (!waiter) co_return McpError::transport(state->closed_text());
  // However this call ends (time-out, failed write, the caller giving up), its entry
  // goes with it.
  struct Unregister {
    State& state;
    std::uint64_t id;
    std::uint64_t token;
    ~Unregister() { state.pending.remove(id, token); }
  } unregister{*state, message.id, waiter->token};

  auto write = state->write_line(std::move(line), message.method);
  if (auto failed = co_await std::move(write)) co_return std::move(*failed);

  asio::steady_timer timer(co_await asio::this_coro::executor, limits_.request_timeout);
  auto outcome = co_await (waiter->receiver.wait() || timer.async_wait(asio::use_awaitable));
  std::optional<Incoming> reply;
  if (outcome.index() == 0) {
    reply = std::move(std::get<0>(outcome));
    if (!reply) co_return McpError::transport(state->closed_text());
  } else {
    // A reply that arrived as the time ran out still counts.
    reply = waiter->receiver.try_take();
    if (!reply) {
      co_return McpError::timeout(fmt::format("no response to `{}` within {}s", message.method,
                                              whole_seconds(limits_.request_timeout)));
    }
  }
  co_return std::move(*reply);
}

asio::awaitable<McpResult<void>> StdioTransport::notify(RpcNotification message) {
  const auto state = state_;
  if (state->pending.is_closed()) co_return McpError::transport(state->closed_text());
  std::string line = write_rpc_notification(message);
  line.push_back('\n');
  auto write = state->write_line(std::move(line), message.method);
  if (auto failed = co_await std::move(write)) co_return std::move(*failed);
  co_return McpResult<void>{};
}

std::size_t StdioTransport::waiting_requests() const { return state_->pending.size(); }

asio::awaitable<void> StdioTransport::set_handler(std::shared_ptr<ServerMessageHandler> handler) {
  state_->handler.set(std::move(handler));
  co_return;
}

asio::awaitable<void> StdioTransport::close() {
  auto closing = asio::co_spawn(executor_, close_child(shared_from_this()), asio::use_awaitable);
  co_await std::move(closing);
}

asio::awaitable<void> StdioTransport::close_child(std::shared_ptr<StdioTransport> self) {
  auto permit = co_await self->child_lock_.acquire();
  if (self->child_.try_wait()) co_return;
  self->child_.kill_group(SIGKILL);
  try {
    co_await self->child_.wait();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  }
}

}  // namespace morvaine::mcp
