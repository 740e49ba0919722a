#pragma once
//! One running language server and the JSON-RPC channel to it.
//!
//! A server is a child process in its own process group, spoken to over its standard
//! streams with the protocol's Content-Length framing. One reader task per server reads
//! everything the server writes: it hands answers to the waiting requests, answers the
//! server's own requests with a null result, and keeps the published diagnostics and the
//! active work-done progress tokens. One writer task writes every outgoing frame whole,
//! in the order the frames were handed to it, so frames of concurrent callers never
//! interleave. Both tasks run on the executor the server was started on; callers may be
//! on any executor.
//!
//! Lifetime: the `LspClient` owns the process. Releasing the last handle kills the
//! server's whole process group; so does the end of the reader (the server closed its
//! output or wrote something that cannot be read), after which the client is dead:
//! waiting requests fail at once with "server closed" and `is_alive` turns false, so its
//! owner replaces it on the next use.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "morvaine/lsp/framing.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/oneshot.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/platform/task.hpp"

namespace spdlog {
class logger;
}

namespace morvaine::lsp {

using platform::Json;

//! The language-server bridge's log.
spdlog::logger& lsp_log();

//! A failed language-server operation, with the text its callers show.
struct LspError {
  std::string text;
};

[[noreturn]] void throw_exception_from_error(const LspError& error, const boost::source_location& location);

template <typename T>
using LspResult = boost::system::result<T, LspError>;

//! The default largest document, in bytes.
inline constexpr std::size_t kLspDocumentLimit = 4 * 1024 * 1024;

//! How long the channel waits, and how much it reads.
struct LspLimits {
  //! For the answer to a request, counted from the end of its write; also the most a
  //! caller waits for its frame to be written.
  std::chrono::milliseconds request_timeout{15000};
  //! For the answer to "initialize", which a server gives once it has started.
  std::chrono::milliseconds initialize_timeout{15000};
  //! An empty diagnostics list counts as the server's report once it has stood this
  //! long, with no work-done progress active meanwhile.
  std::chrono::milliseconds quiet_period{1200};
  //! A document whose diagnostics were published less than this long ago is still being
  //! reported on (servers publish one kind of check after another).
  std::chrono::milliseconds settle{300};
  //! The largest message body read from a server.
  std::size_t max_body = kMaxLspBodyBytes;
  //! The largest document handed to a server: a larger file or text is refused before
  //! it is read, so one huge file cannot take the daemon's (or the server's) memory.
  std::size_t max_document = kLspDocumentLimit;
};

//! One row of the launch table.
struct LspServerSpec {
  std::string_view command;
  std::span<const std::string_view> args;
  //! The key of the server family, sent as every document's `languageId`.
  std::string_view language_id;
};

//! The server for a language id ("go", "rust", "python", "typescript", "javascript",
//! "typescriptreact", "javascriptreact"), matched exactly; nothing for any other id.
std::optional<LspServerSpec> lsp_server_for_language(std::string_view language_id);

//! The process-id member and the rest of the "initialize" parameters for a root, with
//! `initializationOptions` when `initialization_options` is not null.
Json lsp_initialize_params(const std::filesystem::path& root, const Json& initialization_options = nullptr);

namespace detail {

//! One frame for the writer task; `done` (when present) receives the write's outcome.
struct LspWrite {
  std::string frame;
  std::optional<platform::OneShotSender<boost::system::error_code>> done;
};

//! What the client, its reader task and its writer share. Every field below the mutex
//! is guarded by it; the mutex is never held across a wait.
class LspChannel {
 public:
  LspChannel(std::string server, platform::Sender<LspWrite> writes);
  LspChannel(const LspChannel&) = delete;
  LspChannel& operator=(const LspChannel&) = delete;

  //! The command name, for log lines.
  const std::string server;

  //! Handles one message from the server (already parsed): a response goes to its
  //! waiting request, a request of the server is answered with a null result (queued
  //! for the writer, not awaited, so a server that writes while we reply cannot
  //! deadlock us), progress and diagnostics notifications update the tables.
  void dispatch(const Json& message);

  //! Queues a frame; false once the channel is closed.
  bool queue_write(LspWrite write);

  //! Registers a waiter for the answer to `id`; false once the channel is closed.
  bool add_pending(std::int64_t id, platform::OneShotSender<Json> sender);
  void remove_pending(std::int64_t id);

  //! A sync of a document (by its normalised uri) begins: from now on the server's
  //! lists for it are kept, and the one stored so far is forgotten. Lists for documents
  //! the daemon never handed the server are dropped, so a server that publishes for
  //! ever new uris cannot grow the daemon.
  void sync_started(const std::string& uri);
  //! When the server last published for a document (by its normalised uri).
  std::optional<std::chrono::steady_clock::time_point> published_at(const std::string& uri) const;

  //! The state `wait_for_diagnostics` looks at, with a watcher that fires at the next
  //! change of diagnostics or progress (or at the close).
  struct Snapshot {
    std::optional<std::vector<Json>> diagnostics;
    //! When the server last published for the document.
    std::optional<std::chrono::steady_clock::time_point> published_at;
    bool progress_active = false;
    bool closed = false;
  };
  Snapshot snapshot(const std::string& uri, platform::OneShotSender<bool> watcher);

  //! Ends the channel for good: requests still waiting get "server closed", later
  //! writes are refused, the writer task ends once its queue is empty, and the process
  //! group is killed (and reaped). Idempotent; any thread.
  void close(std::string_view reason);
  bool is_closed() const;

  //! The server process, owned here so that the reader's end can kill it.
  void adopt_process(platform::ChildProcess process);
  int pid() const;

  //! Test hooks: the tables the channel keeps, which no caller reads but tests look at
  //! to see what a message changed.
  class TestHooks {
   public:
    explicit TestHooks(const LspChannel& channel) : channel_(channel) {}
    //! Progress tokens active right now.
    std::set<std::string> progress_tokens() const;
    //! The diagnostics stored for a normalised uri.
    std::optional<std::vector<Json>> diagnostics(const std::string& uri) const;
    //! How many documents the channel keeps publications of.
    std::size_t published_documents() const;

   private:
    const LspChannel& channel_;
  };
  TestHooks test_hooks() const { return TestHooks(*this); }

 private:
  void wake_watchers_locked();

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::optional<platform::Sender<LspWrite>> writes_;
  std::unordered_map<std::int64_t, platform::OneShotSender<Json>> pending_;
  //! The documents the daemon has synced; the only ones whose lists are kept.
  std::unordered_set<std::string> documents_;
  std::unordered_map<std::string, std::vector<Json>> diagnostics_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> published_at_;
  std::set<std::string> progress_tokens_;
  std::vector<platform::OneShotSender<bool>> watchers_;
  std::optional<platform::ChildProcess> process_;
  int pid_ = -1;
};

}  // namespace detail

class LspClient {
 public:
  //! Starts the server of `language_id` with `root` as its current directory and the
  //! daemon's environment (without the secret tokens), standard error discarded, as
  //! `lsp_launch` says (src/launch.hpp), and performs the initialize handshake. The
  //! reader and writer run on the caller's executor. Failures: "unsupported language:
  //! {}", "{} not available: {}" (command, system error or why it cannot be started
  //! safely), "no stdin" / "no stdout", or the text of the failed "initialize" request
  //! or "initialized" notification; a server that was started is killed then.
  static boost::asio::awaitable<LspResult<std::shared_ptr<LspClient>>> start(std::string language_id,
                                                                             std::filesystem::path root,
                                                                             LspLimits limits = {});

  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;
  //! Kills the server's process group.
  ~LspClient();

  //! The server family key of the launch table ("typescript" for JavaScript too).
  const std::string& language_id() const { return language_id_; }
  int pid() const { return channel_->pid(); }
  //! The server's command name, for log lines.
  const std::string& server() const { return channel_->server; }
  //! False once the server's output has ended or could not be read.
  bool is_alive() const { return !channel_->is_closed(); }

  //! Frames and writes one message. Fails with the system's text of a failed write,
  //! "server closed" once the channel is closed, or "lsp request timed out" when the
  //! frame could not be written within the request time-out (a server that stopped
  //! reading).
  boost::asio::awaitable<LspResult<void>> write_message(Json message);
  //! Sends a notification {jsonrpc, method, params}. `method` must stay valid until the
  //! call completes (as with every parameter below that is a view).
  boost::asio::awaitable<LspResult<void>> notify(std::string_view method, Json params);
  //! Sends a request with the next id (1, 2, 3, ...) and waits for its answer: the
  //! response's `result`, or null when it has none (an error response reads as null).
  //! Fails with the write's error, "server closed", or "lsp request timed out".
  //! Cancellation: the waiting entry is removed; the request stays sent.
  boost::asio::awaitable<LspResult<Json>> request(std::string_view method, Json params);
  //! The same with a time-out of its own.
  boost::asio::awaitable<LspResult<Json>> request(std::string_view method, Json params,
                                                  std::chrono::milliseconds timeout);

  //! Hands the document's whole text to the server: "textDocument/didOpen" (version 1)
  //! the first time, "textDocument/didChange" with the next version afterwards. First
  //! forgets the diagnostics stored for the uri, so a later wait sees only newer ones.
  boost::asio::awaitable<LspResult<void>> sync_document(std::string uri, std::string text);
  //! Waits (at most the request time-out) until the server has published nothing for
  //! the document for the settle time, so that lists of an earlier round still on their
  //! way cannot be taken for the report on a newer text. Returns at once for a document
  //! the server has not published for lately.
  boost::asio::awaitable<void> wait_until_settled(std::string uri);
  //! "textDocument/didSave" with the whole text.
  boost::asio::awaitable<LspResult<void>> did_save(std::string uri, std::string text);
  //! Waits for the server's report on a document: a non-empty list as soon as one is
  //! published; an empty list once it has stood for the quiet period with no progress
  //! active (a server may publish an empty first pass before the real one); at the
  //! time-out, the stored empty list when no progress is active, else nothing. Nothing
  //! at once when the server is dead.
  boost::asio::awaitable<std::optional<std::vector<Json>>> wait_for_diagnostics(std::string uri,
                                                                               std::chrono::milliseconds timeout);

  //! Kills the server and waits until its reader and writer have ended.
  boost::asio::awaitable<void> shutdown();

  //! The test hooks of the channel the client shares with its reader and writer.
  detail::LspChannel::TestHooks test_hooks() const { return channel_->test_hooks(); }

 private:
  LspClient(std::string language_id, LspLimits limits, std::shared_ptr<detail::LspChannel> channel);

  const std::string language_id_;
  const LspLimits limits_;
  std::shared_ptr<detail::LspChannel> channel_;
  std::atomic<std::int64_t> next_id_{1};
  std::mutex versions_mutex_;
  std::unordered_map<std::string, std::int64_t> versions_;
  platform::TaskHandle<void> reader_;
  platform::TaskHandle<void> writer_;
};

}  // namespace morvaine::lsp
