#include "http_engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "morvaine/platform/text.hpp"

namespace asio = boost::asio;

namespace morvaine::platform::detail {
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

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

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
      wait_for(socket, asio::posix::descriptor_base::wait_read, &Socket::read_waiting, CURL_POLL_IN, CURL_CSELECT_IN);
    }
    if (want_write) {
      wait_for(socket, asio::posix::descriptor_base::wait_write, &Socket::write_waiting, CURL_POLL_OUT, CURL_CSELECT_OUT);
    }
  }

  //! One direction's wait: when the socket is ready that way and libcurl still wants it
  //! (`wanted`), libcurl is told (`ready`); then the socket is armed again.
  void wait_for(const std::shared_ptr<Socket>& socket, asio::posix::descriptor_base::wait_type type,
                bool Socket::*waiting, int wanted, int ready) {
    (*socket).*waiting = true;
    socket->descriptor.async_wait(type, [this, socket, waiting, wanted, ready](boost::system::error_code ec) {
      (*socket).*waiting = false;
      if (socket->closed) return;
      if (!ec && (socket->want & wanted) != 0) socket_action(socket->descriptor.native_handle(), ready);
      arm(socket);
    });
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

HttpResult<std::shared_ptr<HttpTransfer>> make_transfer(HopPlan plan, const std::string& log_url,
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
  curl().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, Engine::instance());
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
    if (iequals_ascii(header.name, "expect")) has_expect = true;
    if (iequals_ascii(header.name, "accept")) has_accept = true;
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

asio::awaitable<std::optional<std::string>> engine_started() { return Engine::started(); }

void start_transfer(std::shared_ptr<HttpTransfer> transfer) { Engine::instance()->start(std::move(transfer)); }

void abort_transfer(std::shared_ptr<HttpTransfer> transfer) { Engine::instance()->abort(std::move(transfer)); }

void resume_transfer(std::shared_ptr<HttpTransfer> transfer) { Engine::instance()->resume(std::move(transfer)); }

}  // namespace morvaine::platform::detail
