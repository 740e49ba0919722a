// The /v1/lsp routes' own part: reading their requests, writing their answers and
// refusing what is no document, before the language-server client is asked.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "http/path_router.hpp"
#include "lsp/routes.hpp"
#include "morvaine/lsp/manager.hpp"
#include "morvaine/testing/blocking_pool.hpp"
#include "morvaine/testing/lsp_fixture.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway::testing {
namespace {

using lsp::LspLimits;
using lsp::LspLocation;
using lsp::LspManager;
using lsp::testing::LspTest;
using lsp::testing::run_on;
using platform::Json;

// Each call builds a fresh router with one GET route. The route runs read_lsp_health_query and
// returns either its refusal response or lang and root joined by "|". The body therefore shows
// exactly what was decoded, or the refusal text.
TEST(LspQueryString, FormDecodedIntoRecords) {
  // The answer of a route that echoes the query it read, or the refusal.
  auto read = [](std::string target) {
    Router router;
    router.get("/q", [](RequestContext& ctx) -> boost::asio::awaitable<HttpResponse> {
      auto query = read_lsp_health_query(ctx);
      if (!query) co_return std::move(query.refusal());
      co_return HttpResponse::text(200, query->lang + "|" + query->root);
    });
    // Only the target matters here: the request has no headers and the body source is empty.
    HttpRequest request{"GET", std::move(target), 11, {}};
    FixedBody source("");
    return morvaine::testing::run_sync(router.handle(request, source));
  };
  // Percent escapes and '+' are decoded in the root, so "%2Fw%2Fmy+app" reads as "/w/my app". The
  // unknown key x is ignored rather than refused.
  EXPECT_EQ(read("/q?lang=python&root=%2Fw%2Fmy+app&x=1").body, "python|/w/my app");
  // An absent root reads as an empty string, not as a refusal.
  EXPECT_EQ(read("/q?lang=go").body, "go|");
  // A language is only looked up, so a NUL in it is no refusal; a root's is.
  EXPECT_EQ(read("/q?lang=a%00b").status, 200u);
  EXPECT_EQ(read("/q?lang=go&root=/w%00x").body, "root must not contain a NUL character");
  // A missing or repeated lang is refused with the deserializer's message, which names the field.
  EXPECT_EQ(read("/q?root=/w").body, "Failed to deserialize query string: missing field `lang`");
  EXPECT_EQ(read("/q?lang=go&lang=rust").body, "Failed to deserialize query string: duplicate field `lang`");
}

// The four numbers of each location become line, character, end_line and end_character, in that
// key order after path. An empty list is a bare JSON array.
TEST(LspLocationsReply, JsonArrayOfRanges) {
  EXPECT_EQ(lsp_locations_reply({{"src/a.rs", 1, 2, 1, 5}}).body,
            R"([{"path":"src/a.rs","line":1,"character":2,"end_line":1,"end_character":5}])");
  EXPECT_EQ(lsp_locations_reply({}).body, "[]");
}

// The FixedBody lives on this coroutine's frame, so it outlives the whole awaited handle call that
// reads from it.
boost::asio::awaitable<HttpResponse> route(const Router& router, HttpRequest request, std::string body) {
  FixedBody source(std::move(body));
  co_return co_await router.handle(request, source);
}

class LspRoutes : public LspTest {};

// max_document is set to 64 so that a 65-byte text crosses it by one byte. The minute-long
// timeouts keep the one accepted request from failing while the server starts.
TEST_F(LspRoutes, RoutesRefuseHugeTextsAndFilesThatAreNoDocuments) {
  LspLimits limits;
  limits.request_timeout = std::chrono::seconds(60);
  limits.initialize_timeout = std::chrono::seconds(60);
  limits.quiet_period = std::chrono::milliseconds(50);
  limits.max_document = 64;
  auto manager = std::make_shared<LspManager>(limits);
  auto state = std::make_shared<AppState>(
      AppState::Parts{.roots = WorkspaceRoots{root_, {root_}}, .bus = event_bus::EventBus::create(16),
                      .blocking = morvaine::testing::blocking_pool(), .lsp = manager});
  Router router;
  router.post("/v1/lsp/hover", lsp_hover(state));
  // A named pipe inside the root gives a path that exists but is not a regular file, so the route
  // must refuse it with 400.
  ASSERT_EQ(::mkfifo((root_ / "pipe.py").c_str(), 0600), 0);
  auto hover = [&](const std::string& path, std::string text) {
    HttpRequest request{"POST", "/v1/lsp/hover", 11, {}};
    request.headers.add("content-type", "application/json");
    const Json body = {{"lang", "python"}, {"path", path}, {"text", std::move(text)}, {"line", 0}, {"character", 0}};
    // run_on drives the route coroutine to completion on the fixture's runtime and returns its
    // response.
    return run_on(runtime_, route(router, request, body.dump()));
  };
  auto huge = hover("a.py", std::string(65, 'x'));
  EXPECT_EQ(huge.status, 413u);
  EXPECT_EQ(huge.body, "document too large for a language server: 65 bytes (the limit is 64 bytes)");
  auto pipe = hover("pipe.py", "x = 1\n");
  EXPECT_EQ(pipe.status, 400u);
  EXPECT_EQ(pipe.body, "not a regular file");
  EXPECT_TRUE(starts(root_).empty()) << "no server is started for a refused document";

  // At the limit, and for a file that does not exist yet, the server answers.
  auto fits = hover("new.py", std::string(60, 'x') + " = 1");
  // 60 'x' characters plus " = 1" make exactly 64 bytes, equal to max_document, so the text
  // passes. new.py does not exist under the root.
  EXPECT_EQ(fits.status, 200u) << fits.body;
  // Shutting the manager down stops the server that the accepted request started.
  run_on(runtime_, manager->shutdown());
}

}  // namespace
}  // namespace morvaine::api_gateway::testing
