#pragma once
//! HTTP client: libcurl's multi interface driven by one engine thread that owns the
//! multi handle, with requests awaited from any coroutine.
//!
//! What every request gets: TLS checked against the system's roots, proxies from the
//! environment (`http_proxy`, `https_proxy`, `all_proxy`, `no_proxy`, as libcurl reads
//! them), redirects (301, 302, 303, 307 and 308 with a location; on by default, at
//! most 10, http and https only), a connect and a
//! total time-out per client with a per-request total that replaces the client's.
//! A request may also bound the wait for its response head and cap the error body it
//! receives. Only the http and https schemes are accepted, for requests and redirects.
//!
//! Redirects are followed here, one request per hop, so that a hop check (`HopCheck`)
//! sees every hop before anything is sent to it: the request and each redirect, with
//! the target's host resolved on this machine even when a proxy carries the request.
//! A hop to another origin than the request's carries none of its credentials
//! ("authorization", "cookie" and the headers marked `origin_only`).
//!
//! A response is handed over once its status and headers have arrived; its body is
//! read whole or chunk by chunk as it arrives. Dropping the response (or cancelling the
//! coroutine that waits on it) stops the transfer at once: the connection is closed
//! right away, not at the next progress tick. A reader that falls behind pauses the
//! transfer instead of letting its buffer grow without bound.
//!
//! Failures are values (`HttpError`): a one-line text, the chain of causes that led to
//! it and whether a time-out ended it. Cancellation of the awaiting coroutine is not a
//! failure: it propagates as Asio's `operation_aborted`, as for any other operation.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

namespace morvaine::platform {

//! A failed HTTP exchange.
struct HttpError {
  HttpError() = default;
  HttpError(std::string message, std::vector<std::string> causes, bool timed_out, bool refused = false)
      : message(std::move(message)), causes(std::move(causes)), timed_out(timed_out), refused(refused) {}

  //! One line, such as "error sending request for url (https://host/path)".
  std::string message;
  //! What led to it, the direct cause first; each one line.
  std::vector<std::string> causes;
  //! A time-out (connect or total) ended the exchange.
  bool timed_out = false;
  //! A hop check refused a hop (its text is the last cause); nothing was sent there.
  bool refused = false;

  //! The message followed by ": cause" for each cause.
  std::string chain_text() const;
};

//! Lets `HttpResult::value()` throw; prefer checking the result.
[[noreturn]] void throw_exception_from_error(const HttpError& error, const boost::source_location& location);

template <typename T>
using HttpResult = boost::system::result<T, HttpError>;

struct HttpHeader {
  std::string name;
  std::string value;
  //! In a request: a credential of the origin the request names, left out of every hop
  //! a redirect takes to another scheme, host or port, as "authorization" and "cookie"
  //! always are. Not set on received headers.
  bool origin_only = false;
};

//! An address the client is about to open a connection to.
struct PeerAddress {
  enum class Family : std::uint8_t { ipv4, ipv6 };
  Family family = Family::ipv4;
  //! Network byte order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  //! "127.0.0.1", "::1".
  std::string to_string() const;
};

//! A decision on an address: nothing allows it, a text refuses it.
using PeerCheck = std::function<std::optional<std::string>(const PeerAddress&)>;

//! One request of a redirect chain, as the client is about to send it.
struct HttpHop {
  //! 0 for the request as asked, n after the n-th redirect.
  int index = 0;
  std::string method;
  std::string url;
  //! The URL's host as the client reads it (an IPv4 address in any notation becomes
  //! dotted decimal); an IPv6 address without its brackets.
  std::string host;
  std::uint16_t port = 0;
  //! What `host` resolves to on this machine, in the resolver's order (an address
  //! literal: itself).
  std::vector<PeerAddress> addresses;
  //! A proxy from the environment carries this hop: the connection goes to the proxy,
  //! and the proxy, not this machine, connects to the target.
  bool through_proxy = false;
  //! The headers this hop sends; a check may change them.
  std::vector<HttpHeader> headers;
};

//! Decides whether a hop goes ahead: nothing lets it, a text refuses it (the request
//! then fails with `HttpError::refused` and that text as its last cause, and nothing is
//! sent to the hop's target). Asked for every hop before its connection is opened; and
//! asked again, with only that address and without regard to header changes, when a
//! hop that goes straight to its target connects to an address the resolution here did
//! not give (the connection's own resolution differed, or a pooled connection is
//! reused), so the address really used is always one a check saw. The second asking
//! runs on the client's engine thread: a check must be quick, must not block and must
//! be safe to call from any thread.
using HopCheck = std::function<std::optional<std::string>(HttpHop&)>;

//! Not an aggregate on purpose, so `co_await client.send({.url = u})` does not compile
//! (see the GCC 12 coroutine pitfalls in morvaine/platform/task.hpp).
struct HttpRequest {
  HttpRequest() = default;
  explicit HttpRequest(std::string url) : url(std::move(url)) {}
  HttpRequest(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}

  //! "GET", "POST", "HEAD", "PUT", "DELETE", ...
  std::string method = "GET";
  std::string url;
  //! Sent in order; names and values are checked (no line breaks or other control
  //! characters) before anything is sent. An "Expect" header is never added for us.
  std::vector<HttpHeader> headers;
  std::string body;
  //! Replaces the client's total time-out for this request; zero means none (for
  //! long-lived streams).
  std::optional<std::chrono::milliseconds> total_timeout;
  //! Longest wait from the start of the request until the final response's status
  //! and headers have arrived; when it passes first, the request fails as a time-out.
  //! None: only the total time-out bounds that wait.
  std::optional<std::chrono::milliseconds> head_timeout;
  //! For a final response whose status is not 2xx: at most this many bytes of its body
  //! are received. When more arrives, the transfer stops at once; the body ends with
  //! the bytes kept and `HttpResponse::body_cut()` says so. None: no limit.
  std::optional<std::size_t> error_body_limit;
  //! Replaces the client's redirect setting for this request.
  std::optional<bool> follow_redirects;
  //! Whether a request that names no "accept" header carries the default
  //! "Accept: */*"; off, it carries only the headers in `headers`, besides "Host" and,
  //! with a body, "Content-Length" (and libcurl's form content type when none is named).
  bool default_accept = true;
  //! Asked for every hop of this request, after the client's own check.
  HopCheck hop_check;
};

struct HttpClientOptions {
  //! From opening the connection until the whole body has been received.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool follow_redirects = true;
  long max_redirects = 10;
  //! Asked for every hop of every request of this client (see `HopCheck`).
  HopCheck hop_check;
};

namespace detail {
struct HttpTransfer;
struct HttpClientState;

//! Names the shared library the engine loads in place of the libcurl the build linked
//! against; for tests of a library that cannot be loaded. Only before the first request
//! of the process: once loaded (or failed), the outcome stays.
void set_http_library(std::string soname);
}  // namespace detail

//! One step of reading a body.
struct BodyChunk {
  enum class Kind : std::uint8_t {
    data,  //!< `data` holds the bytes received since the last read (never empty)
    end,   //!< the body is complete
    idle,  //!< nothing arrived within the idle limit; the transfer goes on
  };
  Kind kind = Kind::end;
  std::string data;
};

//! The final response of a request (after redirects), with its body still arriving.
//! Move-only. Not for concurrent use: one reader at a time.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  //! Stops the transfer at once if it is still running.
  ~HttpResponse();

  std::uint16_t status() const;
  //! The final response's headers in received order, names as received.
  const std::vector<HttpHeader>& headers() const;
  //! The first header of that name (compared without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
  //! The URL that answered, after redirects.
  const std::string& url() const;

  //! Waits for body bytes. With an idle limit, yields `idle` when nothing arrived for
  //! that long (nothing is lost: the transfer continues and a later read gets the
  //! bytes). A transfer failure (reset, total time-out) is an error once every byte
  //! received before it has been read. On cancellation the bytes stay for a later read.
  boost::asio::awaitable<HttpResult<BodyChunk>> read_chunk(
      std::optional<std::chrono::milliseconds> idle_limit = std::nullopt);
  //! The rest of the body.
  boost::asio::awaitable<HttpResult<std::string>> read_all();
  //! Stops the transfer now; later reads fail with "request cancelled".
  void cancel();
  //! The body was cut at the request's `error_body_limit`: it ended early, and more of
  //! it was on its way. Known once the end of the body has been read.
  bool body_cut() const;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::shared_ptr<detail::HttpTransfer> transfer);
  std::shared_ptr<detail::HttpTransfer> transfer_;
};

//! A response read whole.
struct HttpFullResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string url;
  std::string body;
};

//! A handle to an HTTP client; copies share the same settings. Thread-safe: any
//! number of requests may run at once from any executor; each awaiting coroutine is
//! resumed on its own executor.
class HttpClient {
 public:
  //! Does not start the HTTP engine: the first request of the process does, loading
  //! libcurl then, so a client can be made at start-up for free.
  static HttpResult<HttpClient> create(HttpClientOptions options = {});

  //! Sends a request and waits for the final response's status and headers. Invalid
  //! URLs and headers fail before anything is sent, and so does every request when
  //! libcurl cannot be loaded (the error then carries the loader's text).
  boost::asio::awaitable<HttpResult<HttpResponse>> send(HttpRequest request) const;
  //! Sends a request and reads the whole body.
  boost::asio::awaitable<HttpResult<HttpFullResponse>> fetch(HttpRequest request) const;

  const HttpClientOptions& options() const;

 private:
  explicit HttpClient(std::shared_ptr<const detail::HttpClientState> state);
  std::shared_ptr<const detail::HttpClientState> state_;
};

//! The URL without user info, query or fragment, fit for logs and error texts. Works
//! on text that is not a valid URL too.
std::string url_for_log(std::string_view url);

//! Where a request for a URL goes, read as the client reads the URL when it sends it
//! (libcurl's parser, which is not the URL Standard's: a backslash in the authority, for
//! one, ends user info for libcurl and the host for a browser).
struct RequestTarget {
  std::string scheme;  //!< "http" or "https"
  //! A name as written; an IP address in its canonical notation (IPv4 dotted decimal,
  //! "0x7f.1" included; IPv6 compressed, without its brackets).
  std::string host;
  std::uint16_t port = 0;  //!< the scheme's default when the URL names none
};

//! Where a request for `url` goes; the error a send of it would fail with when the
//! client refuses the URL (also any scheme but http and https). Starts the HTTP engine
//! when no request has yet, as a send does.
//! Cancellation: throws `operation_aborted` when cancelled while the engine starts.
boost::asio::awaitable<HttpResult<RequestTarget>> request_target(std::string url);

}  // namespace morvaine::platform
