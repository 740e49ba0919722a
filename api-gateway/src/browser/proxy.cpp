// GET /v1/browser/proxy: a web page fetched for the IDE's preview pane, with the capture
// script injected into HTML.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "browser/capture_script.hpp"
#include "http/extract.hpp"
#include "morvaine/platform/http_client.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/url.hpp"
#include "browser/proxy.hpp"
#include "routes/routes.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHostNotAllowed = "host not allowed";
constexpr QueryField kProxyQueryFields[] = {{"url", true}};

//! The pane loads the page from the daemon's own origin: this keeps it in an opaque one,
//! so its requests to the daemon carry "Origin: null" and are refused like any other
//! web page's, while scripts, forms, pop-ups and dialogs still work and the capture
//! script still reaches the pane through `postMessage`.
constexpr std::string_view kSandboxPolicy = "sandbox allow-scripts allow-forms allow-popups allow-modals";

//! "foo" in `text` without regard to ASCII case; npos when absent.
std::size_t find_ascii_nocase(std::string_view text, std::string_view needle) {
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

//! A redirect status whose Location the proxy follows.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpResponse fetch_failed(std::string detail) { return HttpResponse::text(502, "fetch failed: " + detail); }

//! A proxied answer: its content type, and the sandbox that keeps it from speaking for
//! the IDE.
HttpResponse proxied(unsigned status, std::string content_type, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.add("content-type", std::move(content_type));
  response.headers.add("content-security-policy", std::string(kSandboxPolicy));
  response.body = std::move(body);
  return response;
}

}  // namespace

bool is_denied_proxy_host(std::string_view host) {
  const std::string lower = platform::to_lower_ascii(host);
  return lower == "metadata.google.internal" || lower.starts_with("169.254.") ||
         lower == "0.0.0.0";
}

std::optional<std::string> refuse_proxy_peer(const platform::PeerAddress& peer) {
  const auto& b = peer.bytes;
  auto ipv4_denied = [](std::uint8_t a0, std::uint8_t a1, std::uint8_t a2, std::uint8_t a3) {
    return (a0 == 169 && a1 == 254) || (a0 == 0 && a1 == 0 && a2 == 0 && a3 == 0);
  };
  if (peer.family == platform::PeerAddress::Family::ipv4) {
    if (ipv4_denied(b[0], b[1], b[2], b[3])) return std::string(kHostNotAllowed);
    return std::nullopt;
  }
  const bool first_ten_zero = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  // An IPv4 address mapped into IPv6 reaches the same host.
  if (first_ten_zero && b[10] == 0xff && b[11] == 0xff && ipv4_denied(b[12], b[13], b[14], b[15])) {
    return std::string(kHostNotAllowed);
  }
  // The unspecified address "::", and the metadata service's IPv6 address fd00:ec2::254.
  if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; })) return std::string(kHostNotAllowed);
  static constexpr std::array<std::uint8_t, 16> kMetadataV6 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0,
                                                               0,    0,    0,    0,    0, 0, 0x02, 0x54};
  if (b == kMetadataV6) return std::string(kHostNotAllowed);
  return std::nullopt;
}

std::string inject_capture(std::string_view page, std::string_view base_href) {
  std::string injection = "<base href=\"";
  injection.append(base_href);
  injection.append("\">");
  injection.append(DEVTOOLS_CAPTURE_SCRIPT);
  std::string out;
  out.reserve(page.size() + injection.size());
  const auto head = find_ascii_nocase(page, "<head>");
  if (head == std::string_view::npos) {
    out.append(injection).append(page);
  } else {
    out.append(page.substr(0, head + 6)).append(injection).append(page.substr(head + 6));
  }
  return out;
}

std::string upstream_content_type(std::optional<std::string_view> header) {
  if (!header) return "text/html";
  for (unsigned char c : *header) {
    if (!((c >= 0x21 && c <= 0x7E) || c == ' ' || c == '\t')) return "text/html";
  }
  return std::string(*header);
}

Handler browser_proxy(ProxyOptions options) {
  return [options](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto query = read_query(ctx, kProxyQueryFields);
    if (!query) co_return std::move(query.refusal());
    const std::string_view raw = platform::trim(*(*query)[0]);
    if (!raw.starts_with("http://") && !raw.starts_with("https://")) {
      co_return HttpResponse::text(400, "only http(s) URLs are allowed");
    }
    const auto requested = platform::parse_http_url(raw);
    if (!requested) co_return HttpResponse::text(400, "invalid URL");
    if (is_denied_proxy_host(requested->host)) co_return HttpResponse::text(403, std::string(kHostNotAllowed));

    platform::HttpClientOptions client_options;
    client_options.total_timeout = options.total_timeout;
    client_options.follow_redirects = false;
    auto client = platform::HttpClient::create(client_options);
    if (!client) co_return HttpResponse::text(502, client.error().chain_text());

    // Redirects are followed here rather than by the client, so that every hop's host is
    // checked by name as well as by the address the connection goes to (a proxy from the
    // environment would otherwise hide the latter).
    const auto deadline = std::chrono::steady_clock::now() + options.total_timeout;
    platform::HttpUrl url = *requested;
    std::optional<platform::HttpResponse> response;
    // Set on the client's engine thread when a connection was refused.
    auto peer_refused = std::make_shared<std::atomic<bool>>(false);
    for (int hop = 0;; ++hop) {
      platform::HttpRequest request(url.href());
      request.peer_check = [peer_refused](const platform::PeerAddress& peer) {
        auto refusal = refuse_proxy_peer(peer);
        if (refusal) peer_refused->store(true);
        return refusal;
      };
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      request.total_timeout = std::max(left, std::chrono::milliseconds(1));
      auto sent = co_await client->send(std::move(request));
      if (!sent) {
        if (peer_refused->load()) co_return HttpResponse::text(403, std::string(kHostNotAllowed));
        co_return fetch_failed(sent.error().chain_text());
      }
      const auto location = sent->header("location");
      if (!is_redirect(sent->status()) || !location) {
        response.emplace(std::move(*sent));
        break;
      }
      if (hop == options.max_redirects) co_return fetch_failed("too many redirects (more than " +
                                                               std::to_string(options.max_redirects) + ")");
      auto next = platform::resolve_http_url(url, *location);
      if (!next) co_return fetch_failed("redirect to an invalid or non-http(s) location");
      if (is_denied_proxy_host(next->host)) co_return HttpResponse::text(403, std::string(kHostNotAllowed));
      url = std::move(*next);
    }

    const unsigned status = response->status();
    const std::string content_type = upstream_content_type(response->header("content-type"));

    // The body, bounded; a transfer that fails midway leaves it empty.
    std::string body;
    bool too_large = false;
    for (;;) {
      auto chunk = co_await response->read_chunk();
      if (!chunk) {
        body.clear();
        break;
      }
      if (chunk->kind == platform::BodyChunk::Kind::end) break;
      if (body.size() + chunk->data.size() > options.body_limit) {
        too_large = true;
        break;
      }
      body.append(chunk->data);
    }
    if (too_large) {
      response->cancel();
      co_return fetch_failed("the response body is larger than " + std::to_string(options.body_limit) + " bytes");
    }

    if (content_type.find("text/html") == std::string::npos) {
      co_return proxied(status, content_type, std::move(body));
    }
    body = platform::to_utf8_lossy(body);
    co_return proxied(200, "text/html; charset=utf-8", inject_capture(body, requested->href()));
  };
}

}  // namespace morvaine::api_gateway
