/*
 * Sends HTTP requests through the libcurl-backed engine and follows redirects itself, with one
 * transfer per hop. HttpClient::send parses and validates each hop and drops credentials when the
 * hop leaves the first origin. When checks are set, it finds the proxy and resolves the host on a
 * thread of its own, then lets the checks refuse the hop. It then starts a transfer and waits for
 * its head, and HttpResponse drains the body in chunks. Coroutines never block: they park on a
 * mutex-guarded wait queue, raced against a steady_timer when a deadline is set. Error texts use a
 * URL with its query, fragment and user info cut off.
 */
#include "morvaine/platform/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

#include "http_engine.hpp"

namespace asio = boost::asio;

namespace morvaine::platform {
namespace detail {
namespace {

// Folds only ASCII letters, so bytes outside A-Z must match exactly; used for header names,
// schemes, hosts and no_proxy entries.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The HTTP token set: digits, letters and the listed punctuation. OR-ing 0x20 folds upper case to
// lower, and no other byte lands in a-z that way.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Also used to validate the method, so a method must be a nonempty token as well.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Refuses control bytes other than tab, and DEL, so CR and LF can never reach the request line. An
// empty value passes, and bytes from 0x80 up pass too.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Held by HttpClient as a pointer to const, so every copy of a client shares one set of options
// that is never changed after create.
struct HttpClientState {
  HttpClientOptions options;
};

namespace {

//! Stops a transfer when the coroutine that started it unwinds before handing it on.
class AbortGuard {
 public:
  explicit AbortGuard(std::shared_ptr<HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
  AbortGuard(const AbortGuard&) = delete;
  AbortGuard& operator=(const AbortGuard&) = delete;
  ~AbortGuard() {
    if (transfer_) abort_transfer(std::move(transfer_));
  }
  // Empties the guard so its destructor does nothing. It is called once the transfer belongs to an
  // HttpResponse.
  std::shared_ptr<HttpTransfer> release() { return std::move(transfer_); }

 private:
  std::shared_ptr<HttpTransfer> transfer_;
};

// The cause goes into the cause list, so chain_text prints "error sending request for url (...):
// cause". The two flags are passed into the error as given.
HttpError send_error(const std::string& log_url, std::string cause, bool timed_out = false, bool refused = false) {
  return HttpError{"error sending request for url (" + log_url + ")", {std::move(cause)}, timed_out, refused};
}

//! Sets `url` on a libcurl URL handle: nothing, or why libcurl refuses it. With
//! `relative`, `url` is resolved against what the handle holds, as a redirect's location is.
std::optional<std::string> parse_with_curl(CURLU* handle, const std::string& url, bool relative) {
  // Only a relative location gets CURLU_URLENCODE and CURLU_ALLOW_SPACE, so a redirect location
  // may contain spaces and raw bytes while a caller's URL with a space is refused.
  const unsigned flags = relative ? CURLU_URLENCODE | CURLU_ALLOW_SPACE : 0;
  const CURLUcode code = curl().url_set(handle, CURLUPART_URL, url.c_str(), flags);
  if (code != CURLUE_OK) return std::string("invalid URL: ") + curl().url_strerror(code);
  return std::nullopt;
}

std::string url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  // A failed lookup or a null text yields an empty string, for example when the URL lacks that
  // part.
  if (curl().url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl().free(text);
  return out;
}

HttpResult<RequestTarget> parse_target(const std::string& url, const std::string& log_url) {
  CURLU* handle = curl().url();
  if (handle == nullptr) return build_error(log_url, "out of memory");
  RequestTarget target;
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
  // An empty port text gives 0 from strtoul.
  target.port = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  return target;
}

//! `location` resolved against `base` as a followed redirect reads it; nothing when the
//! result is no http or https URL that libcurl accepts.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  CURLU* handle = curl().url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // The base is set first so the location resolves against it, and any failure leaves the result
  // empty. The scheme is checked again because a location can name another scheme, such as "ftp:".
  if (!parse_with_curl(handle, base, false) && !parse_with_curl(handle, std::string(location), true)) {
    const std::string scheme = url_part(handle, CURLUPART_SCHEME);
    if (iequals(scheme, "http") || iequals(scheme, "https")) out = url_part(handle, CURLUPART_URL);
  }
  curl().url_cleanup(handle);
  return out;
}

//! Checks what libcurl would otherwise take as it is: nothing when the hop can be sent.
std::optional<HttpError> refuse_malformed(const HopPlan& plan, const std::string& log_url) {
  // Headers are checked before the method, so a bad header is the error reported when both are
  // bad.
  for (const auto& header : plan.headers) {
    if (!valid_header_name(header.name)) return build_error(log_url, "invalid header name");
    // The value is left out of the text: it may be a credential.
    if (!valid_header_value(header.value)) return build_error(log_url, "invalid value for header " + header.name);
  }
  if (plan.method.empty() || !valid_header_name(plan.method)) return build_error(log_url, "invalid method");
  return std::nullopt;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// No limit gives an empty deadline, and passed never reports an empty deadline as reached.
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
  // Without a deadline this only waits for the wake-up. With one, the wait runs as its own
  // coroutine against a timer, and wait_for_one cancels whichever has not finished.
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
  // After the race, a cancellation aimed at this coroutine ends it with operation_aborted, so the
  // caller's loop does not go round again.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<void> wait_for_change(std::shared_ptr<HttpTransfer> transfer, std::function<bool()> ready,
                                      Deadline deadline) {
  // The reference is taken before the pointer moves into keep_alive, which keeps the transfer
  // alive for as long as the wait lasts.
  HttpTransfer& t = *transfer;
  std::shared_ptr<const void> keep_alive = std::move(transfer);
  auto wait = wait_for_change(t.mutex, t.waiters, std::move(keep_alive), std::move(ready), deadline);
  co_await std::move(wait);
}

//! "90s", "250ms".
std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // Whole seconds print as seconds: 90000 gives "90s", 250 gives "250ms" and 1500 gives "1500ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// ---------------------------------------------------------------------------------
// What a checked hop needs: the target's addresses and whether a proxy carries it.

std::optional<PeerAddress> address_literal(const std::string& host, std::uint16_t port) {
  // IPv4 is tried first, then IPv6. A literal needs no lookup, and the port is stored with the
  // bytes.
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

// Shared by the resolver thread and the waiting coroutine. It is written once under the mutex,
// with done set last in the same locked step, and then the waiters are woken.
struct Resolution {
  std::mutex mutex;
  WaitQueue waiters;
  bool done = false;
  std::vector<PeerAddress> addresses;
  std::string error;
};

// Blocks in getaddrinfo on its own thread. Only IPv4 and IPv6 entries are kept, and a success with
// none of them still fails as "no address".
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
  // done is set whether the lookup worked or not, so a waiter always finds out and never waits
  // past the result.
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
asio::awaitable<HttpResult<std::vector<PeerAddress>>> resolve_target(const RequestTarget& target, const std::string& log_url,
                                                                     Deadline deadline) {
  // An address literal returns at once without starting a thread.
  if (auto literal = address_literal(target.host, target.port)) co_return std::vector<PeerAddress>{*literal};
  auto resolution = std::make_shared<Resolution>();
  try {
    // The thread holds its own copy of the host and a share of the resolution, so it can finish
    // after this coroutine has returned on a time-out.
    std::thread([resolution, host = target.host, port = target.port] { run_resolver(resolution, host, port); })
        .detach();
  } catch (const std::system_error& e) {
    co_return send_error(log_url, std::string("could not start resolving the host: ") + e.what());
  }
  // Each pass checks for a result under the lock, then checks the deadline, then waits. A timer
  // wake-up without a result comes back here, and the deadline check then fails it as a time-out.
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

// An unset variable gives nothing, while one that is set but empty gives an empty string.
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
  // Only "*" alone exempts every host; "*,a" is read as ordinary entries.
  if (no_proxy == "*") return true;
  // The port is irrelevant here, so 0 is passed. A trailing dot is dropped only from names, so
  // "host." matches an entry "host".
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
      // Brackets are removed so "[::1]" compares as "::1".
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
    // A suffix matches only at a label boundary: "example.com" matches "a.example.com" but not
    // "badexample.com".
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
std::string proxy_from_environment(const RequestTarget& target) {
  // The scheme is already lower case from parse_target, so this is "http_proxy" or "https_proxy".
  const std::string lower = target.scheme + "_proxy";
  auto proxy = env_value(lower.c_str());
  if (!proxy && target.scheme != "http") {
    std::string upper = lower;
    for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    proxy = env_value(upper.c_str());
  }
  if (!proxy) proxy = env_value("all_proxy");
  if (!proxy) proxy = env_value("ALL_PROXY");
  // A variable that is set but empty stops the fallback chain and means no proxy, because only an
  // unset variable moves on to the next name.
  if (!proxy || proxy->empty()) return {};
  auto no_proxy = env_value("no_proxy");
  if (!no_proxy) no_proxy = env_value("NO_PROXY");
  if (no_proxy && exempt_from_proxy(*no_proxy, target.host)) return {};
  return *proxy;
}

// ---------------------------------------------------------------------------------
// Following redirects.

bool same_origin(const RequestTarget& a, const RequestTarget& b) {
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

// Removes Authorization and Cookie by name, and any header the caller marked origin_only.
void drop_credentials(std::vector<HttpHeader>& headers) {
  std::erase_if(headers, [](const HttpHeader& h) {
    return h.origin_only || iequals(h.name, "authorization") || iequals(h.name, "cookie");
  });
}

//! The next hop after a redirect of `status`, as libcurl would send it: 303 turns
//! anything but HEAD into a GET, 301 and 302 turn a POST into one (without its body
//! and the headers that described it); other redirects keep method and body.
void redirect_plan(HopPlan& plan, std::uint16_t status, std::string next_url) {
  // For example, a POST answered with 302 becomes a GET without a body. A PUT answered with 302
  // stays a PUT with its body. A HEAD answered with 303 stays a HEAD.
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

// The message comes first, then each cause in order, each after ": ".
std::string HttpError::chain_text() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

// Gives the error chain as one runtime_error text.
void throw_exception_from_error(const HttpError& error, const boost::source_location&) {
  throw std::runtime_error(error.chain_text());
}

std::string PeerAddress::to_string() const {
  // The buffer fits either family and starts zeroed, so a failed inet_ntop yields an empty string.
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

// Starts the engine if needed and parses the URL without sending anything.
asio::awaitable<HttpResult<RequestTarget>> request_target(std::string url) {
  const std::string log_url = url_for_log(url);
  auto started = detail::engine_started();
  if (auto failure = co_await std::move(started)) {
    co_return detail::build_error(log_url, "the HTTP engine could not start: " + *failure);
  }
  co_return detail::parse_target(url, log_url);
}

// ---------------------------------------------------------------------------------
// HttpResponse

HttpResponse::HttpResponse(std::shared_ptr<detail::HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
// The current transfer is cancelled before the other one is taken, so a running transfer is never
// just dropped.
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}
// Dropping a response before its body ends aborts the transfer; a moved-from response holds no
// transfer, and cancel returns at once for it.
HttpResponse::~HttpResponse() { cancel(); }

void HttpResponse::cancel() {
  if (!transfer_) return;
  bool running;
  {
    std::lock_guard lock(transfer_->mutex);
    // Only a transfer still running is aborted; one that is done is left alone.
    running = !transfer_->done;
  }
  if (running) detail::abort_transfer(transfer_);
}

bool HttpResponse::body_cut() const {
  std::lock_guard lock(transfer_->mutex);
  return transfer_->body_cut;
}

std::uint16_t HttpResponse::status() const { return transfer_->status; }
const std::vector<HttpHeader>& HttpResponse::headers() const { return transfer_->headers; }
const std::string& HttpResponse::url() const { return transfer_->effective_url; }

// Returns the first header whose name matches, ignoring case. The view points into the transfer's
// own header list.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : transfer_->headers) {
    if (detail::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Each call hands over everything buffered so far as one chunk. Buffered data always comes before
// end or error, so an error that follows data shows up on the next call. The idle limit counts
// from this call; without one, the call waits until data or the end arrives.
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
        // Cleared after the move so the buffer is left empty whatever state the move left behind.
        t.buffered.clear();
        // If the engine paused the transfer, it is resumed only after the lock is released, once
        // the buffer has been emptied.
        resume = std::exchange(t.paused, false);
      } else if (t.done) {
        if (t.error) co_return *t.error;
        co_return BodyChunk{BodyChunk::Kind::end, {}};
      }
    }
    if (chunk.kind == BodyChunk::Kind::data) {
      if (resume) detail::resume_transfer(transfer_);
      co_return chunk;
    }
    if (detail::passed(deadline)) co_return BodyChunk{BodyChunk::Kind::idle, {}};
    auto changed = detail::wait_for_change(transfer_, [&t] { return !t.buffered.empty() || t.done; }, deadline);
    co_await std::move(changed);
  }
}

// Appends chunks until end and stops at the first error. An idle chunk carries no data and just
// goes round the loop again.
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

// Never fails as written: it only stores the options in a new shared state.
HttpResult<HttpClient> HttpClient::create(HttpClientOptions options) {
  auto state = std::make_shared<detail::HttpClientState>();
  state->options = std::move(options);
  return HttpClient(std::move(state));
}

const HttpClientOptions& HttpClient::options() const { return state_->options; }

// Both deadlines are fixed once before the loop, so the head time-out bounds the whole redirect
// chain up to the final head rather than each hop, and the total bounds everything.
asio::awaitable<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) const {
  const auto& options = state_->options;
  const auto head_deadline = detail::deadline_after(request.head_timeout);
  // A per-request total replaces the client's total.
  const auto total = request.total_timeout ? request.total_timeout : options.total_timeout;
  // Zero is "no limit".
  const auto total_deadline = total && total->count() > 0 ? detail::deadline_after(total) : detail::Deadline{};
  auto started = detail::engine_started();
  if (auto failure = co_await std::move(started)) {
    co_return detail::build_error(url_for_log(request.url), "the HTTP engine could not start: " + *failure);
  }
  const bool follow = request.follow_redirects.value_or(options.follow_redirects);
  // Checks run when either the client or the request has one.
  const bool checked = options.hop_check || request.hop_check;
  // The earlier of the two limits bounds the work before a hop's connection opens.
  detail::Deadline first_deadline = head_deadline;
  if (total_deadline && (!first_deadline || *total_deadline < *first_deadline)) first_deadline = total_deadline;

  // plan carries the request as redirects rewrite it, and origin is the first hop's target.
  detail::HopPlan plan{std::move(request.method), std::move(request.url), std::move(request.headers),
                       std::move(request.body), request.default_accept};
  std::optional<RequestTarget> origin;
  for (int index = 0;; ++index) {
    const std::string log_url = url_for_log(plan.url);
    auto target = detail::parse_target(plan.url, log_url);
    if (!target) co_return target.error();
    if (auto refusal = detail::refuse_malformed(plan, log_url)) co_return *refusal;
    if (!origin) origin = *target;

    // A copy, so credentials dropped for a foreign hop are still in plan if a later redirect
    // returns to the origin.
    detail::HopPlan hop_plan = plan;
    // Credentials the caller set go to the origin it named, not wherever a redirect
    // points.
    if (!detail::same_origin(*origin, *target)) detail::drop_credentials(hop_plan.headers);

    std::optional<detail::HopRoute> route;
    // The client check runs first, then the request check. Either can refuse the hop, which marks
    // the error as refused, and either may edit the headers, which are then the ones sent.
    if (checked) {
      HttpHop hop;
      hop.index = index;
      hop.method = hop_plan.method;
      hop.url = hop_plan.url;
      hop.host = target->host;
      hop.port = target->port;
      const std::string proxy = detail::proxy_from_environment(*target);
      hop.through_proxy = !proxy.empty();
      // Resolution is bounded by the earlier deadline, and it runs even when a proxy carries the
      // hop.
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
      // The lambda copies both checks and the hop without its headers, so it can outlive this
      // coroutine. Each recheck shows the checks a single address.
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

    // The time left of the total is passed on, at least 1 ms, so a deadline already passed never
    // becomes a zero or negative limit.
    std::optional<std::chrono::milliseconds> timeout;
    if (total_deadline) {
      timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*total_deadline -
                                                                               std::chrono::steady_clock::now()),
                         std::chrono::milliseconds(1));
    }
    auto made = detail::make_transfer(std::move(hop_plan), log_url, timeout, options.connect_timeout,
                                      request.error_body_limit, route ? &*route : nullptr);
    if (!made) co_return made.error();
    auto transfer = std::move(*made);
    // The guard is set before the start, so any exit before release aborts the transfer, including
    // returns, a head time-out and the coroutine's destruction.
    detail::AbortGuard guard(transfer);
    detail::start_transfer(transfer);
    for (;;) {
      {
        std::lock_guard lock(transfer->mutex);
        if (transfer->head_ready) break;
        // A transfer that ends before its head returns its own error, or "request failed" if it
        // has none.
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
    // Returned as the answer when redirects are off, the status is not a redirect, or no Location
    // header is present.
    if (!follow || !detail::is_redirect(status) || !location) co_return response;
    // index counts the redirects already followed: with max_redirects 3, a redirect on hop 3 fails
    // and the fourth is never sent.
    if (index >= options.max_redirects) {
      co_return detail::send_error(log_url,
                                   "too many redirects (more than " + std::to_string(options.max_redirects) + ")");
    }
    // Resolved against the URL of the hop just sent.
    auto next = detail::resolve_location(plan.url, *location);
    if (!next) co_return detail::send_error(log_url, "redirect to an invalid or non-http(s) location");
    // Dropping the redirect's answer closes its connection; its body is not wanted.
    detail::redirect_plan(plan, status, std::move(*next));
  }
}

// Sends the request and reads the whole body. Status, headers and URL are copied out before the
// response goes out of scope.
asio::awaitable<HttpResult<HttpFullResponse>> HttpClient::fetch(HttpRequest request) const {
  auto response = co_await send(std::move(request));
  if (!response) co_return response.error();
  auto body = co_await response->read_all();
  if (!body) co_return body.error();
  co_return HttpFullResponse{response->status(), response->headers(), response->url(), std::move(*body)};
}

}  // namespace morvaine::platform
