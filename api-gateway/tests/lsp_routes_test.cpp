// The /v1/lsp routes' own part: reading their requests, writing their answers and
// refusing what is no document, before the language-server client is asked.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "http/path_router.hpp"
#include "http/query.hpp"
#include "lsp/routes.hpp"
#include "morvaine/lsp/manager.hpp"
#include "morvaine/testing/blocking_pool.hpp"
#include "morvaine/testing/lsp_fixture.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway::testing {
namespace {

using lsp::LspLimits;
using lsp::LspLocation;
using lsp::LspManager;
using lsp::testing::LspTest;
using lsp::testing::run_on;
using platform::Json;

TEST(LspQueryString, FormDecodedIntoRecords) {
  auto read = [](std::string_view query) {
    return platform::read_json_text_as<LspHealthQuery>(form_pairs_as_json(parse_form_query(query)));
  };
  auto ok = read("lang=python&root=%2Fw%2Fmy+app&x=1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->lang, "python");
  EXPECT_EQ(ok->root, "/w/my app");
  EXPECT_EQ(read("root=/w").error().message, "missing field `lang`");
  EXPECT_EQ(read("lang=go&lang=rust").error().message, "duplicate field `lang`");
}

TEST(LspLocationsReply, JsonArrayOfRanges) {
  EXPECT_EQ(lsp_locations_reply({{"src/a.rs", 1, 2, 1, 5}}).body,
            R"([{"path":"src/a.rs","line":1,"character":2,"end_line":1,"end_character":5}])");
  EXPECT_EQ(lsp_locations_reply({}).body, "[]");
}

boost::asio::awaitable<HttpResponse> route(const Router& router, HttpRequest request, std::string body) {
  FixedBody source(std::move(body));
  co_return co_await router.handle(request, source);
}

class LspRoutes : public LspTest {};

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
  ASSERT_EQ(::mkfifo((root_ / "pipe.py").c_str(), 0600), 0);
  auto hover = [&](const std::string& path, std::string text) {
    HttpRequest request{"POST", "/v1/lsp/hover", 11, {}};
    request.headers.add("content-type", "application/json");
    const Json body = {{"lang", "python"}, {"path", path}, {"text", std::move(text)}, {"line", 0}, {"character", 0}};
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
  EXPECT_EQ(fits.status, 200u) << fits.body;
  run_on(runtime_, manager->shutdown());
}

}  // namespace
}  // namespace morvaine::api_gateway::testing
