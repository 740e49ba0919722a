#pragma once
// A deliberately small HTTP/1.1 client over plain sockets, for tests that need to see
// and shape the exact bytes: keep-alive, pipelining, bodies around the size limit,
// "Expect: 100-continue", and WebSocket handshakes. Every read has a time-out, so a
// server that fails to answer makes the test fail instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvaine::testing {

struct RawResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  //! The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;

  static bool iequals(std::string_view a, std::string_view b);
};

class RawConnection {
 public:
  //! Connects to `host` (an IPv4 or IPv6 literal) on `port`; throws when that fails.
  RawConnection(const std::string& host, std::uint16_t port,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  //! Sends all of `bytes`; false when the peer has gone.
  bool send(std::string_view bytes);

  //! Reads one response (skipping "100 Continue" unless `stop_at_interim`). A response
  //! to HEAD has no body whatever its length says. Nothing when the connection closed or
  //! timed out before a whole response arrived.
  std::optional<RawResponse> read_response(bool head = false, bool stop_at_interim = false);

  //! Whether the server closes the connection (end of stream) within the time-out.
  bool closed_by_peer();

  //! Bytes received but not consumed by `read_response` (WebSocket frames).
  std::string& pending() { return buffer_; }
  //! Reads more into `pending()`; false at end of stream, on error or time-out.
  bool fill();

 private:
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  bool eof_ = false;
};

//! A whole request: the request line, "Host", the given headers, a Content-Length when
//! there is a body (unless a length or chunked coding was given), and the body.
std::string format_request(std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           std::string_view body = {}, std::string_view host = "127.0.0.1");

//! One request on a fresh connection.
std::optional<RawResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                                        std::string_view body = {}, const std::string& address = "127.0.0.1");

}  // namespace morvaine::testing
