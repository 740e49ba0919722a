/*
 * Checks the HTTP path router, in which routes registered by method and pattern capture ":name"
 * segments as parameters. Small handlers echo their name, their parameters and the query. Matching
 * strips an absolute-form scheme and host and splits the query at the first '?'. Static segments
 * are compared on the raw text while captured parameters are percent-decoded, and a static segment
 * is preferred with backtracking to a parameter when it dead-ends. Unmatched paths give an empty
 * 404, a wrong method gives 405 with an Allow list, and conflicting or relative patterns are
 * refused at registration.
 */
#include "http/path_router.hpp"

#include <gtest/gtest.h>

#include "morvaine/platform/url.hpp"
#include "morvaine/testing/run_sync.hpp"

namespace morvaine::api_gateway {
namespace {

using morvaine::testing::run_sync;

//! A handler that answers with its name and the parameters it was given.
Handler named(std::string name) {
  // Lists only the parameters present, in a fixed order, and appends " ?" plus the query when
  // there is one, so each test can compare the whole body.
  return [name](RequestContext& ctx) -> boost::asio::awaitable<HttpResponse> {
    std::string body = name;
    for (auto p : {"id", "request_id", "rest"}) {
      if (auto v = ctx.param(p)) body += std::string(" ") + p + "=" + std::string(*v);
    }
    if (!ctx.query().empty()) body += " ?" + std::string(ctx.query());
    co_return HttpResponse::text(200, body);
  };
}

// The body is left empty because routing depends only on the method and the target.
HttpResponse call(const Router& router, std::string method, std::string target) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  FixedBody body;
  return run_sync(router.handle(request, body));
}

Router sample_router() {
  Router r;
  r.get("/health", named("health"));
  r.post("/v1/orchestrator/sessions", named("create"));
  r.get("/v1/orchestrator/sessions/:id", named("get"));
  r.post("/v1/orchestrator/sessions/:id/cancel", named("cancel"));
  r.post("/v1/orchestrator/sessions/:id/resolve/:request_id", named("resolve"));
  r.get("/v1/workspace/file", named("read"));
  r.put("/v1/workspace/file", named("write"));
  r.get("/v1/workspace/roots", named("roots_list"));
  r.post("/v1/workspace/roots", named("roots_register"));
  // Static segments win over a parameter at the same place, whatever the order.
  r.get("/v1/orchestrator/sessions/static", named("static"));
  // Backtracking: "/x/a/b" must find the parameter route when the static one dead-ends.
  r.get("/x/a/c", named("x_static"));
  r.get("/x/:id/b", named("x_param"));
  return r;
}

TEST(Router, MatchesPathsAndMethods) {
  const Router router = sample_router();
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  // Parameters are decoded after matching: "a%20b" becomes "a b" and "r%2F1%zz" becomes "r/1%zz",
  // while "/he%61lth" is not decoded and so finds no route. HEAD is served by the GET handler,
  // body included.
  const Case cases[] = {
      {"GET", "/health", 200, "health"},
      {"HEAD", "/health", 200, "health"},
      {"GET", "/health?x=1&y", 200, "health ?x=1&y"},
      {"GET", "http://127.0.0.1:8088/health?q", 200, "health ?q"},
      {"POST", "/v1/orchestrator/sessions", 200, "create"},
      {"GET", "/v1/orchestrator/sessions/abc", 200, "get id=abc"},
      {"GET", "/v1/orchestrator/sessions/static", 200, "static"},
      {"POST", "/v1/orchestrator/sessions/abc/cancel", 200, "cancel id=abc"},
      {"POST", "/v1/orchestrator/sessions/a%20b/resolve/r%2F1%zz", 200, "resolve id=a b request_id=r/1%zz"},
      {"GET", "/v1/workspace/file", 200, "read"},
      {"PUT", "/v1/workspace/file", 200, "write"},
      {"GET", "/v1/workspace/roots", 200, "roots_list"},
      {"POST", "/v1/workspace/roots", 200, "roots_register"},
      {"GET", "/x/a/c", 200, "x_static"},
      {"GET", "/x/a/b", 200, "x_param id=a"},
      // Not found: unknown paths, a trailing slash, an empty parameter, a target
      // without a path.
      {"GET", "/nope", 404, ""},
      {"GET", "/health/", 404, ""},
      {"GET", "/v1/orchestrator/sessions//cancel", 404, ""},
      {"GET", "/v1/orchestrator/sessions/", 404, ""},
      {"GET", "/he%61lth", 404, ""},
      {"GET", "*", 404, ""},
      {"GET", "/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto response = call(router, c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Not-found responses carry no headers at all, unlike 405 responses, which add Allow.
    if (c.status == 404) {
      EXPECT_TRUE(response.headers.empty());
    }
  }
}

TEST(Router, MethodNotAllowedListsTheRoutesMethods) {
  const Router router = sample_router();
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  // Allow lists the route's methods in alphabetical order, with HEAD added wherever GET is
  // registered. HEAD on a POST-only route is therefore 405, and an unknown method such as BREW is
  // treated like any other wrong method.
  const Case cases[] = {
      {"POST", "/health", "GET,HEAD"},
      {"DELETE", "/v1/workspace/file", "GET,HEAD,PUT"},
      {"DELETE", "/v1/workspace/roots", "GET,HEAD,POST"},
      {"HEAD", "/v1/orchestrator/sessions", "POST"},
      {"PATCH", "/v1/orchestrator/sessions/abc", "GET,HEAD"},
      {"BREW", "/health", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto response = call(router, c.method, c.target);
    EXPECT_EQ(response.status, 405u);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.headers.find("allow").value_or("<none>"), c.allow);
  }
}

// Two routes may not use different parameter names at the same position, the same method and
// pattern cannot be registered twice, and every pattern must start with '/'.
TEST(Router, RefusesConflictingRegistrations) {
  Router r;
  r.get("/a/:id", named("a"));
  EXPECT_THROW(r.get("/a/:other/b", named("b")), std::invalid_argument);
  EXPECT_THROW(r.get("/a/:id", named("again")), std::invalid_argument);
  EXPECT_THROW(r.get("relative", named("c")), std::invalid_argument);
}

// The query is everything after the first '?', later '?' included. An absolute URL without a path
// gets "/", while "*" and the empty target have no path at all. percent_decode decodes valid pairs
// in either hex case and leaves malformed or truncated escapes as written.
TEST(Router, SplitsTargets) {
  EXPECT_EQ(split_target("/a?b=c?d"), (std::pair<std::string, std::string>{"/a", "b=c?d"}));
  EXPECT_EQ(split_target("https://host"), (std::pair<std::string, std::string>{"/", ""}));
  EXPECT_EQ(split_target("http://host?q"), (std::pair<std::string, std::string>{"/", "q"}));
  EXPECT_EQ(split_target("http://host:1/p/q"), (std::pair<std::string, std::string>{"/p/q", ""}));
  EXPECT_FALSE(split_target("*"));
  EXPECT_FALSE(split_target(""));
  EXPECT_EQ(platform::percent_decode("%41%4a%4A%%2%g1%"), "AJJ%%2%g1%");
}

}  // namespace
}  // namespace morvaine::api_gateway
