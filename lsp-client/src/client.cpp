/*
 * Runs one language server as a child process and speaks its protocol over stdin and stdout.
 * `LspClient::start` spawns the server and hands the process to an `LspChannel`. It then starts a
 * writer task, which copies queued frames to stdin, and a reader task, which decodes stdout frames
 * into `LspChannel::dispatch`. Only after the `initialize` request and the `initialized`
 * notification does it return the client. The channel keeps one mutex over all shared state:
 * pending requests by id, diagnostics and publish times per synced document, active progress
 * tokens, and watchers woken on each change. Closing the channel does several things at once: it
 * fails pending requests, drops the write sender so the writer ends, wakes watchers and terminates
 * the process.
 */
#include "morvaine/lsp/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "launch.hpp"
#include "morvaine/lsp/uri.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::lsp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Error texts handed back to callers of `request`, `notify` and `write_message`.
constexpr std::string_view kServerClosed = "server closed";
constexpr std::string_view kTimedOut = "lsp request timed out";
//! The most read from a server's output at once.
constexpr std::size_t kReadChunk = 8192;

// A C++ array cannot be empty, so this one element is only used through a zero-length span, which
// gives a server that takes no arguments.
constexpr std::string_view kNoArgs[] = {""};
constexpr std::string_view kStdioArgs[] = {"--stdio"};

// Each entry gives the command, its arguments and the language id that `lsp_server_for_language`
// matches against.
constexpr LspServerSpec kServers[] = {
    {"gopls", std::span(kNoArgs, 0), "go"},
    {"rust-analyzer", std::span(kNoArgs, 0), "rust"},
    {"pyright-langserver", kStdioArgs, "python"},
    {"typescript-language-server", kStdioArgs, "typescript"},
};

LspError error(std::string_view text) { return LspError{std::string(text)}; }

//! A progress token as text: a string as itself, anything else as its compact JSON.
std::string token_text(const Json& token) {
  // A string token is used as is, and any other token as compact JSON. For example, the number 7
  // gives "7", and a missing token (null) gives "null".
  if (token.is_string()) return token.get<std::string>();
  return platform::to_compact(token);
}

//! The `id` of a message when it is an integer that fits 64 signed bits.
std::optional<std::int64_t> integer_id(const Json& message) {
  const auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  // A non-negative integer may be held as unsigned, so the unsigned case is handled separately
  // below; a string or fractional id gives nothing.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// Writes frames in the order they were queued. It ends when `recv` yields nothing, which happens
// once every sender is gone, as after `LspChannel::close`. A failed write is reported to the
// caller's done sender but does not stop the loop.
asio::awaitable<void> writer_task(platform::Receiver<detail::LspWrite> writes, platform::PipeWriter input) {
  for (;;) {
    auto item = co_await writes.recv();
    if (!item) co_return;
    const auto ec = co_await input.write_all(item->frame);
    if (item->done) item->done->send(ec);
  }
}

//! Closes the channel however the reader ends, cancellation included.
struct CloseOnExit {
  detail::LspChannel& channel;
  // Every other exit overwrites this, so this default remains only when the task is cancelled.
  std::string reason = "the reader was stopped";
  ~CloseOnExit() { channel.close(reason); }
};

// Drains every complete frame before reading more, because one read can carry several messages. A
// non-JSON body, a broken frame, a read error or end of output ends the task, and `closer` then
// closes the channel, which terminates the server.
asio::awaitable<void> reader_task(std::shared_ptr<detail::LspChannel> channel, platform::PipeReader output,
                                  std::size_t max_body) {
  CloseOnExit closer{*channel};
  LspFrameDecoder decoder(max_body);
  std::string chunk;
  for (;;) {
    auto next = decoder.next();
    switch (next.kind) {
      case LspFrameDecoder::Next::Kind::body: {
        auto message = platform::parse_json(next.body);
        if (!message) {
          closer.reason = "a message is not JSON: " + message.error().to_string();
          lsp_log().warn("lsp: {} (pid {}) wrote {}; stopping it", channel->server, channel->pid(), closer.reason);
          co_return;
        }
        channel->dispatch(*message);
        continue;
      }
      case LspFrameDecoder::Next::Kind::broken:
        closer.reason = next.error;
        lsp_log().warn("lsp: {} (pid {}) wrote a broken frame ({}); stopping it", channel->server, channel->pid(),
                       next.error);
        co_return;
      // Falls through to read more bytes.
      case LspFrameDecoder::Next::Kind::need_more: break;
    }
    chunk.clear();
    std::size_t n = 0;
    try {
      n = co_await output.read_some(chunk, kReadChunk);
    } catch (const boost::system::system_error& e) {
      // Cancellation is rethrown so the task ends as cancelled; `closer` still closes the channel,
      // with the default reason.
      if (e.code() == asio::error::operation_aborted) throw;
      closer.reason = e.code().message();
      co_return;
    }
    // A zero-byte read means the server closed its stdout.
    if (n == 0) {
      closer.reason = "end of output";
      co_return;
    }
    decoder.feed(chunk);
  }
}

}  // namespace

// Found by argument-dependent lookup when a `boost::system::result` holding an `LspError` is
// unwrapped with `value()`; the error's text becomes the exception message.
void throw_exception_from_error(const LspError& error, const boost::source_location&) {
  throw std::runtime_error(error.text);
}

// JavaScript and the React variants share the TypeScript server. An unknown id leaves `family`
// empty, and the check in the loop then matches nothing, so the result is nothing.
std::optional<LspServerSpec> lsp_server_for_language(std::string_view language_id) {
  const std::string_view family = [&]() -> std::string_view {
    if (language_id == "go" || language_id == "rust" || language_id == "python") return language_id;
    if (language_id == "typescript" || language_id == "javascript" || language_id == "typescriptreact" ||
        language_id == "javascriptreact") {
      return "typescript";
    }
    return {};
  }();
  for (const auto& spec : kServers) {
    if (!family.empty() && spec.language_id == family) return spec;
  }
  return std::nullopt;
}

Json lsp_initialize_params(const fs::path& root, const Json& initialization_options) {
  // The root URI and the single workspace folder both come from `file_uri`, so they are written
  // the same way as document URIs.
  const std::string root_uri = file_uri(root);
  Json params = Json::object();
  // `getpid` returns a signed `pid_t`; the cast stores it as a non-negative JSON integer.
  params["processId"] = static_cast<std::uint64_t>(::getpid());
  params["rootUri"] = root_uri;
  Json& text_document = params["capabilities"]["textDocument"];
  text_document["definition"]["linkSupport"] = false;
  text_document["references"] = Json::object();
  text_document["hover"]["contentFormat"] = Json::array({"plaintext", "markdown"});
  text_document["rename"]["prepareSupport"] = false;
  text_document["synchronization"]["didSave"] = true;
  text_document["publishDiagnostics"]["relatedInformation"] = false;
  // Announcing progress support lets servers send `$/progress` begin/end notifications. `dispatch`
  // tracks these so that `wait_for_diagnostics` knows when the server is busy.
  params["capabilities"]["window"]["workDoneProgress"] = true;
  params["workspaceFolders"] = Json::array({Json{{"uri", root_uri}, {"name", "workspace"}}});
  // A null options value leaves the field out entirely rather than sending null.
  if (!initialization_options.is_null()) params["initializationOptions"] = initialization_options;
  return params;
}

// ---------------------------------------------------------------------------------------
// The channel

namespace detail {

LspChannel::LspChannel(std::string server_name, platform::Sender<LspWrite> writes)
    : server(std::move(server_name)), writes_(std::move(writes)) {}

// Sorts each message into one of three kinds. A message with an integer id and a method is a
// server request and is answered with null. A message with only an id is a response and goes to
// its pending waiter. Anything else is a notification, of which only progress and diagnostics are
// kept. Messages that are not objects are ignored.
void LspChannel::dispatch(const Json& message) {
  if (!message.is_object()) return;
  std::string method;
  if (const auto it = message.find("method"); it != message.end() && it->is_string()) method = it->get<std::string>();
  const auto id = integer_id(message);

  if (id && !method.empty()) {
    // A request of the server (configuration, progress creation, registration, ...):
    // every one gets a null result.
    Json reply = Json::object();
    reply["id"] = *id;
    reply["jsonrpc"] = "2.0";
    reply["result"] = nullptr;
    // The reply has no done sender, so nobody waits for it to be written; on a closed channel it
    // is silently dropped.
    queue_write(LspWrite{lsp_frame(platform::to_compact(reply)), std::nullopt});
    return;
  }
  if (id) {
    // A response without `result`, such as `{"id":3,"error":{...}}`, delivers null to its waiter.
    Json result = nullptr;
    if (const auto it = message.find("result"); it != message.end()) result = *it;
    std::optional<platform::OneShotSender<Json>> waiter;
    {
      std::lock_guard lock(mutex_);
      const auto found = pending_.find(*id);
      // The id may already be gone, for example when the request timed out and `Unregister`
      // removed it; such a late response is dropped.
      if (found == pending_.end()) return;
      // Moved out under the lock and sent after it is released.
      waiter.emplace(std::move(found->second));
      pending_.erase(found);
    }
    waiter->send(std::move(result));
    return;
  }

  const auto params_it = message.find("params");
  const Json params = params_it == message.end() ? Json(nullptr) : *params_it;
  if (method == "$/progress") {
    const Json token = params.is_object() && params.contains("token") ? params["token"] : Json(nullptr);
    std::string kind;
    if (params.is_object()) {
      const auto value = params.find("value");
      if (value != params.end() && value->is_object()) {
        const auto k = value->find("kind");
        if (k != value->end() && k->is_string()) kind = k->get<std::string>();
      }
    }
    // A "report" update and anything else leave the set unchanged.
    if (kind != "begin" && kind != "end") return;
    std::lock_guard lock(mutex_);
    if (kind == "begin") {
      // The tokens form a set, so a repeated begin for one token counts once and a single end
      // clears it.
      progress_tokens_.insert(token_text(token));
    } else {
      progress_tokens_.erase(token_text(token));
    }
    // Watchers are woken so a waiting `wait_for_diagnostics` looks at the progress state again.
    wake_watchers_locked();
    return;
  }
  if (method == "textDocument/publishDiagnostics") {
    if (!params.is_object()) return;
    const auto uri = params.find("uri");
    if (uri == params.end() || !uri->is_string()) return;
    std::vector<Json> list;
    if (const auto diagnostics = params.find("diagnostics"); diagnostics != params.end() && diagnostics->is_array()) {
      list.assign(diagnostics->begin(), diagnostics->end());
    }
    // Keyed by the normalised uri: a server may write the same file's name with other
    // escapes than the daemon did.
    std::string key = normalize_document_uri(uri->get<std::string>());
    std::lock_guard lock(mutex_);
    // Only documents registered by `sync_started` are stored, so lists for files the server checks
    // on its own do not accumulate.
    if (!documents_.contains(key)) return;
    // The arrival time lets `wait_until_settled` and the quiet period in `wait_for_diagnostics`
    // measure how long a list has stood.
    published_at_[key] = Clock::now();
    diagnostics_[std::move(key)] = std::move(list);
    wake_watchers_locked();
  }
}

bool LspChannel::queue_write(LspWrite write) {
  std::lock_guard lock(mutex_);
  // Returns false once the channel is closed or its sender has been released.
  if (closed_ || !writes_) return false;
  return writes_->send(std::move(write));
}

bool LspChannel::add_pending(std::int64_t id, platform::OneShotSender<Json> sender) {
  std::lock_guard lock(mutex_);
  // Refused once closed, because no response can arrive after that and the waiter would otherwise
  // block until its timeout.
  if (closed_) return false;
  pending_.insert_or_assign(id, std::move(sender));
  return true;
}

void LspChannel::remove_pending(std::int64_t id) {
  // Declared before the lock guard, so it is destroyed after the lock is released, and the dropped
  // sender wakes its waiter outside the lock.
  std::optional<platform::OneShotSender<Json>> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    dropped.emplace(std::move(it->second));
    pending_.erase(it);
  }
}

// Registers the document so its publishes are kept, and clears its previous list so a wait after
// this sync never returns diagnostics of the old text. `published_at_` is left as it is.
void LspChannel::sync_started(const std::string& uri) {
  std::lock_guard lock(mutex_);
  documents_.insert(uri);
  diagnostics_.erase(uri);
}

std::optional<Clock::time_point> LspChannel::published_at(const std::string& uri) const {
  std::lock_guard lock(mutex_);
  if (auto it = published_at_.find(uri); it != published_at_.end()) return it->second;
  return std::nullopt;
}

// The state is copied and the watcher registered under a single lock. On a closed channel the
// watcher is not kept, so it is dropped on return and its wait ends at once.
LspChannel::Snapshot LspChannel::snapshot(const std::string& uri, platform::OneShotSender<bool> watcher) {
  std::lock_guard lock(mutex_);
  Snapshot out;
  if (auto it = diagnostics_.find(uri); it != diagnostics_.end()) out.diagnostics = it->second;
  if (auto it = published_at_.find(uri); it != published_at_.end()) out.published_at = it->second;
  out.progress_active = !progress_tokens_.empty();
  out.closed = closed_;
  if (!closed_) watchers_.push_back(std::move(watcher));
  return out;
}

// Each watcher fires once, and the list is emptied; callers hold `mutex_`.
void LspChannel::wake_watchers_locked() {
  for (auto& watcher : watchers_) watcher.send(true);
  watchers_.clear();
}

// Runs only once, so the first reason is the one logged. `closed_` is set before watchers wake, so
// a woken watcher's next snapshot already sees the channel closed.
void LspChannel::close(std::string_view reason) {
  std::unordered_map<std::int64_t, platform::OneShotSender<Json>> pending;
  std::optional<platform::Sender<LspWrite>> writes;
  std::optional<platform::ChildProcess> process;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    pending.swap(pending_);
    writes.swap(writes_);
    wake_watchers_locked();
    process.swap(process_);
  }
  // Outside the lock: killing waits a moment for the process to die. The waiters of
  // `pending` see "server closed" as their senders go, and the writer ends once it has
  // written what it holds.
  if (process) {
    lsp_log().debug("lsp: {} (pid {}) stopped: {}", server, process->pid(), reason);
    process->terminate();
  }
}

bool LspChannel::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// The pid is recorded even on a closed channel, so log lines name it. The late process is
// terminated outside the lock.
void LspChannel::adopt_process(platform::ChildProcess process) {
  std::unique_lock lock(mutex_);
  pid_ = process.pid();
  if (closed_) {
    lock.unlock();
    process.terminate();
    return;
  }
  process_.emplace(std::move(process));
}

int LspChannel::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

// These copy the channel's state under its mutex so tests can check it.
std::set<std::string> LspChannel::TestHooks::progress_tokens() const {
  std::lock_guard lock(channel_.mutex_);
  return channel_.progress_tokens_;
}

std::optional<std::vector<Json>> LspChannel::TestHooks::diagnostics(const std::string& uri) const {
  std::lock_guard lock(channel_.mutex_);
  if (auto it = channel_.diagnostics_.find(uri); it != channel_.diagnostics_.end()) return it->second;
  return std::nullopt;
}

std::size_t LspChannel::TestHooks::published_documents() const {
  std::lock_guard lock(channel_.mutex_);
  return channel_.published_at_.size();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// The client

LspClient::LspClient(std::string language_id, LspLimits limits, std::shared_ptr<detail::LspChannel> channel)
    : language_id_(std::move(language_id)), limits_(limits), channel_(std::move(channel)) {}

// Closing first makes "released" the reason that is logged; otherwise the aborted reader's
// `CloseOnExit` would log its own reason.
LspClient::~LspClient() {
  channel_->close("released");
  reader_.abort();
  writer_.abort();
}

// Failures before the client exists return an error and leave nothing behind. After that point, an
// `initialize` or `initialized` failure returns an error and drops the only `shared_ptr`, whose
// destructor closes the channel and kills the server.
asio::awaitable<LspResult<std::shared_ptr<LspClient>>> LspClient::start(std::string language_id, fs::path root,
                                                                        LspLimits limits) {
  const auto spec = lsp_server_for_language(language_id);
  if (!spec) co_return error(fmt::format("unsupported language: {}", language_id));

  auto launch = lsp_launch(*spec, platform::child_environment());
  if (!launch) co_return launch.error();
  platform::SpawnOptions options;
  options.program = launch->program;
  options.args = launch->args;
  options.env = std::move(launch->env);
  options.working_dir = root;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  // Only stdout carries the protocol, and stderr is discarded.
  options.stderr_mode = platform::Stdio::null;
  auto executor = co_await asio::this_coro::executor;
  auto spawned = platform::ChildProcess::spawn(executor, options);
  if (!spawned) co_return error(fmt::format("{} not available: {}", spec->command, spawned.error().message()));
  if (!spawned->stdin_pipe().is_open()) co_return error("no stdin");
  if (!spawned->stdout_pipe().is_open()) co_return error("no stdout");

  auto [write_sender, write_receiver] = platform::make_channel<detail::LspWrite>();
  auto channel = std::make_shared<detail::LspChannel>(std::string(spec->command), std::move(write_sender));
  platform::PipeWriter input = std::move(spawned->stdin_pipe());
  platform::PipeReader output = std::move(spawned->stdout_pipe());
  // The pid is taken here because `spawned` is moved into the channel on the next line.
  const int pid = spawned->pid();
  channel->adopt_process(std::move(*spawned));

  std::shared_ptr<LspClient> client(new LspClient(std::string(spec->language_id), limits, channel));
  client->writer_ = platform::spawn(executor, writer_task(std::move(write_receiver), std::move(input)));
  // The reader holds the channel by `shared_ptr`, so the channel lives as long as the reader runs.
  client->reader_ = platform::spawn(executor, reader_task(channel, std::move(output), limits.max_body));
  lsp_log().info("lsp: started {} (pid {}) in {}", spec->command, pid, platform::to_utf8_lossy(root.native()));

  Json params = lsp_initialize_params(root, launch->initialization_options);
  // The protocol requires that `initialize` is answered and `initialized` sent before any other
  // request, so both happen before the client is returned.
  auto initialized = co_await client->request("initialize", std::move(params), limits.initialize_timeout);
  if (!initialized) co_return initialized.error();
  Json empty = Json::object();
  auto sent = co_await client->notify("initialized", std::move(empty));
  if (!sent) co_return sent.error();
  co_return client;
}

// Waits until the writer has actually written the frame, or until `request_timeout` passes. If the
// done sender is dropped without a send, because the channel closed with the frame still queued,
// the result is "server closed"; a failed write gives its error text.
asio::awaitable<LspResult<void>> LspClient::write_message(Json message) {
  auto [done_sender, done] = platform::make_oneshot<boost::system::error_code>();
  if (!channel_->queue_write(detail::LspWrite{lsp_frame(platform::to_compact(message)), std::move(done_sender)})) {
    co_return error(kServerClosed);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limits_.request_timeout);
  auto outcome = co_await (done.wait() || timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer winning the race; the operator cancels the other wait.
  if (outcome.index() == 1) co_return error(kTimedOut);
  const auto& written = std::get<0>(outcome);
  if (!written) co_return error(kServerClosed);
  if (*written) co_return error(written->message());
  co_return LspResult<void>();
}

asio::awaitable<LspResult<void>> LspClient::notify(std::string_view method, Json params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  co_return co_await write_message(std::move(message));
}

asio::awaitable<LspResult<Json>> LspClient::request(std::string_view method, Json params) {
  co_return co_await request(method, std::move(params), limits_.request_timeout);
}

asio::awaitable<LspResult<Json>> LspClient::request(std::string_view method, Json params,
                                                    std::chrono::milliseconds timeout) {
  // Ids come from an atomic counter, so concurrent requests on one client never share an id.
  const std::int64_t id = next_id_.fetch_add(1);
  auto [answer_sender, answer] = platform::make_oneshot<Json>();
  // The waiter is registered before the message is written, so a fast response cannot arrive
  // before its entry exists.
  if (!channel_->add_pending(id, std::move(answer_sender))) co_return error(kServerClosed);
  // The entry goes however the wait ends: answered, timed out, failed or abandoned.
  struct Unregister {
    detail::LspChannel& channel;
    std::int64_t id;
    ~Unregister() { channel.remove_pending(id); }
  } unregister{*channel_, id};

  Json message = Json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  auto written = co_await write_message(std::move(message));
  if (!written) co_return written.error();

  // This wait is separate from the write above: the write waits up to `request_timeout`, then the
  // answer waits up to `timeout`.
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto outcome = co_await (answer.wait() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return error(kTimedOut);
  auto& value = std::get<0>(outcome);
  if (!value) co_return error(kServerClosed);
  // An error response reaches this point as null, because `dispatch` passes null when `result` is
  // missing.
  co_return LspResult<Json>(boost::system::in_place_value, std::move(*value));
}

// The first sync of a document sends `didOpen` with version 1, and each later one sends
// `didChange` with the whole text and the next version: 2, then 3, and so on. Versions are keyed
// by the normalised URI, while the URI is sent to the server exactly as given.
asio::awaitable<LspResult<void>> LspClient::sync_document(std::string uri, std::string text) {
  const std::string key = normalize_document_uri(uri);
  // Registered before sending, so a publish that answers this text is kept and the stale list is
  // already gone.
  channel_->sync_started(key);
  std::optional<std::int64_t> version;
  {
    std::lock_guard lock(versions_mutex_);
    if (auto it = versions_.find(key); it != versions_.end()) version = ++it->second;
  }
  Json params = Json::object();
  if (version) {
    params["textDocument"] = Json{{"uri", uri}, {"version", *version}};
    params["contentChanges"] = Json::array({Json{{"text", std::move(text)}}});
    co_return co_await notify("textDocument/didChange", std::move(params));
  }
  params["textDocument"] =
      Json{{"uri", uri}, {"languageId", language_id_}, {"version", 1}, {"text", std::move(text)}};
  auto sent = co_await notify("textDocument/didOpen", std::move(params));
  if (sent) {
    std::lock_guard lock(versions_mutex_);
    // Stored only after a successful `didOpen`, so a failed open is sent again as an open next
    // time.
    versions_[key] = 1;
  }
  co_return sent;
}

// Returns when no publish has been seen, when the last one is at least `settle` old, when
// `request_timeout` has passed, or when the server is no longer alive. For example, with a
// `settle` of 500 ms and a publish 200 ms ago, it sleeps 300 ms and looks again, since a newer
// publish moves the time.
asio::awaitable<void> LspClient::wait_until_settled(std::string uri) {
  const std::string key = normalize_document_uri(uri);
  const auto give_up = Clock::now() + limits_.request_timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto published = channel_->published_at(key);
    const auto now = Clock::now();
    if (!published || now - *published >= limits_.settle || now >= give_up || !is_alive()) co_return;
    timer.expires_at(std::min(*published + limits_.settle, give_up));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<LspResult<void>> LspClient::did_save(std::string uri, std::string text) {
  Json params = Json::object();
  params["textDocument"] = Json{{"uri", std::move(uri)}};
  params["text"] = std::move(text);
  co_return co_await notify("textDocument/didSave", std::move(params));
}

// A non-empty list is returned at once. An empty list is accepted only after it has stood for
// `quiet_period` with no active progress and no newer publish. On timeout or close the result is
// nothing, unless a quiet list exists. For example, with a quiet period of 1 s, progress ending at
// t=0 and an empty publish at t=0.3, it returns at t=1.3 unless errors arrive first.
asio::awaitable<std::optional<std::vector<Json>>> LspClient::wait_for_diagnostics(std::string uri,
                                                                                  std::chrono::milliseconds timeout) {
  const std::string key = normalize_document_uri(uri);
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> quiet_since;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The watcher is registered together with the look, so no change between the look
    // and the wait can be missed.
    auto [watch_sender, watch] = platform::make_oneshot<bool>();
    const auto now = Clock::now();
    auto seen = channel_->snapshot(key, std::move(watch_sender));
    if (!seen.progress_active) {
      // Progress resets the quiet mark, and the first look without progress sets it again.
      if (!quiet_since) quiet_since = now;
    } else {
      quiet_since.reset();
    }
    if (seen.diagnostics && !seen.diagnostics->empty()) co_return seen.diagnostics;
    const bool quiet_report = seen.diagnostics && quiet_since;
    // An empty list stands once neither progress nor a later publish has come for the
    // quiet period: some servers publish an empty first pass just before the real one.
    const auto standing_since = quiet_report ? std::max(*quiet_since, seen.published_at.value_or(*quiet_since))
                                             : Clock::time_point{};
    if (quiet_report && now - standing_since >= limits_.quiet_period) co_return seen.diagnostics;
    if (now >= deadline || seen.closed) {
      // At the deadline or on close, an empty list that had quieted is still returned, even though
      // its quiet period has not fully run.
      if (quiet_report) co_return seen.diagnostics;
      co_return std::nullopt;
    }
    auto wake_at = deadline;
    if (quiet_report) wake_at = std::min(wake_at, standing_since + limits_.quiet_period);
    timer.expires_at(wake_at);
    // Woken by any publish or progress change, by close, or by the timer; the loop then looks
    // again with a new watcher.
    co_await (watch.wait() || timer.async_wait(asio::use_awaitable));
  }
}

// Closing terminates the server and drops the write sender. The reader then ends at end of output,
// and the writer ends once its queue is drained. Their results are ignored.
asio::awaitable<void> LspClient::shutdown() {
  channel_->close("shut down");
  if (reader_) (void)co_await reader_.join();
  if (writer_) (void)co_await writer_.join();
}

spdlog::logger& lsp_log() { return platform::log::get("morvaine_orchestratord::lsp"); }

}  // namespace morvaine::lsp
