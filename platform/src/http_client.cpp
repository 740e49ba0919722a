#include "morvaine/platform/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "curl_library.hpp"
#include "morvaine/platform/detail/wait.hpp"

namespace asio = boost::asio;

namespace morvaine::platform {
namespace detail {
namespace {

// A reader that falls this far behind pauses the transfer until it catches up.
constexpr std::size_t kPauseThreshold = 1 << 20;

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

//! One request, shared by the engine thread (which drives it) and the awaiting side.
struct HttpTransfer {
  HttpTransfer() = default;
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  ~HttpTransfer() {
    if (header_list != nullptr) curl().slist_free_all(header_list);
  }

  // Set up before the transfer starts, read-only afterwards.
  std::string log_url;
  std::string request_body;
  std::optional<std::size_t> error_body_limit;
  // Set for a hop that was checked and goes straight to its target: every connection
  // must go to an address the check saw, or pass `recheck`.
  bool check_connections = false;
  std::vector<PeerAddress> checked_addresses;  // engine thread only once started
  PeerCheck recheck;

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool in_multi = false;
  std::string refusal;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::vector<HttpHeader> hop_headers;

  // Guarded by `mutex`; the head fields are fixed once `head_ready` is set.
  std::mutex mutex;
  bool head_ready = false;
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string effective_url;
  std::string buffered;
  //! Body bytes taken from libcurl so far (read or still buffered).
  std::size_t body_bytes = 0;
  bool body_cut = false;
  bool paused = false;
  bool done = false;
  std::optional<HttpError> error;

  // The awaiting side, parked until the state above changes.
  WaitQueue waiters;

  //! Caller holds `mutex`.
  void notify_locked() { waiters.wake_all(); }
};

namespace {

//! Fixes the response head from the hop libcurl is on. Caller holds the lock.
void mark_head_ready(HttpTransfer& t, long status) {
  t.status = static_cast<std::uint16_t>(status);
  t.headers = std::move(t.hop_headers);
  t.hop_headers.clear();
  char* url = nullptr;
  curl().easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  if (url != nullptr) t.effective_url = url;
  t.head_ready = true;
}

//! Owns the multi handle and the thread that drives it. One per process, started by
//! the first request and kept for the life of the process (the daemon has no orderly
//! exit). Its thread loads libcurl before it drives anything, so that no caller's
//! thread (an io thread, most often) waits for the loader.
class Engine {
 public:
  //! Null when its thread could not be started.
  static Engine* instance() {
    static Engine* engine = []() -> Engine* {
      try {
        return new Engine();
      } catch (const std::exception&) {
        return nullptr;
      }
    }();
    return engine;
  }

  //! Waits until the engine drives transfers, starting it on the first call. Nothing
  //! once it does; why it cannot otherwise (the same text for every later request).
  //! On cancellation: throws `operation_aborted`; the engine goes on starting.
  static asio::awaitable<std::optional<std::string>> started() {
    Engine* engine = instance();
    if (engine == nullptr) co_return std::string("its thread could not be started");
    {
      std::lock_guard lock(engine->start_mutex_);
      if (engine->started_) co_return engine->failure_;
    }
    auto wait = park(engine->start_mutex_, engine->start_waiters_, nullptr, [engine] { return engine->started_; });
    co_await std::move(wait);
    std::lock_guard lock(engine->start_mutex_);
    co_return engine->failure_;
  }

  //! Any thread.
  void start(std::shared_ptr<HttpTransfer> transfer) {
    asio::post(io_, [this, t = std::move(transfer)]() mutable { add(std::move(t)); });
  }
  //! Any thread: stops the transfer at once.
  void abort(std::shared_ptr<HttpTransfer> transfer) {
    asio::post(io_, [this, t = std::move(transfer)] { finish_aborted(*t); });
  }
  //! Any thread: resumes a transfer paused for a slow reader.
  void resume(std::shared_ptr<HttpTransfer> transfer) {
    asio::post(io_, [t = std::move(transfer)] {
      if (t->in_multi) curl().easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }

  static curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* clientp, curl_socket_t fd);
  //! Before a request is sent on a connection, new or reused: the address it goes to.
  static int before_request(void* clientp, char* primary_ip, char* local_ip, int primary_port, int local_port);

  //! Whether a checked hop may use a connection to `peer`; records the refusal when not.
  static bool admit_connection(HttpTransfer& t, const PeerAddress& peer) {
    for (const auto& checked : t.checked_addresses) {
      if (checked.family == peer.family && checked.bytes == peer.bytes) return true;
    }
    if (auto reason = t.recheck(peer)) {
      t.refusal = "connection to " + peer.to_string() + " refused: " + *reason;
      return false;
    }
    t.checked_addresses.push_back(peer);
    return true;
  }

 private:
  struct Socket {
    explicit Socket(asio::io_context& io) : descriptor(io) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool read_waiting = false;
    bool write_waiting = false;
    bool owned = false;  // opened by us (closed by `close_socket`) or by libcurl itself
    bool closed = false;
  };

  Engine() : timer_(io_), work_(io_.get_executor()) {
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  void run() {
    std::optional<std::string> failure = load_curl();
    if (!failure) {
      multi_ = curl().multi_init();
      if (multi_ == nullptr) failure = "curl_multi_init failed";
    }
    if (!failure) {
      curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socket_callback);
      curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
      curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timer_callback);
      curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    {
      std::lock_guard lock(start_mutex_);
      started_ = true;
      failure_ = failure;
      start_waiters_.wake_all();
    }
    // Without libcurl nothing is ever queued here: every request fails before it starts.
    if (!failure) io_.run();
  }

  void add(std::shared_ptr<HttpTransfer> transfer) {
    HttpTransfer& t = *transfer;
    {
      std::lock_guard lock(t.mutex);
      if (t.done) {  // aborted before it started
        curl().easy_cleanup(t.easy);
        t.easy = nullptr;
        return;
      }
    }
    if (curl().multi_add_handle(multi_, t.easy) != CURLM_OK) {
      finish(t, CURLE_FAILED_INIT);
      curl().easy_cleanup(t.easy);
      t.easy = nullptr;
      return;
    }
    t.in_multi = true;
    active_.emplace(t.easy, std::move(transfer));
  }

  void finish_aborted(HttpTransfer& t) {
    {
      std::lock_guard lock(t.mutex);
      if (!t.done) {
        t.done = true;
        t.error = HttpError{"request cancelled", {}, false};
      }
      t.buffered.clear();
      t.notify_locked();
    }
    if (t.in_multi) {
      // Removing the handle mid-transfer closes its connection right away.
      curl().multi_remove_handle(multi_, t.easy);
      t.in_multi = false;
      CURL* easy = t.easy;
      curl().easy_cleanup(t.easy);
      t.easy = nullptr;
      active_.erase(easy);  // may drop the last reference to `t`
    }
  }

  static void finish(HttpTransfer& t, CURLcode code);

  void check_done() {
    int pending = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi_, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      auto transfer = std::move(it->second);
      active_.erase(it);
      finish(*transfer, code);
      curl().multi_remove_handle(multi_, easy);
      transfer->in_multi = false;
      curl().easy_cleanup(easy);
      transfer->easy = nullptr;
    }
  }

  void socket_action(curl_socket_t fd, int flags) {
    int running = 0;
    curl().multi_socket_action(multi_, fd, flags, &running);
    check_done();
  }

  static int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    static_cast<Engine*>(userp)->on_socket(fd, what);
    return 0;
  }

  void on_socket(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == sockets_.end()) return;
      it->second->want = 0;
      if (!it->second->owned) {
        // libcurl's own descriptors (the resolver's wake-up pipe) are closed by
        // libcurl right after this: forget them now.
        it->second->closed = true;
        it->second->descriptor.release();
        sockets_.erase(it);
      }
      return;
    }
    if (it == sockets_.end()) {
      auto socket = std::make_shared<Socket>(io_);
      boost::system::error_code ec;
      socket->descriptor.assign(fd, ec);
      if (ec) return;
      it = sockets_.emplace(fd, std::move(socket)).first;
    }
    it->second->want = what;
    arm(it->second);
  }

  //! Waits for what libcurl wants of the socket. Asio's reactor is edge-triggered, so
  //! readiness that arrived while nobody waited is found by a poll first.
  void arm(const std::shared_ptr<Socket>& socket) {
    if (socket->closed) return;
    const int fd = socket->descriptor.native_handle();
    const bool want_read = (socket->want & CURL_POLL_IN) != 0 && !socket->read_waiting;
    const bool want_write = (socket->want & CURL_POLL_OUT) != 0 && !socket->write_waiting;
    if (!want_read && !want_write) return;
    pollfd p{fd, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
      int flags = 0;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && want_read) flags |= CURL_CSELECT_IN;
      if ((p.revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && want_write) flags |= CURL_CSELECT_OUT;
      if ((p.revents & POLLERR) != 0) flags |= CURL_CSELECT_ERR;
      if (flags != 0) {
        // Flag both directions as waiting so no second wake-up is queued meanwhile.
        if (want_read) socket->read_waiting = true;
        if (want_write) socket->write_waiting = true;
        asio::post(io_, [this, socket, flags, want_read, want_write] {
          if (want_read) socket->read_waiting = false;
          if (want_write) socket->write_waiting = false;
          if (socket->closed) return;
          const int wanted = flags & ((socket->want & CURL_POLL_IN ? CURL_CSELECT_IN : 0) |
                                      (socket->want & CURL_POLL_OUT ? CURL_CSELECT_OUT : 0) | CURL_CSELECT_ERR);
          if (wanted != 0) socket_action(socket->descriptor.native_handle(), wanted);
          arm(socket);
        });
        return;
      }
    }
    if (want_read) {
      socket->read_waiting = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                    [this, socket](boost::system::error_code ec) {
                                      socket->read_waiting = false;
                                      if (socket->closed) return;
                                      if (!ec && (socket->want & CURL_POLL_IN) != 0) {
                                        socket_action(socket->descriptor.native_handle(), CURL_CSELECT_IN);
                                      }
                                      arm(socket);
                                    });
    }
    if (want_write) {
      socket->write_waiting = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                    [this, socket](boost::system::error_code ec) {
                                      socket->write_waiting = false;
                                      if (socket->closed) return;
                                      if (!ec && (socket->want & CURL_POLL_OUT) != 0) {
                                        socket_action(socket->descriptor.native_handle(), CURL_CSELECT_OUT);
                                      }
                                      arm(socket);
                                    });
    }
  }

  static int timer_callback(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  curl_socket_t on_open(HttpTransfer& t, curl_sockaddr* address) {
    if (t.check_connections) {
      PeerAddress peer;
      if (address->family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &address->addr, sizeof in);
        peer.family = PeerAddress::Family::ipv4;
        std::memcpy(peer.bytes.data(), &in.sin_addr, 4);
        peer.port = ntohs(in.sin_port);
      } else if (address->family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &address->addr, sizeof in6);
        peer.family = PeerAddress::Family::ipv6;
        std::memcpy(peer.bytes.data(), &in6.sin6_addr, 16);
        peer.port = ntohs(in6.sin6_port);
      } else {
        t.refusal = "connection refused by policy: not an IP address";
        return CURL_SOCKET_BAD;
      }
      if (!admit_connection(t, peer)) return CURL_SOCKET_BAD;
    }
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto socket = std::make_shared<Socket>(io_);
    boost::system::error_code ec;
    socket->descriptor.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    socket->owned = true;
    sockets_[fd] = std::move(socket);
    return fd;
  }

  void on_close(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) {
      ::close(fd);
      return;
    }
    it->second->closed = true;
    boost::system::error_code ec;
    it->second->descriptor.close(ec);
    sockets_.erase(it);
  }

  asio::io_context io_{1};
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;

  std::mutex start_mutex_;
  WaitQueue start_waiters_;
  bool started_ = false;
  std::optional<std::string> failure_;
};

curl_socket_t Engine::open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  return instance()->on_open(*static_cast<HttpTransfer*>(clientp), address);
}

int Engine::close_socket(void* clientp, curl_socket_t fd) {
  static_cast<Engine*>(clientp)->on_close(fd);
  return 0;
}

int Engine::before_request(void* clientp, char* primary_ip, char*, int primary_port, int) {
  auto& t = *static_cast<HttpTransfer*>(clientp);
  if (!t.check_connections) return CURL_PREREQFUNC_OK;
  PeerAddress peer;
  peer.port = static_cast<std::uint16_t>(primary_port);
  if (inet_pton(AF_INET, primary_ip, peer.bytes.data()) == 1) {
    peer.family = PeerAddress::Family::ipv4;
  } else if (inet_pton(AF_INET6, primary_ip, peer.bytes.data()) == 1) {
    peer.family = PeerAddress::Family::ipv6;
  } else {
    t.refusal = "connection refused by policy: not an IP address";
    return CURL_PREREQFUNC_ABORT;
  }
  return admit_connection(t, peer) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

void Engine::finish(HttpTransfer& t, CURLcode code) {
  {
    std::lock_guard lock(t.mutex);
    if (t.done) return;
    t.done = true;
    if (code == CURLE_OK) {
      if (!t.head_ready) {
        long status = 0;
        curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        mark_head_ready(t, status);
      }
    } else {
      HttpError error;
      error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
      error.message = t.head_ready ? "error reading response body"
                                   : "error sending request for url (" + t.log_url + ")";
      std::string detail = one_line(t.error_buffer);
      if (detail.empty()) detail = curl().easy_strerror(code);
      error.causes.push_back(std::move(detail));
      if (!t.refusal.empty()) {
        error.causes.push_back(t.refusal);
        error.refused = true;
      }
      t.error = std::move(error);
    }
    t.notify_locked();
  }
}

}  // namespace

//! libcurl's per-transfer callbacks; they run on the engine thread.
struct TransferCallbacks {
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto& t = *static_cast<HttpTransfer*>(userp);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    {
      std::lock_guard lock(t.mutex);
      if (t.head_ready) return n;  // trailers
    }
    if (line.starts_with("HTTP/")) {
      t.hop_headers.clear();
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      // Interim responses are not the response the caller waits for.
      if (status < 200) {
        t.hop_headers.clear();
        return n;
      }
      std::lock_guard lock(t.mutex);
      mark_head_ready(t, status);
      t.notify_locked();
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.hop_headers.empty()) {
      auto& value = t.hop_headers.back().value;
      value.push_back(' ');
      value.append(trim_ows(line));
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    HttpHeader header{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))};
    t.hop_headers.push_back(std::move(header));
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
    auto& t = *static_cast<HttpTransfer*>(userp);
    const std::size_t n = size * count;
    {
      std::lock_guard lock(t.mutex);
      if (t.done) return 0;
      if (!t.head_ready) {
        long status = 0;
        curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        mark_head_ready(t, status);
      }
      if (t.buffered.size() >= kPauseThreshold) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;  // libcurl hands these bytes over again on resume
      }
      if (t.error_body_limit && (t.status < 200 || t.status > 299) && n > *t.error_body_limit - t.body_bytes) {
        // Keep what fits and end the body here: nothing more of it is read from the
        // connection. Taking fewer bytes than offered makes libcurl stop the transfer,
        // and `done` keeps that from being reported as a failure.
        const std::size_t room = *t.error_body_limit - t.body_bytes;
        t.buffered.append(data, room);
        t.body_bytes += room;
        t.body_cut = true;
        t.done = true;
        t.notify_locked();
        return room;
      }
      t.buffered.append(data, n);
      t.body_bytes += n;
      t.notify_locked();
    }
    return n;
  }
};

struct HttpClientState {
  HttpClientOptions options;
};

namespace {

//! Stops a transfer when the coroutine that started it unwinds before handing it on.
class AbortGuard {
 public:
  AbortGuard(Engine* engine, std::shared_ptr<HttpTransfer> transfer)
      : engine_(engine), transfer_(std::move(transfer)) {}
  AbortGuard(const AbortGuard&) = delete;
  AbortGuard& operator=(const AbortGuard&) = delete;
  ~AbortGuard() {
    if (transfer_) engine_->abort(std::move(transfer_));
  }
  std::shared_ptr<HttpTransfer> release() { return std::move(transfer_); }

 private:
  Engine* engine_;
  std::shared_ptr<HttpTransfer> transfer_;
};

HttpError build_error(std::string log_url, std::string cause) {
  return HttpError{"error building request for url (" + std::move(log_url) + ")", {std::move(cause)}, false};
}

HttpError send_error(const std::string& log_url, std::string cause, bool timed_out = false, bool refused = false) {
  return HttpError{"error sending request for url (" + log_url + ")", {std::move(cause)}, timed_out, refused};
}

//! One request of a redirect chain, as it will be sent.
struct HopPlan {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  bool default_accept = true;
};

//! Where a URL leads, as libcurl reads it (the same parser that sends the request).
struct Target {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address without brackets
  std::uint16_t port = 0;
};

//! Sets `url` on a libcurl URL handle: nothing, or why libcurl refuses it. With
//! `relative`, `url` is resolved against what the handle holds, as a redirect's location is.
std::optional<std::string> parse_with_curl(CURLU* handle, const std::string& url, bool relative) {
  const unsigned flags = relative ? CURLU_URLENCODE | CURLU_ALLOW_SPACE : 0;
  const CURLUcode code = curl().url_set(handle, CURLUPART_URL, url.c_str(), flags);
  if (code != CURLUE_OK) return std::string("invalid URL: ") + curl().url_strerror(code);
  return std::nullopt;
}

std::string url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl().url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl().free(text);
  return out;
}

HttpResult<Target> parse_target(const std::string& url, const std::string& log_url) {
  CURLU* handle = curl().url();
  if (handle == nullptr) return build_error(log_url, "out of memory");
  Target target;
  if (auto refused = parse_with_curl(handle, url, false)) {
    curl().url_cleanup(handle);
    return build_error(log_url, std::move(*refused));
  }
  target.scheme = url_part(handle, CURLUPART_SCHEME);
  target.host = url_part(handle, CURLUPART_HOST);
  const std::string port = url_part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl().url_cleanup(handle);
  for (auto& c : target.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (target.scheme != "http" && target.scheme != "https") {
    return build_error(log_url, "URL scheme is not allowed: only http and https are");
  }
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.port = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  return target;
}

//! `location` resolved against `base` as a followed redirect reads it; nothing when the
//! result is no http or https URL that libcurl accepts.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  CURLU* handle = curl().url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (!parse_with_curl(handle, base, false) && !parse_with_curl(handle, std::string(location), true)) {
    const std::string scheme = url_part(handle, CURLUPART_SCHEME);
    if (iequals(scheme, "http") || iequals(scheme, "https")) out = url_part(handle, CURLUPART_URL);
  }
  curl().url_cleanup(handle);
  return out;
}

//! Checks what libcurl would otherwise take as it is: nothing when the hop can be sent.
std::optional<HttpError> refuse_malformed(const HopPlan& plan, const std::string& log_url) {
  for (const auto& header : plan.headers) {
    if (!valid_header_name(header.name)) return build_error(log_url, "invalid header name");
    // The value is left out of the text: it may be a credential.
    if (!valid_header_value(header.value)) return build_error(log_url, "invalid value for header " + header.name);
  }
  if (plan.method.empty() || !valid_header_name(plan.method)) return build_error(log_url, "invalid method");
  return std::nullopt;
}

//! How a checked hop reaches its target: which proxy (empty: none), and what its
//! connections must go to when it goes straight there.
struct HopRoute {
  std::string proxy;
  std::vector<PeerAddress> addresses;
  PeerCheck recheck;
};

HttpResult<std::shared_ptr<HttpTransfer>> make_transfer(Engine& engine, HopPlan plan, const std::string& log_url,
                                                        std::optional<std::chrono::milliseconds> timeout,
                                                        std::optional<std::chrono::milliseconds> connect_timeout,
                                                        std::optional<std::size_t> error_body_limit,
                                                        const HopRoute* route) {
  auto transfer = std::make_shared<HttpTransfer>();
  HttpTransfer& t = *transfer;
  t.log_url = log_url;
  t.easy = curl().easy_init();
  if (t.easy == nullptr) return build_error(t.log_url, "could not create a transfer");
  CURL* easy = t.easy;
  t.error_body_limit = error_body_limit;
  t.request_body = std::move(plan.body);

  curl().easy_setopt(easy, CURLOPT_URL, plan.url.c_str());
  curl().easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by `HttpClient::send`, hop by hop.
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (timeout) {
    // Zero is "no limit" to libcurl too.
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout->count(), 0)));
  }
  if (connect_timeout) {
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(connect_timeout->count(), 1)));
  }
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TransferCallbacks::on_header);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TransferCallbacks::on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

  // Every connection goes through our socket callbacks: the engine watches it, and a
  // checked hop's connections are held to the addresses its check saw.
  curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket);
  curl().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer.get());
  curl().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket);
  curl().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &engine);
  if (route != nullptr) {
    // The proxy decided here is the one used: libcurl does not read the environment
    // again, so the check and the connection agree on whether a proxy carries the hop.
    curl().easy_setopt(easy, CURLOPT_PROXY, route->proxy.c_str());
    curl().easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (route->proxy.empty()) {
      t.check_connections = true;
      t.checked_addresses = route->addresses;
      t.recheck = route->recheck;
      curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Engine::before_request);
      curl().easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
    }
  }

  const std::string& method = plan.method;
  if (method == "GET" && t.request_body.empty()) {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !t.request_body.empty()) {
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
      curl().easy_setopt(easy, CURLOPT_POSTFIELDS, t.request_body.data());
    }
  }

  bool has_expect = false;
  bool has_accept = false;
  for (const auto& header : plan.headers) {
    if (iequals(header.name, "expect")) has_expect = true;
    if (iequals(header.name, "accept")) has_accept = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    t.header_list = curl().slist_append(t.header_list, line.c_str());
  }
  if (!has_expect) t.header_list = curl().slist_append(t.header_list, "Expect:");
  // "Name:" is libcurl's way of leaving out a header it would add.
  if (!has_accept && !plan.default_accept) t.header_list = curl().slist_append(t.header_list, "Accept:");
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
  return transfer;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

Deadline deadline_after(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) return std::nullopt;
  return std::chrono::steady_clock::now() + *limit;
}

bool passed(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

//! Parks until a state guarded by `mutex` may have changed (`ready` holds) or the
//! deadline passes, whichever comes first; the caller looks at the state again either
//! way. `keep_alive` holds the state while the wait can still be cancelled.
asio::awaitable<void> wait_for_change(std::mutex& mutex, WaitQueue& waiters, std::shared_ptr<const void> keep_alive,
                                      std::function<bool()> ready, Deadline deadline) {
  auto wait = park(mutex, waiters, std::move(keep_alive), std::move(ready));
  if (!deadline) {
    co_await std::move(wait);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, *deadline);
  // Both are only wake-ups: whichever comes first, the state is looked at again.
  auto [order, wait_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(wait), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order, (void)wait_error, (void)timer_error;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<void> wait_for_change(std::shared_ptr<HttpTransfer> transfer, std::function<bool()> ready,
                                      Deadline deadline) {
  HttpTransfer& t = *transfer;
  std::shared_ptr<const void> keep_alive = std::move(transfer);
  auto wait = wait_for_change(t.mutex, t.waiters, std::move(keep_alive), std::move(ready), deadline);
  co_await std::move(wait);
}

//! "90s", "250ms".
std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// ---------------------------------------------------------------------------------
// What a checked hop needs: the target's addresses and whether a proxy carries it.

std::optional<PeerAddress> address_literal(const std::string& host, std::uint16_t port) {
  PeerAddress address;
  address.port = port;
  if (inet_pton(AF_INET, host.c_str(), address.bytes.data()) == 1) return address;
  // A zone ("fe80::1%eth0") names the interface, not the address.
  const std::string bare = host.substr(0, host.find('%'));
  if (inet_pton(AF_INET6, bare.c_str(), address.bytes.data()) == 1) {
    address.family = PeerAddress::Family::ipv6;
    return address;
  }
  return std::nullopt;
}

struct Resolution {
  std::mutex mutex;
  WaitQueue waiters;
  bool done = false;
  std::vector<PeerAddress> addresses;
  std::string error;
};

void run_resolver(const std::shared_ptr<Resolution>& out, const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  std::vector<PeerAddress> addresses;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    PeerAddress address;
    address.port = port;
    if (ai->ai_family == AF_INET) {
      std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      address.family = PeerAddress::Family::ipv6;
      std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  if (found != nullptr) ::freeaddrinfo(found);
  std::lock_guard lock(out->mutex);
  out->done = true;
  if (code != 0) {
    out->error = ::gai_strerror(code);
  } else if (addresses.empty()) {
    out->error = "no address";
  }
  out->addresses = std::move(addresses);
  out->waiters.wake_all();
}

//! The addresses `host` resolves to on this machine. A name is looked up on a thread
//! of its own, as libcurl's resolver does, so a slow name server holds up this hop
//! only. Past `deadline` the hop fails as a time-out.
asio::awaitable<HttpResult<std::vector<PeerAddress>>> resolve_target(const Target& target, const std::string& log_url,
                                                                     Deadline deadline) {
  if (auto literal = address_literal(target.host, target.port)) co_return std::vector<PeerAddress>{*literal};
  auto resolution = std::make_shared<Resolution>();
  try {
    std::thread([resolution, host = target.host, port = target.port] { run_resolver(resolution, host, port); })
        .detach();
  } catch (const std::system_error& e) {
    co_return send_error(log_url, std::string("could not start resolving the host: ") + e.what());
  }
  for (;;) {
    {
      std::lock_guard lock(resolution->mutex);
      if (resolution->done) {
        if (!resolution->error.empty()) {
          co_return send_error(log_url, "Could not resolve host: " + target.host + " (" + resolution->error + ")");
        }
        co_return std::move(resolution->addresses);
      }
    }
    if (passed(deadline)) {
      co_return send_error(log_url, "Could not resolve host: " + target.host + " (timed out)", true);
    }
    auto changed = wait_for_change(resolution->mutex, resolution->waiters, resolution,
                                   [r = resolution.get()] { return r->done; }, deadline);
    co_await std::move(changed);
  }
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool iequals_suffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

//! Whether the first `bits` bits of two addresses of one family agree.
bool same_prefix(const PeerAddress& a, const PeerAddress& b, unsigned bits) {
  for (unsigned i = 0; i < bits / 8; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  return (a.bytes[bits / 8] & mask) == (b.bytes[bits / 8] & mask);
}

//! libcurl's reading of `no_proxy`: "*" alone exempts every host; otherwise entries
//! separated by commas or blanks, a name matching itself and every name below it (a
//! leading dot ignored), an address matching itself or, with "/bits", its network.
bool exempt_from_proxy(std::string_view no_proxy, std::string_view host) {
  if (no_proxy == "*") return true;
  const auto host_address = address_literal(std::string(host), 0);
  if (!host_address && !host.empty() && host.back() == '.') host.remove_suffix(1);
  while (!no_proxy.empty()) {
    const auto start = no_proxy.find_first_not_of(", \t");
    if (start == std::string_view::npos) break;
    no_proxy.remove_prefix(start);
    const auto end = no_proxy.find_first_of(", \t");
    std::string_view token = no_proxy.substr(0, end);
    no_proxy.remove_prefix(end == std::string_view::npos ? no_proxy.size() : end);
    if (host_address) {
      const unsigned width = host_address->family == PeerAddress::Family::ipv4 ? 32 : 128;
      unsigned bits = width;
      const auto slash = token.find('/');
      if (slash != std::string_view::npos) {
        bits = static_cast<unsigned>(std::strtoul(std::string(token.substr(slash + 1)).c_str(), nullptr, 10));
        token = token.substr(0, slash);
      }
      if (token.size() >= 2 && token.front() == '[' && token.back() == ']') token = token.substr(1, token.size() - 2);
      const auto entry = address_literal(std::string(token), 0);
      if (entry && entry->family == host_address->family &&
          same_prefix(*entry, *host_address, std::min(bits, width))) {
        return true;
      }
      continue;
    }
    while (!token.empty() && token.front() == '.') token.remove_prefix(1);
    while (!token.empty() && token.back() == '.') token.remove_suffix(1);
    if (token.empty()) continue;
    if (iequals(token, host)) return true;
    if (host.size() > token.size() && host[host.size() - token.size() - 1] == '.' && iequals_suffix(host, token)) {
      return true;
    }
  }
  return false;
}

//! The proxy libcurl would take from the environment for `target`, as it reads it:
//! "{scheme}_proxy" (upper case too except for http, which a web server's CGI
//! environment could set), then "all_proxy" / "ALL_PROXY", unless `no_proxy` /
//! `NO_PROXY` exempts the host. Empty for none.
std::string proxy_from_environment(const Target& target) {
  const std::string lower = target.scheme + "_proxy";
  auto proxy = env_value(lower.c_str());
  if (!proxy && target.scheme != "http") {
    std::string upper = lower;
    for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    proxy = env_value(upper.c_str());
  }
  if (!proxy) proxy = env_value("all_proxy");
  if (!proxy) proxy = env_value("ALL_PROXY");
  if (!proxy || proxy->empty()) return {};
  auto no_proxy = env_value("no_proxy");
  if (!no_proxy) no_proxy = env_value("NO_PROXY");
  if (no_proxy && exempt_from_proxy(*no_proxy, target.host)) return {};
  return *proxy;
}

// ---------------------------------------------------------------------------------
// Following redirects.

bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && a.port == b.port && iequals(a.host, b.host);
}

void erase_headers(std::vector<HttpHeader>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    for (const auto name : names) {
      if (iequals(h.name, name)) return true;
    }
    return false;
  });
}

//! The statuses that send a client elsewhere on their own; any other answer, a
//! location or not, is the response.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void drop_credentials(std::vector<HttpHeader>& headers) {
  std::erase_if(headers, [](const HttpHeader& h) {
    return h.origin_only || iequals(h.name, "authorization") || iequals(h.name, "cookie");
  });
}

//! The next hop after a redirect of `status`, as libcurl would send it: 303 turns
//! anything but HEAD into a GET, 301 and 302 turn a POST into one (without its body
//! and the headers that described it); other redirects keep method and body.
void redirect_plan(HopPlan& plan, std::uint16_t status, std::string next_url) {
  const bool to_get =
      (status == 303 && plan.method != "HEAD") || ((status == 301 || status == 302) && plan.method == "POST");
  if (to_get) {
    plan.method = "GET";
    plan.body.clear();
    erase_headers(plan.headers, {"content-type", "content-length"});
  }
  plan.url = std::move(next_url);
}

}  // namespace
}  // namespace detail

std::string HttpError::chain_text() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

void throw_exception_from_error(const HttpError& error, const boost::source_location&) {
  throw std::runtime_error(error.chain_text());
}

std::string PeerAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == Family::ipv4) {
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

std::string url_for_log(std::string_view url) {
  if (const auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  std::size_t authority = 0;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) authority = sep + 3;
  const auto slash = url.find('/', authority);
  const auto end = slash == std::string_view::npos ? url.size() : slash;
  const auto at = url.substr(authority, end - authority).rfind('@');
  std::string out(url.substr(0, authority));
  if (at != std::string_view::npos) {
    out.append(url.substr(authority + at + 1));
  } else {
    out.append(url.substr(authority));
  }
  return out;
}

// ---------------------------------------------------------------------------------
// HttpResponse

HttpResponse::HttpResponse(std::shared_ptr<detail::HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}
HttpResponse::~HttpResponse() { cancel(); }

void HttpResponse::cancel() {
  if (!transfer_) return;
  bool running;
  {
    std::lock_guard lock(transfer_->mutex);
    running = !transfer_->done;
  }
  if (running) detail::Engine::instance()->abort(transfer_);
}

bool HttpResponse::body_cut() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->body_cut;
}

std::uint16_t HttpResponse::status() const { return transfer_->status; }
const std::vector<HttpHeader>& HttpResponse::headers() const { return transfer_->headers; }
const std::string& HttpResponse::url() const { return transfer_->effective_url; }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : transfer_->headers) {
    if (detail::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

asio::awaitable<HttpResult<BodyChunk>> HttpResponse::read_chunk(std::optional<std::chrono::milliseconds> idle_limit) {
  auto& t = *transfer_;
  const auto deadline = detail::deadline_after(idle_limit);
  for (;;) {
    bool resume = false;
    BodyChunk chunk;
    {
      std::lock_guard lock(t.mutex);
      if (!t.buffered.empty()) {
        chunk.kind = BodyChunk::Kind::data;
        chunk.data = std::move(t.buffered);
        t.buffered.clear();
        resume = std::exchange(t.paused, false);
      } else if (t.done) {
        if (t.error) co_return *t.error;
        co_return BodyChunk{BodyChunk::Kind::end, {}};
      }
    }
    if (chunk.kind == BodyChunk::Kind::data) {
      if (resume) detail::Engine::instance()->resume(transfer_);
      co_return chunk;
    }
    if (detail::passed(deadline)) co_return BodyChunk{BodyChunk::Kind::idle, {}};
    auto changed = detail::wait_for_change(transfer_, [&t] { return !t.buffered.empty() || t.done; }, deadline);
    co_await std::move(changed);
  }
}

asio::awaitable<HttpResult<std::string>> HttpResponse::read_all() {
  std::string body;
  for (;;) {
    auto chunk = co_await read_chunk();
    if (!chunk) co_return chunk.error();
    if (chunk->kind == BodyChunk::Kind::end) co_return body;
    body.append(chunk->data);
  }
}

// ---------------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(std::shared_ptr<const detail::HttpClientState> state) : state_(std::move(state)) {}

HttpResult<HttpClient> HttpClient::create(HttpClientOptions options) {
  auto state = std::make_shared<detail::HttpClientState>();
  state->options = std::move(options);
  return HttpClient(std::move(state));
}

const HttpClientOptions& HttpClient::options() const { return state_->options; }

asio::awaitable<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) const {
  const auto& options = state_->options;
  const auto head_deadline = detail::deadline_after(request.head_timeout);
  const auto total = request.total_timeout ? request.total_timeout : options.total_timeout;
  // Zero is "no limit".
  const auto total_deadline = total && total->count() > 0 ? detail::deadline_after(total) : detail::Deadline{};
  auto started = detail::Engine::started();
  if (auto failure = co_await std::move(started)) {
    co_return detail::build_error(url_for_log(request.url), "the HTTP engine could not start: " + *failure);
  }
  auto& engine = *detail::Engine::instance();
  const bool follow = request.follow_redirects.value_or(options.follow_redirects);
  const bool checked = options.hop_check || request.hop_check;
  // The earlier of the two limits bounds the work before a hop's connection opens.
  detail::Deadline first_deadline = head_deadline;
  if (total_deadline && (!first_deadline || *total_deadline < *first_deadline)) first_deadline = total_deadline;

  detail::HopPlan plan{std::move(request.method), std::move(request.url), std::move(request.headers),
                       std::move(request.body), request.default_accept};
  std::optional<detail::Target> origin;
  for (int index = 0;; ++index) {
    const std::string log_url = url_for_log(plan.url);
    auto target = detail::parse_target(plan.url, log_url);
    if (!target) co_return target.error();
    if (auto refusal = detail::refuse_malformed(plan, log_url)) co_return *refusal;
    if (!origin) origin = *target;

    detail::HopPlan hop_plan = plan;
    // Credentials the caller set go to the origin it named, not wherever a redirect
    // points.
    if (!detail::same_origin(*origin, *target)) detail::drop_credentials(hop_plan.headers);

    std::optional<detail::HopRoute> route;
    if (checked) {
      HttpHop hop;
      hop.index = index;
      hop.method = hop_plan.method;
      hop.url = hop_plan.url;
      hop.host = target->host;
      hop.port = target->port;
      const std::string proxy = detail::proxy_from_environment(*target);
      hop.through_proxy = !proxy.empty();
      auto resolving = detail::resolve_target(*target, log_url, first_deadline);
      auto addresses = co_await std::move(resolving);
      if (!addresses) co_return addresses.error();
      hop.addresses = std::move(*addresses);
      hop.headers = std::move(hop_plan.headers);
      const HopCheck* checks[] = {&options.hop_check, &request.hop_check};
      for (const HopCheck* check : checks) {
        if (!*check) continue;
        if (auto reason = (*check)(hop)) co_return detail::send_error(log_url, std::move(*reason), false, true);
      }
      hop_plan.headers = std::move(hop.headers);
      // A connection to an address the checks did not see asks them again, for it alone.
      hop.headers.clear();
      PeerCheck recheck = [client_check = options.hop_check, request_check = request.hop_check,
                           base = hop](const PeerAddress& address) -> std::optional<std::string> {
        HttpHop again = base;
        again.addresses = {address};
        const HopCheck* checks[] = {&client_check, &request_check};
        for (const HopCheck* check : checks) {
          if (!*check) continue;
          if (auto reason = (*check)(again)) return reason;
        }
        return std::nullopt;
      };
      route = detail::HopRoute{proxy, std::move(hop.addresses), std::move(recheck)};
    }

    std::optional<std::chrono::milliseconds> timeout;
    if (total_deadline) {
      timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*total_deadline -
                                                                               std::chrono::steady_clock::now()),
                         std::chrono::milliseconds(1));
    }
    auto made = detail::make_transfer(engine, std::move(hop_plan), log_url, timeout, options.connect_timeout,
                                      request.error_body_limit, route ? &*route : nullptr);
    if (!made) co_return made.error();
    auto transfer = std::move(*made);
    detail::AbortGuard guard(&engine, transfer);
    engine.start(transfer);
    for (;;) {
      {
        std::lock_guard lock(transfer->mutex);
        if (transfer->head_ready) break;
        if (transfer->done) co_return transfer->error.value_or(HttpError{"request failed", {}, false});
      }
      if (detail::passed(head_deadline)) {
        // The guard stops the transfer on the way out.
        co_return detail::send_error(transfer->log_url,
                                     "no response within " + detail::duration_text(*request.head_timeout), true);
      }
      auto changed =
          detail::wait_for_change(transfer, [t = transfer.get()] { return t->head_ready || t->done; }, head_deadline);
      co_await std::move(changed);
    }
    HttpResponse response(guard.release());
    const std::uint16_t status = response.status();
    const auto location = response.header("location");
    if (!follow || !detail::is_redirect(status) || !location) co_return response;
    if (index >= options.max_redirects) {
      co_return detail::send_error(log_url,
                                   "too many redirects (more than " + std::to_string(options.max_redirects) + ")");
    }
    auto next = detail::resolve_location(plan.url, *location);
    if (!next) co_return detail::send_error(log_url, "redirect to an invalid or non-http(s) location");
    // Dropping the redirect's answer closes its connection; its body is not wanted.
    detail::redirect_plan(plan, status, std::move(*next));
  }
}

asio::awaitable<HttpResult<HttpFullResponse>> HttpClient::fetch(HttpRequest request) const {
  auto response = co_await send(std::move(request));
  if (!response) co_return response.error();
  auto body = co_await response->read_all();
  if (!body) co_return body.error();
  co_return HttpFullResponse{response->status(), response->headers(), response->url(), std::move(*body)};
}

}  // namespace morvaine::platform
