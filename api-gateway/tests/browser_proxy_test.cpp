// The browser proxy against a scripted upstream: refusals, injection, pass-through, the
// deny rules on names, redirect hops and connection addresses.

#include "browser/proxy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "browser/capture_script.hpp"
#include "http/body_stream.hpp"
#include "morvaine/mcp/authorization.hpp"
#include "morvaine/platform/http_client.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "support/raw_http.hpp"

namespace morvaine::api_gateway {
namespace {

namespace asio = boost::asio;
using morvaine::testing::ReplyPart;
using morvaine::testing::run_sync;
using morvaine::testing::ScriptedHttpServer;
using morvaine::testing::ScriptedReply;

//! The route's answer as the server gets it: a proxied body is still held by its stream.
asio::awaitable<HttpResponse> call(Handler handler, std::string target) {
  // Sends the request through a Router that holds only the proxy route, so query parsing and
  // refusals go the same way as on the server.
  HttpRequest request;
  request.method = "GET";
  request.target = std::move(target);
  Router router;
  router.get("/v1/browser/proxy", std::move(handler));
  FixedBody body;
  co_return co_await router.handle(request, body);
}

//! The answer with its body read whole, as the server writes it.
asio::awaitable<HttpResponse> call_and_read(Handler handler, std::string target) {
  auto calling = call(std::move(handler), std::move(target));
  HttpResponse response = co_await std::move(calling);
  // A streamed answer is drained until an empty piece arrives, and the bytes read must equal the
  // length the response announced.
  if (response.stream) {
    for (;;) {
      auto piece = co_await response.stream->next();
      if (piece.empty()) break;
      response.body.append(piece);
    }
    EXPECT_EQ(response.body.size(), response.stream_length);
    // Dropping the stream releases what it holds, which the last test's held-bytes limit depends
    // on.
    response.stream.reset();
  }
  co_return response;
}

// Percent-encoding keeps the URL's own "?", "&" and spaces inside the one url value.
std::string proxy_target(std::string_view url) { return "/v1/browser/proxy?url=" + mcp::percent_encode(url); }

HttpResponse proxy(std::string_view url, ProxyOptions options = {}) {
  return run_sync(call_and_read(browser_proxy(options), proxy_target(url)));
}

// The expected head of an injected page: a base tag naming the URL as requested, then the capture
// script.
std::string injection(std::string_view href) {
  return "<base href=\"" + std::string(href) + "\">" + std::string(DEVTOOLS_CAPTURE_SCRIPT);
}

TEST(BrowserProxy, RefusesBadAndDeniedUrlsBeforeFetching) {
  struct Case {
    std::string_view name;
    std::string target;
    unsigned status;
    std::string_view body;
  };
  // No upstream exists in this test, so every case must be refused by the route itself (400 for a
  // malformed request or URL, 403 for a denied host) before any fetch; a fetch would have been a
  // 502.
  const std::vector<Case> cases = {
      {"no url", "/v1/browser/proxy", 400, "Failed to deserialize query string: missing field `url`"},
      {"url twice", "/v1/browser/proxy?url=a&url=b", 400, "Failed to deserialize query string: duplicate field `url`"},
      {"upper-case scheme", "/v1/browser/proxy?url=HTTP://example.com/", 400, "only http(s) URLs are allowed"},
      {"ftp", "/v1/browser/proxy?url=ftp://example.com/", 400, "only http(s) URLs are allowed"},
      {"empty", "/v1/browser/proxy?url=", 400, "only http(s) URLs are allowed"},
      {"unparseable", "/v1/browser/proxy?url=http://%5B::1/", 400, "invalid URL"},
      {"metadata address", "/v1/browser/proxy?url=http://169.254.169.254/latest", 403, "host not allowed"},
      {"link-local", "/v1/browser/proxy?url=http://169.254.0.1/", 403, "host not allowed"},
      {"unspecified", "/v1/browser/proxy?url=http://0.0.0.0:8080/", 403, "host not allowed"},
      {"bare zero", "/v1/browser/proxy?url=http://0/", 403, "host not allowed"},
      {"octal metadata", "/v1/browser/proxy?url=http://0251.0376.0251.0376/", 403, "host not allowed"},
      {"metadata name in any case", "/v1/browser/proxy?url=http://Metadata.Google.Internal/", 403, "host not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto response = run_sync(call_and_read(browser_proxy(), c.target));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Refusals are plain UTF-8 text.
    EXPECT_EQ(response.headers.find("content-type"), "text/plain; charset=utf-8");
  }
}

// The name rules catch link-local numbers and the metadata name in any case, but not a name that
// merely begins with similar digits, and they let loopback names through.
TEST(BrowserProxy, NameRulesMatchTheDeniedHostsOnly) {
  EXPECT_TRUE(is_denied_proxy_host("169.254.7.7"));
  EXPECT_TRUE(is_denied_proxy_host("METADATA.google.internal"));
  EXPECT_FALSE(is_denied_proxy_host("169.2540.example"));
  EXPECT_FALSE(is_denied_proxy_host("localhost"));
}

TEST(BrowserProxy, InjectsBaseAndCaptureScriptIntoHtml) {
  const std::string inj = injection("http://h/");
  // The injection goes right after a head tag, matched case-blind and with attributes, and
  // otherwise at the very start, even ahead of a doctype.
  EXPECT_EQ(inject_capture("<HTML><HEAD><title>t</title>", "http://h/"), "<HTML><HEAD>" + inj + "<title>t</title>");
  EXPECT_EQ(inject_capture("<!doctype html><head lang=en>x", "http://h/"), inj + "<!doctype html><head lang=en>x");
  EXPECT_EQ(inject_capture("plain", "http://h/"), inj + "plain");
  // An absent type is taken as HTML and an empty one passes as empty; a type with a control byte
  // or a non-ASCII byte is replaced by text/html, while a tab inside quotes is kept.
  EXPECT_EQ(upstream_content_type(std::nullopt), "text/html");
  EXPECT_EQ(upstream_content_type(""), "");
  EXPECT_EQ(upstream_content_type("image/png; q=\"a\tb\""), "image/png; q=\"a\tb\"");
  EXPECT_EQ(upstream_content_type("text/plain\x01"), "text/html");
  EXPECT_EQ(upstream_content_type("text/caf\xC3\xA9"), "text/html");
}

TEST(BrowserProxy, ServesUpstreamPagesInsideTheSandbox) {
  ScriptedHttpServer upstream;
  upstream.on_request([](const morvaine::testing::ReceivedRequest& r) {
    if (r.target == "/page") return ScriptedReply::text(200, "<html><head></head><body>hi</body></html>", "text/html");
    if (r.target == "/missing") return ScriptedReply::text(404, "<p>gone</p>", "text/html; charset=utf-8");
    if (r.target == "/img") return ScriptedReply::text(404, std::string("\x89PNG\0\x01", 6), "image/png");
    if (r.target == "/caps") return ScriptedReply::text(201, "<b>", "TEXT/HTML");
    if (r.target == "/xhtml") return ScriptedReply::text(200, "<x/>", "application/xhtml+xml");
    if (r.target == "/latin1") return ScriptedReply::text(200, "caf\xe9", "text/html; charset=iso-8859-1");
    if (r.target == "/redirect") return ScriptedReply::redirect(302, "/page");
    // Any other target gets a reply with no content-type header.
    ScriptedReply untyped;
    untyped.parts.push_back({"<p>untyped</p>"});
    return untyped;
  });
  const std::string origin = upstream.url();  // "http://127.0.0.1:{port}"
  struct Case {
    std::string_view name;
    std::string url;
    unsigned status;
    std::string type;
    std::string body;
  };
  // HTML, whether typed so in lower case or untyped, is served as UTF-8 with the injection and
  // status 200, even when upstream said 404; any other type, HTML in upper case and XHTML
  // included, passes through with its own status. Surrounding spaces and tabs in the URL are
  // trimmed, and a byte that is not UTF-8 becomes U+FFFD whatever charset was declared.
  const std::vector<Case> cases = {
      {"html", " " + origin + "/page\t", 200, "text/html; charset=utf-8",
       "<html><head>" + injection(origin + "/page") + "</head><body>hi</body></html>"},
      {"html error page", origin + "/missing", 200, "text/html; charset=utf-8",
       injection(origin + "/missing") + "<p>gone</p>"},
      {"image error", origin + "/img", 404, "image/png", std::string("\x89PNG\0\x01", 6)},
      {"upper-case type passes", origin + "/caps", 201, "TEXT/HTML", "<b>"},
      {"xhtml passes", origin + "/xhtml", 200, "application/xhtml+xml", "<x/>"},
      {"single-byte charset", origin + "/latin1", 200, "text/html; charset=utf-8",
       injection(origin + "/latin1") + "caf\xEF\xBF\xBD"},
      {"no content type", origin + "/untyped", 200, "text/html; charset=utf-8",
       injection(origin + "/untyped") + "<p>untyped</p>"},
      // The base names the address asked for, not the redirect's target.
      {"redirect followed", origin + "/redirect", 200, "text/html; charset=utf-8",
       "<html><head>" + injection(origin + "/redirect") + "</head><body>hi</body></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto response = proxy(c.url);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.find("content-type"), c.type);
    // Every answer, HTML or not, carries a sandbox policy that allows scripts, forms, popups and
    // modals.
    EXPECT_EQ(response.headers.find("content-security-policy"),
              "sandbox allow-scripts allow-forms allow-popups allow-modals");
    EXPECT_EQ(response.body, c.body);
  }
  // No header of the route's own beyond the client's defaults; no cookies kept.
  const auto seen = upstream.requests();
  ASSERT_FALSE(seen.empty());
  // The client's default accept header reaches upstream, and no cookie is sent.
  EXPECT_EQ(seen.front().header("accept"), "*/*");
  EXPECT_FALSE(seen.front().header("cookie"));
}

TEST(BrowserProxy, RefusesRedirectsAndConnectionsToDeniedAddresses) {
  ScriptedHttpServer upstream;
  upstream.on_request([](const morvaine::testing::ReceivedRequest& r) {
    if (r.target == "/to-metadata") return ScriptedReply::redirect(302, "http://169.254.169.254/latest/meta-data/");
    if (r.target == "/to-zero") return ScriptedReply::redirect(301, "//0:9/");
    if (r.target == "/to-mapped") return ScriptedReply::redirect(307, "http://[::ffff:169.254.169.254]/");
    if (r.target == "/to-ftp") return ScriptedReply::redirect(302, "ftp://example.com/");
    return ScriptedReply::redirect(302, "/loop");
  });
  // A redirect to a denied host is refused with 403, as a direct request would be, whether its
  // target is absolute, scheme-relative or an IPv4-mapped IPv6 literal.
  for (const char* path : {"/to-metadata", "/to-zero", "/to-mapped"}) {
    SCOPED_TRACE(path);
    const auto response = proxy(upstream.url(path));
    EXPECT_EQ(response.status, 403u);
    EXPECT_EQ(response.body, "host not allowed");
  }
  // Literals the name rules let through are caught on their addresses.
  for (const char* url : {"http://[::ffff:169.254.169.254]/", "http://[fd00:ec2::254]/", "http://[::]:9/"}) {
    SCOPED_TRACE(url);
    const auto response = proxy(url);
    EXPECT_EQ(response.status, 403u);
    EXPECT_EQ(response.body, "host not allowed");
  }

  // A redirect to a non-http scheme and an endless redirect loop both fail the fetch with 502 and
  // the client's error text; the loop stops after ten hops.
  const auto ftp = proxy(upstream.url("/to-ftp"));
  EXPECT_EQ(ftp.status, 502u);
  EXPECT_TRUE(ftp.body.starts_with("fetch failed: ")) << ftp.body;
  EXPECT_TRUE(ftp.body.ends_with(": redirect to an invalid or non-http(s) location")) << ftp.body;
  const auto loop = proxy(upstream.url("/loop"));
  EXPECT_EQ(loop.status, 502u);
  EXPECT_TRUE(loop.body.starts_with("fetch failed: ")) << loop.body;
  EXPECT_TRUE(loop.body.ends_with(": too many redirects (more than 10)")) << loop.body;
}

TEST(BrowserProxy, BoundsTheBodyAndReportsFetchFailures) {
  ScriptedHttpServer upstream;
  upstream.on_request([](const morvaine::testing::ReceivedRequest& r) {
    if (r.target == "/big") return ScriptedReply::text(200, std::string(5000, 'x'), "application/octet-stream");
    ScriptedReply cut = ScriptedReply::text(200, "partial", "image/png");
    cut.ending = ScriptedReply::Ending::reset;
    cut.framing = ScriptedReply::Framing::chunked;
    return cut;
  });
  // body_limit is lowered to 4096, so the 5000-byte reply goes past it.
  ProxyOptions small;
  small.body_limit = 4096;
  const auto big = proxy(upstream.url("/big"), small);
  EXPECT_EQ(big.status, 502u);
  EXPECT_EQ(big.body, "fetch failed: the response body is larger than 4096 bytes");

  // A body that breaks off after the head is a failed fetch, not an empty page.
  const auto cut = proxy(upstream.url("/cut"));
  EXPECT_EQ(cut.status, 502u);
  EXPECT_TRUE(cut.body.starts_with("fetch failed: error reading response body")) << cut.body;

  // The port comes from a server that no longer exists when the request is made, so the connection
  // fails and the answer is a 502.
  const std::uint16_t closed_port = [] {
    ScriptedHttpServer gone;
    return gone.port();
  }();
  const auto refused = proxy("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.body.rfind("fetch failed: ", 0), 0u) << refused.body;
}

// An upstream that stalls in the middle of its body is a failed fetch too.
TEST(BrowserProxy, AnUpstreamThatTimesOutMidBodyIs502) {
  ScriptedHttpServer upstream;
  ScriptedReply stalled = ScriptedReply::text(200, "", "text/html");
  // Only the head and the start of a body are sent before the connection hangs; the 500 ms total
  // timeout ends the fetch.
  stalled.parts = {{"<html><head>"}};
  stalled.ending = ScriptedReply::Ending::hang;
  upstream.enqueue(stalled);
  ProxyOptions quick;
  quick.total_timeout = std::chrono::milliseconds(500);
  const auto response = proxy(upstream.url("/slow"), quick);
  EXPECT_EQ(response.status, 502u);
  EXPECT_TRUE(response.body.starts_with("fetch failed: ")) << response.body;
}

// Any page can make the browser ask for the route: a few fetches run at once and the
// rest are refused at once; the bytes they hold, until their answers are written, have
// one limit together.
TEST(BrowserProxy, FetchesAtOnceAndTheBytesTheyHoldAreBounded) {
  ScriptedHttpServer upstream;
  upstream.on_request([](const morvaine::testing::ReceivedRequest& r) {
    if (r.target == "/release") return ScriptedReply::text(200, "released");
    if (r.target == "/held") {
      // Held back until the test has seen the third upstream request.
      ScriptedReply held = ScriptedReply::text(200, "", "text/plain");
      held.parts = {{std::string(100, 'h'), std::chrono::milliseconds(0), nullptr, 3}};
      return held;
    }
    // Other pages are 3000 bytes: one fits under the 4096-byte held limit, two together do not.
    return ScriptedReply::text(200, std::string(3000, 'p'), "application/octet-stream");
  });
  ProxyOptions options;
  // At most two fetches at once, and 4096 held bytes across all of them.
  options.max_fetches = 2;
  options.held_limit = 4096;
  const Handler handler = browser_proxy(options);

  asio::io_context io;
  std::vector<HttpResponse> held(2);
  // Both /held fetches run on the io_context's own thread and stay pending on the upstream.
  for (auto& slot : held) {
    asio::co_spawn(io, call_and_read(handler, proxy_target(upstream.url("/held"))),
                   [&slot](std::exception_ptr e, HttpResponse r) {
                     if (e) std::rethrow_exception(e);
                     slot = std::move(r);
                   });
  }
  std::thread running([&io] { io.run(); });
  // Once upstream has both requests, both fetch slots are taken.
  ASSERT_TRUE(upstream.wait_for_requests(2));
  // A third page is refused with 503 at once, and the request count of two shows it never reached
  // upstream.
  const auto third = run_sync(call_and_read(handler, proxy_target(upstream.url("/page"))));
  EXPECT_EQ(third.status, 503u);
  EXPECT_EQ(third.body, "browser proxy busy: 2 pages are being fetched; try again");
  EXPECT_EQ(upstream.requests().size(), 2u);
  // Let the two held fetches finish.
  morvaine::testing::RawConnection release("127.0.0.1", upstream.port());
  ASSERT_TRUE(release.send(morvaine::testing::format_request("GET", "/release")));
  ASSERT_TRUE(release.read_response());
  running.join();
  for (const auto& r : held) {
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, std::string(100, 'h'));
  }

  // An answer not yet written out keeps its bytes: the next page does not fit beside it.
  auto unwritten = run_sync(call(handler, proxy_target(upstream.url("/page"))));
  ASSERT_EQ(unwritten.status, 200u);
  ASSERT_TRUE(unwritten.stream);
  // Another 3000 bytes beside the unwritten 3000 would pass 4096, so this page is refused.
  const auto beside = run_sync(call_and_read(handler, proxy_target(upstream.url("/page"))));
  EXPECT_EQ(beside.status, 503u);
  EXPECT_EQ(beside.body, "browser proxy busy: the pages being fetched hold too much memory; try again");
  // Dropping the unread stream gives its bytes back, and the same page then fits.
  unwritten.stream.reset();
  const auto after = run_sync(call_and_read(handler, proxy_target(upstream.url("/page"))));
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.body, std::string(3000, 'p'));
}

}  // namespace
}  // namespace morvaine::api_gateway
