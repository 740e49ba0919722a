/*
 * Implements a blocking HTTP/1.1 test client over one TCP socket. RawConnection connects to a
 * numeric address, and send writes every byte. read_response calls fill to pull data into buffer_
 * until a header block is complete, parses it into a RawResponse, then takes the body by
 * Content-Length or by reading to end of stream. Bytes past the parsed response stay in buffer_,
 * so later calls can read pipelined responses or WebSocket frames. format_request builds the
 * request bytes, and http_request uses both for one exchange on a fresh connection.
 */
#include "support/raw_http.hpp"

#include "morvaine/platform/text.hpp"

namespace morvaine::testing {

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Returns the first match in arrival order; repeated headers are only reachable through all.
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RawResponse::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

bool RawResponse::iequals(std::string_view a, std::string_view b) { return platform::iequals_ascii(a, b); }

RawConnection::RawConnection(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  // inet_pton accepts only numeric literals, so host names fall through to the throw. IPv4 is
  // tried first, and both casts view the same zeroed storage.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("not an address literal: " + host);
  }
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect: " + std::string(std::strerror(err)));
  }
  // Disables Nagle so small test writes leave at once; a failure here is ignored.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE in
    // the test process.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send or any error other than EINTR ends the loop; partial sends resume after the
    // bytes already written.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<RawResponse> RawConnection::read_response(bool head, bool stop_at_interim) {
  for (;;) {
    std::size_t end;
    // On time-out or end of stream, any partial head stays in buffer_.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string_view head_text(buffer_.data(), end);
    const auto line_end = head_text.find("\r\n");
    std::string_view status_line = head_text.substr(0, line_end);
    // Expects "HTTP/1.x NNN reason": the code sits at offsets 9 to 11 and the reason starts at 13.
    // For "HTTP/1.1 204", length 12, the status is 204 and there is no reason. stoi throws on
    // non-digits.
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return std::nullopt;
    r.status = static_cast<unsigned>(std::stoi(std::string(status_line.substr(9, 3))));
    if (status_line.size() > 13) r.reason = std::string(status_line.substr(13));
    // A head with a status line only has no headers.
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head_text.substr(line_end + 2);
    while (!rest.empty()) {
      const auto eol = rest.find("\r\n");
      const auto line = rest.substr(0, eol);
      // Lines without a colon are dropped. Only leading spaces are stripped from a value, and the
      // name is kept exactly as sent.
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      if (eol == std::string_view::npos) break;
      rest.remove_prefix(eol + 2);
    }
    // Consumes the head plus the four bytes of the blank line.
    buffer_.erase(0, end + 4);
    // 1xx responses other than 101 are skipped, and the loop parses the next head. 101 is treated
    // as final because the bytes after it belong to the upgraded protocol.
    if (r.status >= 100 && r.status < 200 && r.status != 101) {
      if (stop_at_interim) return r;
      continue;
    }
    // HEAD, 101, 204 and 304 responses take no body, whatever their headers say.
    if (!head && r.status != 101 && r.status != 204 && r.status != 304) {
      const auto length = r.header("content-length");
      if (length) {
        // stoull throws if the header is not a number.
        const auto n = static_cast<std::size_t>(std::stoull(*length));
        while (buffer_.size() < n) {
          if (!fill()) return std::nullopt;
        }
        // Bytes beyond n stay buffered for the next response.
        r.body = buffer_.substr(0, n);
        buffer_.erase(0, n);
      } else {
        // With no length, reads until fill fails (end of stream or a time-out) and takes
        // everything buffered.
        while (fill()) {
        }
        r.body = std::move(buffer_);
        buffer_.clear();
      }
    }
    return r;
  }
}

// Drains incoming data into buffer_. Returns true only if recv saw an orderly close; a quiet but
// open connection times out and gives false.
bool RawConnection::closed_by_peer() {
  while (fill()) {
  }
  return eof_;
}

bool RawConnection::fill() {
  pollfd p{fd_, POLLIN, 0};
  // The time-out applies to each wait, not to the whole read, so a slow trickle can take longer in
  // total.
  const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Only an orderly close sets eof_; errors and time-outs leave it false.
  if (n == 0) eof_ = true;
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string format_request(std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                           std::string_view host) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : headers) {
    if (RawResponse::iequals(k, "host")) has_host = true;
    // Either header counts, so a caller that sends chunked coding gets no added Content-Length.
    if (RawResponse::iequals(k, "content-length") || RawResponse::iequals(k, "transfer-encoding")) has_length = true;
  }
  if (!has_host) out.append("Host: ").append(host).append("\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  // An empty body gets no Content-Length header.
  if (!body.empty() && !has_length) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

std::optional<RawResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view body, const std::string& address) {
  RawConnection c(address, port);
  // IPv6 literals contain ':' and are bracketed, so "::1" on port 8080 gives Host "[::1]:8080".
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  if (!c.send(format_request(method, target, headers, body, host + ":" + std::to_string(port)))) return std::nullopt;
  return c.read_response(method == "HEAD");
}

}  // namespace morvaine::testing
