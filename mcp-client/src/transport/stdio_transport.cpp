#include "morvaine/mcp/stdio_transport.hpp"

#include <signal.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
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

namespace morvaine::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr std::string_view kTransportLogTarget = "morvaine_mcp_client::transport";
constexpr std::size_t kStderrTailLines = 20;
constexpr std::size_t kReadChunk = 65536;
//! Server requests answered at once per server; one waiting for the user takes one.
constexpr std::size_t kMaxServerRequests = 16;

spdlog::logger& transport_log() { return platform::log::get(kTransportLogTarget); }

long long whole_seconds(std::chrono::milliseconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
}

//! The child's standard input, shared by everyone who writes to it. A line goes
//! straight into the pipe when nothing waits before it and the pipe takes it whole, on
//! the caller's own thread; otherwise it queues for the writer task, which waits until
//! the child reads. Lines never mix: a line that has begun is always finished, and one
//! whose writer gave up before it began is dropped whole.
class LineWriter {
 public:
  explicit LineWriter(platform::PipeWriter pipe) : pipe_(std::move(pipe)) {}

  //! How a `write` went: the line is written, it failed, the writer has closed, or it
  //! waits in the queue (the receiver gets the write's outcome; nullopt if the writer
  //! closes first).
  struct Written {};
  struct Closed {};
  using Outcome = std::variant<Written, error_code, Closed, platform::OneShotReceiver<error_code>>;

  Outcome write(std::string line) {
    std::lock_guard lock(mutex_);
    if (closed_) return Closed{};
    if (broken_) return broken_;
    std::size_t offset = 0;
    if (!draining_) {
      auto n = pipe_.try_write(line);
      if (!n) {
        broken_ = n.error();
        return broken_;
      }
      if (*n == line.size()) return Written{};
      offset = *n;
      draining_ = true;
      wake_.notify();
    }
    auto [done, outcome] = platform::make_oneshot<error_code>();
    queue_.push_back(Item{std::move(line), offset, std::move(done)});
    return std::move(outcome);
  }

  //! Refuses further lines and has the writer task close the pipe.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify();
  }

  //! The writer task: writes what queues, waiting as long as the child does not read,
  //! until `close`. Closes the pipe however it ends.
  static asio::awaitable<void> run(std::shared_ptr<LineWriter> self) {
    struct CloseOnExit {
      LineWriter& writer;
      ~CloseOnExit() {
        std::lock_guard lock(writer.mutex_);
        writer.closed_ = true;
        writer.queue_.clear();  // their waiters see the writer gone
        writer.pipe_.close();
      }
    } close_on_exit{*self};
    std::string batch;
    std::vector<platform::OneShotSender<error_code>> waiting;
    for (;;) {
      co_await self->wake_.wait();
      for (;;) {
        batch.clear();
        waiting.clear();
        {
          std::lock_guard lock(self->mutex_);
          if (self->closed_) co_return;
          if (self->queue_.empty()) {
            self->draining_ = false;
            break;
          }
          for (auto& item : self->queue_) {
            // Dropped whole unless part of it is on its way already.
            if (item.offset == 0 && item.done.is_closed()) continue;
            batch.append(item.line, item.offset);
            waiting.push_back(std::move(item.done));
          }
          self->queue_.clear();
        }
        // Alone on the pipe: `draining_` keeps every other writer off it.
        const error_code ec = batch.empty() ? error_code() : co_await self->pipe_.write_all(batch);
        for (auto& w : waiting) w.send(ec);
        if (ec) {
          std::lock_guard lock(self->mutex_);
          self->broken_ = ec;
          for (auto& item : self->queue_) item.done.send(ec);
          self->queue_.clear();
          self->draining_ = false;
          break;
        }
      }
    }
  }

 private:
  struct Item {
    std::string line;
    std::size_t offset = 0;  //!< bytes already written
    platform::OneShotSender<error_code> done;
  };

  //! Wakes the writer task; a wake-up is never lost, and several count as one.
  class Wake {
   public:
    Wake() {
      auto [sender, receiver] = platform::make_channel<bool>();
      sender_ = std::move(sender);
      receiver_ = std::move(receiver);
    }
    void notify() { sender_.send(true); }
    //! For the writer task only.
    asio::awaitable<void> wait() {
      co_await receiver_.recv();
      while (receiver_.try_recv()) {
      }
    }

   private:
    platform::Sender<bool> sender_;
    platform::Receiver<bool> receiver_;
  };

  std::mutex mutex_;  // guards everything below; never held across a wait
  platform::PipeWriter pipe_;
  bool draining_ = false;  //!< the writer task owns the pipe until the queue is empty
  bool closed_ = false;
  error_code broken_;
  std::deque<Item> queue_;
  Wake wake_;
};

}  // namespace

//! What the transport shares with its tasks. Never refers to the child, so the tasks
//! cannot keep it alive.
struct StdioTransport::State {
  State(asio::any_io_executor ex, StdioLimits lim, platform::PipeWriter stdin_pipe)
      : executor(std::move(ex)), limits(lim), writer(std::make_shared<LineWriter>(std::move(stdin_pipe))) {}

  const asio::any_io_executor executor;
  const StdioLimits limits;
  PendingResponses pending;
  HandlerSlot handler;
  RequestClock clock;
  //! Server requests being answered, each holding one; the reader waits for one when
  //! none is left, so a server that floods requests is slowed down, not buffered.
  platform::AsyncSemaphore answer_slots{kMaxServerRequests};
  const std::shared_ptr<LineWriter> writer;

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
    writer->close();
  }

  //! Writes one whole line; when the pipe is full, waits until the child has taken it,
  //! at most the request limit. `what` names the message in the time-out text.
  asio::awaitable<std::optional<McpError>> write_line(std::string line, std::string_view what) {
    auto outcome = writer->write(std::move(line));
    if (std::holds_alternative<LineWriter::Written>(outcome)) co_return std::nullopt;
    if (auto* failed = std::get_if<error_code>(&outcome)) co_return McpError::io(failed->message());
    if (std::holds_alternative<LineWriter::Closed>(outcome)) co_return McpError::transport(closed_text());
    auto& written = std::get<platform::OneShotReceiver<error_code>>(outcome);
    asio::steady_timer timer(co_await asio::this_coro::executor, limits.request_timeout);
    auto waited = co_await (written.wait() || timer.async_wait(asio::use_awaitable));
    std::optional<error_code> result;
    if (waited.index() == 0) {
      result = std::get<0>(waited);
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

//! The time limit of one request: runs from `start` as the transport's clock says
//! (standing still while a question of the server is answered), and on expiry drops the
//! request's pending entry, which ends its wait. Used on the request's executor only.
struct RequestLimit : std::enable_shared_from_this<RequestLimit> {
  RequestLimit(asio::any_io_executor executor, std::shared_ptr<State> s, std::uint64_t request_id,
               std::uint64_t waiter_token, std::chrono::milliseconds how_long)
      : timer(std::move(executor)), state(std::move(s)), id(request_id), token(waiter_token), limit(how_long) {}

  void arm() {
    const auto deadline = state->clock.deadline(start, limit);
    if (deadline && *deadline <= RequestClock::Clock::now()) {
      expired = true;
      state->pending.remove(id, token);
      return;
    }
    // While an answer is under way the deadline is unknown: look again a limit later.
    timer.expires_at(deadline.value_or(RequestClock::Clock::now() + limit));
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && !self->finished) self->arm();
    });
  }
  //! The request has its outcome: the limit stops.
  void finish() {
    finished = true;
    timer.cancel();
  }

  asio::steady_timer timer;
  const std::shared_ptr<State> state;
  const std::uint64_t id;
  const std::uint64_t token;
  const std::chrono::milliseconds limit;
  const RequestClock::Clock::time_point start = RequestClock::Clock::now();
  bool expired = false;
  bool finished = false;
};

//! Answers one server request and writes the reply. A reply that cannot be written
//! ends the connection: the child no longer reads.
asio::awaitable<void> serve_server_request(std::shared_ptr<State> state, Incoming message,
                                           platform::SemaphorePermit slot) {
  std::optional<RequestClock::Answering> answering;
  if (waits_for_user(*message.method)) answering.emplace(state->clock.answering());
  auto answer = answer_server_request(std::move(message), state->handler);
  std::string reply = co_await std::move(answer);
  answering.reset();
  reply.push_back('\n');
  auto write = state->write_line(std::move(reply), "reply");
  if (auto failed = co_await std::move(write)) state->end_connection(std::nullopt);
  slot.release();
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

//! Routes one line; gives the server request it holds, which the reader answers.
std::optional<Incoming> handle_stdout_line(std::string_view line, const std::shared_ptr<State>& state) {
  // Servers print banners and logs on stdout, sometimes in other encodings: such a
  // line is skipped like any other that is not a message.
  if (!platform::is_valid_utf8(line)) {
    transport_log().debug("mcp: skipping non-JSON stdout line");
    return std::nullopt;
  }
  const std::string_view text = platform::trim(line);
  if (text.empty()) return std::nullopt;
  auto message = read_incoming(text);
  if (!message) {
    transport_log().debug("mcp: skipping non-JSON stdout line");
    return std::nullopt;
  }
  if (classify_message(*message) == MessageKind::ServerRequest) return std::move(*message);
  deliver_incoming(std::move(*message), state->pending, state->handler);
  return std::nullopt;
}

//! Answers a server request in a task of its own: a handler may wait minutes for the
//! user, and replies to this transport's own requests must not wait behind it. Waits
//! for a free slot first.
asio::awaitable<void> serve_in_task(Incoming request, const std::shared_ptr<State>& state,
                                    platform::TaskGroup& server_requests) {
  std::optional<platform::SemaphorePermit> slot = state->answer_slots.try_acquire();
  if (!slot) {
    auto acquiring = state->answer_slots.acquire();
    slot = co_await std::move(acquiring);
  }
  server_requests.spawn(state->executor, serve_server_request(state, std::move(request), std::move(*slot)));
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
  std::size_t lines_this_turn = 0;
  for (;;) {
    const auto newline = buffer.find('\n', scanned);
    if (newline != std::string::npos) {
      if (newline - start > max_line) {
        overlong = true;
        break;
      }
      auto request = handle_stdout_line(std::string_view(buffer).substr(start, newline - start), state);
      start = scanned = newline + 1;
      if (request) {
        auto serving = serve_in_task(std::move(*request), state, server_requests);
        co_await std::move(serving);
      }
      if (++lines_this_turn == kMessagesPerTurn) {
        lines_this_turn = 0;
        co_await let_others_run();
      }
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
        if (auto request = handle_stdout_line(std::string_view(buffer).substr(start), state)) {
          auto serving = serve_in_task(std::move(*request), state, server_requests);
          co_await std::move(serving);
        }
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
  state_ = std::make_shared<State>(executor_, limits_, std::move(child_.stdin_pipe()));
  auto [stderr_ended, stderr_end] = platform::make_oneshot<bool>();
  tasks_.spawn(executor_, LineWriter::run(state_->writer));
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

  // The limit runs from the written line. On expiry the entry goes, which ends the wait;
  // a reply handed over before that still wins. A plain callback rather than a race of
  // two coroutines: this is every request's path.
  auto limit = std::make_shared<RequestLimit>(co_await asio::this_coro::executor, state, message.id, waiter->token,
                                              limits_.request_timeout);
  limit->arm();
  auto reply = co_await waiter->receiver.wait();
  limit->finish();
  if (reply) co_return std::move(*reply);
  if (limit->expired) {
    co_return McpError::timeout(
        fmt::format("no response to `{}` within {}s", message.method, whole_seconds(limits_.request_timeout)));
  }
  co_return McpError::transport(state->closed_text());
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
