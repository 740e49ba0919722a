// GET /v1/browser/proxy: a web page fetched for the IDE's preview pane, with the capture
// script injected into HTML.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "browser/capture_script.hpp"
#include "browser/proxy.hpp"
#include "http/body_stream.hpp"
#include "http/extract.hpp"
#include "morvaine/platform/address_policy.hpp"
#include "morvaine/platform/http_client.hpp"
#include "morvaine/platform/semaphore.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/url.hpp"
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

HttpResponse fetch_failed(std::string detail) { return HttpResponse::text(502, "fetch failed: " + detail); }

constexpr std::string_view kTooMuchHeld = "the pages being fetched hold too much memory";

HttpResponse busy(std::string_view why) {
  return HttpResponse::text(503, "browser proxy busy: " + std::string(why) + "; try again");
}

//! What all the proxy's fetches hold, against one limit.
class HeldBytes {
 public:
  explicit HeldBytes(std::size_t limit) : left_(limit) {}
  bool take(std::size_t n) {
    std::size_t left = left_.load();
    do {
      if (left < n) return false;
    } while (!left_.compare_exchange_weak(left, left - n));
    return true;
  }
  void give(std::size_t n) { left_.fetch_add(n); }

 private:
  std::atomic<std::size_t> left_;
};

//! One fetch's share of the held bytes, given back when it is dropped.
class Holding {
 public:
  explicit Holding(std::shared_ptr<HeldBytes> budget) : budget_(std::move(budget)) {}
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
  ~Holding() { budget_->give(held_); }

  //! Takes `n` more bytes; false when the budget has not that many left.
  bool grow(std::size_t n) {
    if (!budget_->take(n)) return false;
    held_ += n;
    return true;
  }
  //! Gives back what lies above `n`.
  void shrink_to(std::size_t n) {
    if (n >= held_) return;
    budget_->give(held_ - n);
    held_ = n;
  }

 private:
  std::shared_ptr<HeldBytes> budget_;
  std::size_t held_ = 0;
};

//! A proxied answer's body, with its share of the held bytes until the server has
//! written it out (or the client has gone).
class HeldBody final : public BodyStream {
 public:
  HeldBody(std::string body, std::unique_ptr<Holding> holding)
      : body_(std::move(body)), holding_(std::move(holding)) {}
  asio::awaitable<std::string_view> next() override {
    if (sent_) co_return std::string_view();
    sent_ = true;
    co_return std::string_view(body_);
  }

 private:
  std::string body_;
  std::unique_ptr<Holding> holding_;
  bool sent_ = false;
};

//! A proxied answer: its content type, and the sandbox that keeps it from speaking for
//! the IDE.
HttpResponse proxied(unsigned status, std::string content_type, std::string body, std::unique_ptr<Holding> holding) {
  const std::uint64_t length = body.size();
  auto held = std::make_shared<HeldBody>(std::move(body), std::move(holding));
  auto response = HttpResponse::streamed(status, length, std::move(held));
  response.headers.add("content-type", std::move(content_type));
  response.headers.add("content-security-policy", std::string(kSandboxPolicy));
  return response;
}

//! The deny rules on every hop's name, and the preview policy on every address it
//! resolves to.
platform::HopCheck proxy_hop_check() {
  return [addresses = platform::check_hop_addresses(platform::OutboundPolicy::page_preview)](
             platform::HttpHop& hop) -> std::optional<std::string> {
    if (is_denied_proxy_host(hop.host)) return hop.host + ": " + std::string(kHostNotAllowed);
    return addresses(hop);
  };
}

struct ProxyShared {
  explicit ProxyShared(const ProxyOptions& options)
      : fetches(options.max_fetches), held(std::make_shared<HeldBytes>(options.held_limit)) {}
  platform::AsyncSemaphore fetches;
  std::shared_ptr<HeldBytes> held;
  platform::HopCheck hop_check = proxy_hop_check();
};

}  // namespace

bool is_denied_proxy_host(std::string_view host) {
  const std::string lower = platform::to_lower_ascii(host);
  return lower == "metadata.google.internal" || lower.starts_with("169.254.") ||
         lower == "0.0.0.0";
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
  auto shared = std::make_shared<ProxyShared>(options);
  return [options, shared](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto query = read_query(ctx, kProxyQueryFields);
    if (!query) co_return std::move(query.refusal());
    const std::string_view raw = platform::trim(*query->get("url"));
    if (!raw.starts_with("http://") && !raw.starts_with("https://")) {
      co_return HttpResponse::text(400, "only http(s) URLs are allowed");
    }
    const auto requested = platform::parse_http_url(raw);
    if (!requested) co_return HttpResponse::text(400, "invalid URL");
    if (is_denied_proxy_host(requested->host)) co_return HttpResponse::text(403, std::string(kHostNotAllowed));

    auto permit = shared->fetches.try_acquire();
    if (!permit) co_return busy(std::to_string(options.max_fetches) + " pages are being fetched");
    auto holding = std::make_unique<Holding>(shared->held);

    platform::HttpClientOptions client_options;
    client_options.total_timeout = options.total_timeout;
    client_options.max_redirects = options.max_redirects;
    auto client = platform::HttpClient::create(client_options);
    if (!client) co_return HttpResponse::text(502, client.error().chain_text());

    // Every hop is checked by name and by the addresses it resolves to, whether or not
    // a proxy from the environment carries it.
    platform::HttpRequest request(requested->href());
    request.hop_check = shared->hop_check;
    auto sent = co_await client->send(std::move(request));
    if (!sent) {
      if (sent.error().refused) co_return HttpResponse::text(403, std::string(kHostNotAllowed));
      co_return fetch_failed(sent.error().chain_text());
    }
    auto& response = *sent;
    const unsigned status = response.status();
    const std::string content_type = upstream_content_type(response.header("content-type"));

    // The body, bounded; one that breaks off (a reset, the time-out) is a failed fetch,
    // not an empty page.
    // What is counted is the memory the body takes, its spare capacity included.
    std::string body;
    for (;;) {
      auto chunk = co_await response.read_chunk();
      if (!chunk) co_return fetch_failed(chunk.error().chain_text());
      if (chunk->kind == platform::BodyChunk::Kind::end) break;
      if (body.size() + chunk->data.size() > options.body_limit) {
        response.cancel();
        co_return fetch_failed("the response body is larger than " + std::to_string(options.body_limit) + " bytes");
      }
      const std::size_t counted = body.capacity();
      body.append(chunk->data);
      if (body.capacity() > counted && !holding->grow(body.capacity() - counted)) {
        response.cancel();
        co_return busy(kTooMuchHeld);
      }
    }
    permit->release();

    if (content_type.find("text/html") == std::string::npos) {
      co_return proxied(status, content_type, std::move(body), std::move(holding));
    }
    if (!platform::is_valid_utf8(body)) {
      std::string text = platform::to_utf8_lossy(body);
      if (!holding->grow(text.capacity())) co_return busy(kTooMuchHeld);
      body = std::move(text);
    }
    const std::string base = requested->href();
    const std::size_t page_size = body.size() + base.size() + 16 + DEVTOOLS_CAPTURE_SCRIPT.size();
    if (!holding->grow(page_size)) co_return busy(kTooMuchHeld);
    std::string page = inject_capture(body, base);
    body = std::string();
    holding->shrink_to(page.capacity());
    co_return proxied(200, "text/html; charset=utf-8", std::move(page), std::move(holding));
  };
}

}  // namespace morvaine::api_gateway
