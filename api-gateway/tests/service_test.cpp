/*
 * Checks the layer HttpService puts around a Router: the Host and Origin caller check, CORS
 * preflight and CORS headers, a handler's exception turned into a 500, and query values kept out
 * of its log line. Fixture builds a service whose routes count their calls. call() sends one
 * request with an empty FixedBody through handle() and runs it to its end with run_sync. The
 * refusal tests show the caller check runs before both CORS handling and the route, so a refused
 * caller gets no CORS header and reaches no handler.
 */
#include "http/service.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "morvaine/testing/log_capture.hpp"
#include "morvaine/testing/run_sync.hpp"

namespace morvaine::api_gateway {
namespace {

using morvaine::testing::run_sync;

// The vary value the service adds. It is expected as the last vary of every answer and the whole
// vary of a preflight.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

struct Fixture {
  // Counts calls to /health and the sessions route, so a count of zero shows a request never
  // reached those handlers.
  int calls = 0;

  HttpService service(CallerPolicy policy = {}) {
    Router router;
    router.get("/health", [this](RequestContext&) -> boost::asio::awaitable<HttpResponse> {
      ++calls;
      auto r = HttpResponse::json(200, "{}");
      // The handler sets its own vary and allow-origin, so the tests can show vary is kept while
      // allow-origin is replaced by the service's "*".
      r.headers.add("vary", "accept");
      r.headers.add("access-control-allow-origin", "https://handler.example");
      co_return r;
    });
    router.post("/v1/orchestrator/sessions", [this](RequestContext&) -> boost::asio::awaitable<HttpResponse> {
      ++calls;
      co_return HttpResponse::text(200, "created");
    });
    router.get("/boom", [](RequestContext&) -> boost::asio::awaitable<HttpResponse> {
      // The co_return below makes the lambda a coroutine, so the exception leaves through the
      // awaited task rather than from the call that creates it.
      throw std::runtime_error("writer failed");
      co_return HttpResponse::empty(200);
    });
    return HttpService(std::move(router), std::move(policy));
  }
};

HttpResponse call(const HttpService& service, std::string method, std::string target,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  for (auto& [k, v] : headers) request.headers.add(k, v);
  // Built without arguments, so the request carries no body bytes.
  FixedBody body;
  return run_sync(service.handle(request, body));
}

TEST(HttpService, PreflightIsAnsweredForEveryPathWithoutReachingTheRouter) {
  Fixture f;
  const auto service = f.service();
  for (const char* target : {"/v1/orchestrator/sessions", "/no/such/path"}) {
    SCOPED_TRACE(target);
    // These headers make the request a preflight. It gets 200 with "*" for origin, methods and
    // headers even on a path with no route, and f.calls staying 0 shows the router was never
    // entered.
    const auto r = call(service, "OPTIONS", target,
                        {{"access-control-request-method", "POST"}, {"access-control-request-headers", "x-any"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.find("access-control-allow-origin"), "*");
    EXPECT_EQ(r.headers.find("access-control-allow-methods"), "*");
    EXPECT_EQ(r.headers.find("access-control-allow-headers"), "*");
    EXPECT_EQ(r.headers.find("vary"), kVary);
    EXPECT_FALSE(r.headers.contains("access-control-expose-headers"));
    EXPECT_FALSE(r.headers.contains("access-control-allow-credentials"));
    EXPECT_FALSE(r.headers.contains("access-control-max-age"));
  }
  EXPECT_EQ(f.calls, 0);
}

TEST(HttpService, EveryOtherAnswerCarriesTheCorsHeaders) {
  Fixture f;
  const auto service = f.service();
  for (auto [method, target, status] : {std::tuple{"GET", "/health", 200u}, {"GET", "/nope", 404u},
                                        {"POST", "/health", 405u}, {"GET", "/boom", 500u}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    const auto r = call(service, method, target);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.headers.find_all("access-control-allow-origin"), std::vector<std::string_view>{"*"});
    EXPECT_EQ(r.headers.find("access-control-expose-headers"), "*");
    EXPECT_FALSE(r.headers.contains("access-control-allow-credentials"));
    const auto vary = r.headers.find_all("vary");
    ASSERT_FALSE(vary.empty());
    EXPECT_EQ(vary.back(), kVary);
  }
  // The handler's own vary is kept, ours appended after it.
  const auto r = call(service, "GET", "/health");
  EXPECT_EQ(r.headers.find_all("vary"), (std::vector<std::string_view>{"accept", kVary}));
}

TEST(HttpService, HandlerExceptionBecomesA500WithItsText) {
  Fixture f;
  const auto r = call(f.service(), "GET", "/boom");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "writer failed");
  EXPECT_EQ(r.headers.find("content-type"), "text/plain; charset=utf-8");
}

TEST(CallerCheck, HostAndOriginRules) {
  CallerPolicy loopback;
  // Entries are trimmed and empty ones dropped: five comma-separated pieces give three origins.
  loopback.allowed_origins =
      parse_allowed_origins(" https://ide.example , ,vscode-webview://abc,http://localhost:3000");
  ASSERT_EQ(loopback.allowed_origins,
            (std::vector<std::string>{"https://ide.example", "vscode-webview://abc", "http://localhost:3000"}));
  CallerPolicy everywhere;
  // Turns off only the Host rule while the Origin rule stays. That is why every case refused only
  // for its Host passes here.
  everywhere.require_loopback_host = false;

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes_on_loopback;
    bool passes_everywhere;
  };
  const std::vector<Case> cases = {
      {"no host, no origin", {}, true, true},
      {"127.0.0.1 with port", {{"Host", "127.0.0.1:8088"}}, true, true},
      {"127.8.9.10", {{"Host", "127.8.9.10"}}, true, true},
      {"localhost any case", {{"host", "LocalHost:1"}}, true, true},
      {"sub.localhost", {{"Host", "app.localhost:3000"}}, true, true},
      {"ipv6 loopback", {{"Host", "[::1]:8088"}}, true, true},
      {"v4-mapped loopback", {{"Host", "[::ffff:127.0.0.1]"}}, true, true},
      {"rebound name", {{"Host", "evil.example:8088"}}, false, true},
      {"localhost lookalike", {{"Host", "localhost.evil.example"}}, false, true},
      {"lan address", {{"Host", "192.168.1.2:8088"}}, false, true},
      {"0.0.0.0", {{"Host", "0.0.0.0:8088"}}, false, true},
      {"malformed port", {{"Host", "127.0.0.1:80x"}}, false, true},
      {"second host header", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, false, true},
      {"own origin", {{"Host", "127.0.0.1:8088"}, {"Origin", "http://localhost:8088"}}, true, true},
      {"own origin by address", {{"Origin", "http://127.0.0.1:8088"}}, true, true},
      {"own origin in v6", {{"Origin", "http://[::1]:8088"}}, true, true},
      {"page on another loopback port", {{"Host", "127.0.0.1:8088"}, {"Origin", "http://localhost:5173"}}, false,
       false},
      {"v6 page on another port", {{"Origin", "http://[::1]:5173"}}, false, false},
      {"own port over https", {{"Origin", "https://localhost:8088"}}, false, false},
      {"own host without a port", {{"Origin", "http://localhost"}}, false, false},
      {"own port with a path", {{"Origin", "http://localhost:8088/x"}}, false, false},
      {"listed loopback page", {{"Origin", "http://localhost:3000"}}, true, true},
      {"listed origin", {{"Origin", "https://ide.example"}}, true, true},
      {"listed origin differs in case", {{"Origin", "https://IDE.example"}}, false, false},
      {"foreign origin", {{"Host", "127.0.0.1:8088"}, {"Origin", "https://evil.example"}}, false, false},
      {"null origin", {{"Origin", "null"}}, false, false},
      {"userinfo in origin", {{"Origin", "http://localhost@evil.example"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = "GET";
    request.target = "/health";
    // Port 8088 defines the server's own origin: http on port 8088 with a loopback name and no
    // path passes. Another port, https, no port, or a path is refused.
    request.local_port = 8088;
    for (const auto& [k, v] : c.headers) request.headers.add(k, v);
    // check_caller returns an empty optional to let the request through, and otherwise the refusal
    // to send, here 403.
    const auto on_loopback = check_caller(request, loopback);
    EXPECT_EQ(!on_loopback.has_value(), c.passes_on_loopback);
    if (on_loopback) {
      EXPECT_EQ(on_loopback->status, 403u);
    }
    everywhere.allowed_origins = loopback.allowed_origins;
    EXPECT_EQ(!check_caller(request, everywhere).has_value(), c.passes_everywhere);
  }
}

TEST(RequestLog, TargetsAreLoggedWithoutQueryValues) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"/health", "/health"},
      {"/v1/browser/proxy?url=https%3A%2F%2Fapi.example%2F%3Fkey%3Dsecret", "/v1/browser/proxy?url"},
      {"/v1/workspace/raw?path=a.png&root=%2Fhome%2Fu&&flag", "/v1/workspace/raw?path&root&flag"},
      {"/x?", "/x?"},
  };
  // Query values are dropped and keys kept, empty pairs from "&&" vanish, and a bare trailing "?"
  // stays.
  for (const auto& c : cases) EXPECT_EQ(target_for_log(c.in), c.out) << c.in;

  // The line a failed answer writes at the default level.
  morvaine::testing::LogCapture capture("morvaine_orchestratord::http");
  Fixture f;
  // The 500 writes exactly one log line, which keeps the key "token" but not its value.
  EXPECT_EQ(call(f.service(), "GET", "/boom?token=secret-value").status, 500u);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("uri=/boom?token "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("secret-value"), std::string::npos) << lines[0];
}

TEST(CallerCheck, RefusalComesBeforeCorsAndTheRoute) {
  Fixture f;
  const auto service = f.service();
  // A preflight from a foreign origin gets 403 with no CORS header, so the caller check comes
  // before preflight handling.
  const auto refused_preflight =
      call(service, "OPTIONS", "/v1/orchestrator/sessions", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused_preflight.status, 403u);
  EXPECT_FALSE(refused_preflight.headers.contains("access-control-allow-origin"));
  const auto refused_post = call(service, "POST", "/v1/orchestrator/sessions", {{"Host", "evil.example:8088"}});
  EXPECT_EQ(refused_post.status, 403u);
  EXPECT_EQ(f.calls, 0);
  // The same route with a loopback Host reaches the handler and raises calls to 1.
  const auto allowed = call(service, "POST", "/v1/orchestrator/sessions", {{"Host", "localhost:8088"}});
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_EQ(f.calls, 1);
}

}  // namespace
}  // namespace morvaine::api_gateway
