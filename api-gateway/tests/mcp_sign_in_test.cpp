// Signing in to a remote MCP server from the IDE: the loopback completion against a
// scripted token endpoint and a real loopback socket, and the authorize route against
// a scripted resource and authorization server.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "morvaine/testing/memory_credential_store.hpp"
#include "mcp/sign_in.hpp"
#include "morvaine/mcp/sign_in_store.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "morvaine/testing/log_capture.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using morvaine::testing::LogCapture;
using morvaine::testing::run_sync;
using morvaine::testing::ScriptedReply;

//! What a browser gets back for one request: everything until the daemon closes.
asio::awaitable<std::string> browse(std::uint16_t port, std::string request, bool finish_sending = true) {
  // Connects to the loopback port and writes the request, if there is one. It then optionally
  // half-closes its sending side so the daemon sees the end of input. as_tuple turns the
  // end-of-stream error of the final read into a value, so the answer is whatever arrived before
  // the close, and empty when nothing was sent back.
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  if (!request.empty()) co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  // Leaving the sending side open lets a case exercise the daemon's own line limit and timeout.
  if (finish_sending) socket.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
  co_return answer;
}

// Builds a minimal HTTP/1.1 request: the request line and a Host header.
std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// The failed page is 69 bytes, and browser_answer's Content-Length carries that length.
// failed_page escapes <, >, &, " and ' as entities, and with no reason it gives the plain failed
// page.
TEST(LoopbackPages, AreAnsweredWithTheirLengthAndTheReasonIsEscaped) {
  EXPECT_EQ(kConnectedPage.size(), 71u);
  EXPECT_EQ(kFailedPage.size(), 69u);
  EXPECT_EQ(failed_page(std::nullopt), kFailedPage);
  EXPECT_EQ(failed_page("<b>&\"'"),
            "<h2>Authorization failed</h2><p>&lt;b&gt;&amp;&quot;&#39;</p><p>Return to Morvaine and try again.</p>");
  EXPECT_EQ(browser_answer(kFailedPage),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 69\r\nConnection: close\r\n\r\n" +
                std::string(kFailedPage));
}

// request_line bounds how long one connection may take to deliver its request line, so the silent
// case ends after 200 ms.
TEST(LoopbackWait, OnlyARequestWithTheSignInsStateEndsTheWait) {
  LoopbackLimits limits;
  limits.request_line = std::chrono::milliseconds(200);
  run_sync([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor listener(executor, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    // The wait runs as its own task, so this coroutine can play the browser on the same executor.
    // It stays open across all the cases below.
    auto waiting = wait_for_browser(listener, "st-1", limits);
    auto waited = platform::spawn(executor, std::move(waiting));

    const std::string failed = browser_answer(kFailedPage);
    struct Case {
      std::string_view name;
      std::string request;
      bool finish_sending;
      std::string answer;
    };
    // Requests that carry no state, a different state or a malformed line get this page naming a
    // stray answer. A non-UTF-8 request with the right state, an overlong line and a silent
    // connection get the plain failed page. An empty connection and the icon get no answer at all.
    const std::string stray =
        browser_answer(failed_page("this answer does not belong to the sign-in in progress"));
    const Case cases[] = {
        {"opened and closed without data", "", true, ""},
        {"the icon", get("/favicon.ico"), true, ""},
        {"no state", get("/callback?code=c"), true, stray},
        {"another state", get("/callback?code=c&state=st-2"), true, stray},
        {"one word only", "GET\r\n", true, stray},
        {"not UTF-8", "GET /callback?state=st-1&code=\xff HTTP/1.1\r\n", true, failed},
        {"longer than the line limit", "GET /" + std::string(9000, 'a'), false, failed},
        {"nothing sent in time", "", false, failed},
    };
    // Each case uses a new connection, one after another; none of them may end the wait, which is
    // joined only afterwards.
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name));
      EXPECT_EQ(co_await browse(port, c.request, c.finish_sending), c.answer);
    }

    // The sign-in's own redirect: decoded, and its connection left open for the answer.
    tcp::socket browser(executor);
    co_await browser.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    // A tab separates method and target here. '+' and %2F in the code decode to a space and a
    // slash. error_description alone does not turn the callback into an error.
    const std::string redirect = "GET\t/callback?code=a+b%2F&state=st-1&error_description=x HTTP/1.1\r\n";
    co_await asio::async_write(browser, asio::buffer(redirect), asio::use_awaitable);
    // The outcome's value holds the wait's result, which in turn holds the callback.
    auto outcome = co_await waited.join();
    auto& callback = *outcome.value;
    EXPECT_TRUE(callback);
    if (!callback) co_return;
    EXPECT_EQ(callback->code, "a b/");
    EXPECT_FALSE(callback->error);
    // The redirect's connection stays open so the completion can later write its answer page to
    // it.
    EXPECT_TRUE(callback->connection.is_open());
  }());
}

TEST(LoopbackWait, IdleConnectionsDoNotHoldBackTheRedirect) {
  // Each connection has its own limit, longer here than the whole wait: served one
  // after another, the three idle ones would outlast it.
  LoopbackLimits limits;
  limits.request_line = std::chrono::seconds(120);
  limits.wait = std::chrono::seconds(60);
  run_sync([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor listener(executor, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    auto waiting = wait_for_browser(listener, "st-1", limits);
    auto waited = platform::spawn(executor, std::move(waiting));

    // Three connections that never send anything are opened before the redirect.
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 3; ++i) {
      idle.emplace_back(executor);
      co_await idle.back().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    }
    // A stray request among them is still answered at once.
    EXPECT_NE((co_await browse(port, get("/callback?code=c&state=guess"))).find("Authorization failed"),
              std::string::npos);
    tcp::socket browser(executor);
    co_await browser.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_await asio::async_write(browser, asio::buffer(get("/callback?code=c&state=st-1")), asio::use_awaitable);
    // This join returns only because the redirect was read while the idle connections were still
    // open.
    auto outcome = co_await waited.join();
    EXPECT_TRUE(outcome.value);
    if (!outcome.value) co_return;
    auto& callback = *outcome.value;
    EXPECT_TRUE(callback);
    if (!callback) co_return;
    EXPECT_EQ(callback->code, "c");
    // The idle connections are let go with the wait.
    for (auto& socket : idle) {
      std::string rest;
      // Each idle socket's read must end with an error once the wait is over. n is printed if it
      // does not.
      auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(rest), asio::as_tuple(asio::use_awaitable));
      EXPECT_TRUE(ec) << n;
    }
  }());
}

// With a 50 ms wait and no connection at all, the wait fails with the timeout error whose text is
// checked.
TEST(LoopbackWait, EndsAfterTheLimitWithoutABrowser) {
  LoopbackLimits limits;
  limits.wait = std::chrono::milliseconds(50);
  run_sync([&]() -> asio::awaitable<void> {
    tcp::acceptor listener(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
    auto waited = co_await wait_for_browser(listener, "st", limits);
    EXPECT_FALSE(waited);
    if (!waited) {
      EXPECT_EQ(waited.error().to_string(), "timed out: authorization was not completed in time");
    }
  }());
}

// ---------------------------------------------------------------------------------------
// The completion

class SignInCompletion : public ::testing::Test {
 protected:
  // HOME points at the temporary folder for the length of each test.
  void SetUp() override { env_.set("HOME", tmp_.path().c_str()); }

  //! Runs one sign-in while `browser` plays the user's browser against its port.
  void sign_in(std::function<asio::awaitable<void>(std::uint16_t port)> browser) {
    // A pending authorization is built on a fresh loopback listener with a system-chosen port. It
    // has state st-1, a fixed verifier, client cid with a secret, and the scripted token endpoint;
    // its redirect_uri uses the listener's port. The completion runs as its own task while the
    // browser coroutine runs, and it is joined last, so checks after sign_in see a finished
    // completion.
    run_sync([&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      mcp::PendingAuthorization pending{tcp::acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0})};
      const auto port = pending.listener.local_endpoint().port();
      // The port is kept so a test can rebuild the expected redirect_uri in the token request.
      port_ = port;
      pending.state = "st-1";
      pending.code_verifier = "verifier";
      pending.client = {"cid", "secret"};
      pending.metadata.token_endpoint = tokens_.url("/token");
      pending.scopes = {"mcp:tools"};
      pending.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
      pending.resource = "https://mcp.example/mcp";
      // The reload callback only counts its calls: tests expect one after a success and none after
      // a failure.
      SignInServices services{sign_ins_, [this]() -> asio::awaitable<void> {
                                ++reloads_;
                                co_return;
                              },
                              limits_, {}};
      auto completing = complete_sign_in(std::move(pending), "remote", "https://mcp.example/mcp", std::move(services));
      auto completion = platform::spawn(executor, std::move(completing));
      auto browsing = browser(port);
      co_await std::move(browsing);
      co_await completion.join();
    }());
  }

  morvaine::testing::TempDir tmp_;
  morvaine::testing::ScopedEnv env_;
  platform::BlockingPool pool_{1};
  mcp::testing::MemoryStore store_;
  // The store is built from a copy of store_, and the failure tests flip and read store_.state.
  // They rely on that copy seeing the same state.
  std::shared_ptr<mcp::SignInStore> sign_ins_ = std::make_shared<mcp::SignInStore>(
      std::make_shared<mcp::testing::MemoryStore>(store_), pool_, tmp_.path() / "mcp-oauth.json");
  morvaine::testing::ScriptedHttpServer tokens_;
  LoopbackLimits limits_;
  std::atomic<int> reloads_{0};
  std::uint16_t port_ = 0;
};

TEST_F(SignInCompletion, TheBrowserHearsOfSuccessOnlyOnceTheTokensAreStored) {
  LogCapture log("morvaine_orchestratord::mcp");
  // One token reply is queued, with an access token, a refresh token and an expiry.
  tokens_.enqueue(ScriptedReply::json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":60})"));
  std::string stray, answer;
  sign_in([&](std::uint16_t port) -> asio::awaitable<void> {
    // The forged request with the wrong state gets the failed page but does not end the sign-in.
    stray = co_await browse(port, get("/callback?code=forged&state=guess"));
    answer = co_await browse(port, get("/callback?code=a+b%2F&state=st-1"));
    // The listener is closed once the sign-in's own redirect came.
    tcp::socket late(co_await asio::this_coro::executor);
    // as_tuple returns the connect error instead of throwing, and the test expects a refusal
    // because the listener is closed.
    auto [refused] = co_await late.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                 asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(refused);
  });
  EXPECT_NE(stray.find("Authorization failed"), std::string::npos) << stray;
  EXPECT_EQ(answer, browser_answer(kConnectedPage));

  const auto requests = tokens_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The callback's code was decoded to "a b/" and is form-encoded again as "a+b%2F". The form also
  // carries the redirect_uri with the saved port, the client secret and the resource.
  EXPECT_EQ(requests[0].body, "grant_type=authorization_code&code=a+b%2F&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                 std::to_string(port_) +
                                 "%2Fcallback&client_id=cid&code_verifier=verifier&client_secret=secret&resource="
                                 "https%3A%2F%2Fmcp.example%2Fmcp");
  const auto stored = sign_ins_->load_sign_in_blocking("remote", "https://mcp.example/mcp");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "at");
  EXPECT_EQ(stored->refresh_token, "rt");
  // The token reply carried no token_type, yet "Bearer" is stored, and the scopes come from the
  // pending authorization.
  EXPECT_EQ(stored->token_type, "Bearer");
  EXPECT_EQ(stored->scopes, std::vector<std::string>{"mcp:tools"});
  EXPECT_EQ(stored->client, (mcp::ClientCredentials{"cid", "secret"}));
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info mcp: `remote` signed in"});
}

TEST_F(SignInCompletion, EveryFailureShowsTheFailedPageWithItsReasonAndStoresNothing) {
  struct Case {
    std::string_view name;
    std::string target;
    std::optional<ScriptedReply> token_reply;
    bool store_unavailable;
    std::string reason;
    std::string log_line;
  };
  // Every failure before storage is logged as a warning with this prefix. The storage failure
  // below uses its own error line instead.
  const std::string did_not = "warning mcp: `remote` sign-in did not complete: ";
  // An error in the callback wins even when a code is present. A missing code, or a refusal from
  // the token endpoint, ends the sign-in before anything is stored. With the store unavailable,
  // the tokens are fetched but cannot be kept.
  const Case cases[] = {
      {"denied", "/callback?error=access_denied&state=st-1", std::nullopt, false,
       "transport error: authorization denied: access_denied", did_not + "transport error: authorization denied: access_denied"},
      {"denied next to a code", "/callback?code=c&error=nope&state=st-1", std::nullopt, false,
       "transport error: authorization denied: nope", did_not + "transport error: authorization denied: nope"},
      {"no code", "/callback?state=st-1", std::nullopt, false, "protocol error: authorization response had no code",
       did_not + "protocol error: authorization response had no code"},
      {"token endpoint refuses", "/callback?code=c&state=st-1",
       ScriptedReply::json(400, R"({"error":"invalid_grant"})"), false,
       R"(transport error: token endpoint: http 400 Bad Request: {"error":"invalid_grant"})",
       did_not + R"(transport error: token endpoint: http 400 Bad Request: {"error":"invalid_grant"})"},
      {"no credential store", "/callback?code=c&state=st-1", ScriptedReply::json(200, R"({"access_token":"at"})"), true,
       "io error: no OS keychain is available",
       "error mcp: could not store `remote` credentials: io error: no OS keychain is available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    LogCapture log("morvaine_orchestratord::mcp");
    // tokens_ keeps its requests across cases, so only the requests this case adds are counted.
    const auto token_requests = tokens_.requests().size();
    if (c.token_reply) tokens_.enqueue(*c.token_reply);
    // Only the last case makes the credential store unavailable.
    store_.state->unavailable = c.store_unavailable;
    std::string answer;
    sign_in([&](std::uint16_t port) -> asio::awaitable<void> { answer = co_await browse(port, get(c.target)); });
    EXPECT_EQ(answer, browser_answer(failed_page(c.reason)));
    EXPECT_EQ(tokens_.requests().size() - token_requests, c.token_reply ? 1u : 0u);
    // No case leaves any entry in the store, and none triggers a reload.
    EXPECT_TRUE(store_.state->entries.empty());
    EXPECT_EQ(reloads_, 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.log_line});
  }
}

// A 50 ms wait with a browser that never connects ends in the timeout warning.
TEST_F(SignInCompletion, WithoutABrowserTheSignInEndsAfterTheLimit) {
  LogCapture log("morvaine_orchestratord::mcp");
  limits_.wait = std::chrono::milliseconds(50);
  sign_in([](std::uint16_t) -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "warning mcp: `remote` sign-in did not complete: timed out: authorization was not "
                             "completed in time"});
}

// ---------------------------------------------------------------------------------------
// The authorize route

TEST(AuthorizeClient, TheStaticClientComesFromTheAuthBlockAndTheRequest) {
  using mcp::ClientCredentials;
  using mcp::McpStaticAuth;
  // Each case gives an auth block and a requested secret and checks which static client comes out.
  struct Case {
    std::string_view name;
    std::optional<McpStaticAuth> auth;
    std::optional<std::string> requested;
    std::optional<ClientCredentials> client;
  };
  // With no auth block, or a client id that is only whitespace, there is no client at all. A
  // client id is otherwise kept as written, surrounding spaces included. A configured secret still
  // in ${...} form counts as no secret. A requested secret, even an empty one, replaces the
  // configured one.
  const Case cases[] = {
      {"no auth block, secret ignored", std::nullopt, "s", std::nullopt},
      {"blank client id", McpStaticAuth{" \t", "s", {"a"}}, "s", std::nullopt},
      {"configured secret", McpStaticAuth{" id ", "s", {}}, std::nullopt, ClientCredentials{" id ", "s"}},
      {"unexpanded secret", McpStaticAuth{"id", "${SECRET}", {}}, std::nullopt, ClientCredentials{"id", std::nullopt}},
      {"the request's secret wins", McpStaticAuth{"id", "${SECRET}", {}}, "mine", ClientCredentials{"id", "mine"}},
      {"an empty requested secret counts", McpStaticAuth{"id", "s", {}}, "", ClientCredentials{"id", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(static_client(c.auth, c.requested), c.client);
  }
}

// The header passes only when every byte is printable ASCII or a tab. Non-ASCII UTF-8 or DEL
// anywhere yields nullopt for the whole value.
TEST(AuthorizeHint, OnlyPrintableAsciiAndTabsPass) {
  EXPECT_EQ(authorization_hint(std::nullopt), std::nullopt);
  EXPECT_EQ(authorization_hint("Bearer\tresource_metadata=\"http://x/\""), "Bearer\tresource_metadata=\"http://x/\"");
  EXPECT_EQ(authorization_hint("Bearer realm=\"caf\xc3\xa9\""), std::nullopt);
  EXPECT_EQ(authorization_hint("Bearer\x7f"), std::nullopt);
}

class AuthorizeRoute : public ::testing::Test {
 protected:
  // State files go under the temporary folder. loopback_port 0 lets the system choose a port, and
  // the 100 ms loopback wait keeps each accepted sign-in's background completion short.
  void SetUp() override {
    env_.set("MORVAINE_STATE_DIR", (tmp_.path() / "state").c_str());
    env_.set("MORVAINE_API_URL", "");  // no brokered clients
    // As in the daemon, the per-user files are found through HOME.
    home_ = tmp_.make("home");
    env_.set("HOME", home_.c_str());
    ws_ = fs::canonical(tmp_.make("ws"));
    state_ = std::make_shared<AppState>(
        AppState::Parts{.roots = WorkspaceRoots{ws_, {ws_}}, .bus = event_bus::EventBus::create(16), .blocking = pool_});
    AuthorizeServices services;
    services.sign_ins = std::make_shared<mcp::SignInStore>(std::make_shared<mcp::testing::MemoryStore>(), pool_,
                                                           tmp_.path() / "mcp-oauth.json");
    services.authorization.loopback_port = 0;
    services.loopback.wait = std::chrono::milliseconds(100);
    // The handler is called directly with a RequestContext rather than through a router.
    handler_ = authorize_mcp_server(state_, std::move(services));
  }

  // Writes {"mcpServers": servers} to mcp.json, in the workspace's .morvaine folder or in the
  // given folder.
  void configure(std::string_view servers, const fs::path& folder = {}) {
    const fs::path file = (folder.empty() ? ws_ / ".morvaine" : folder) / "mcp.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"mcpServers":)" << servers << "}";
  }

  // The content type can be changed so a test can send a non-JSON type and expect 415.
  HttpResponse post(std::string body, std::string content_type = "application/json") {
    return run_sync([&]() -> asio::awaitable<HttpResponse> {
      HttpRequest request;
      request.method = "POST";
      request.target = "/v1/mcp/authorize";
      request.headers.add("content-type", content_type);
      FixedBody source(body);
      RequestContext ctx(request, source);
      auto response = co_await handler_(ctx);
      // The completion of an accepted request waits out its short limit.
      co_await state_->background().wait_all();
      co_return response;
    }());
  }

  //! A remote server whose probe answers 401 with a challenge naming its metadata, and
  //! whose authorization server registers no clients.
  void serve_protected_resource() {
    // /mcp answers 401 with a challenge naming the protected-resource metadata. That metadata
    // names base/auth as authorization server and files:read as its scope. The
    // authorization-server metadata lists authorize and token endpoints but no registration
    // endpoint. Anything else is 404. base is captured by value so the handler keeps its own copy.
    const std::string base = remote_.url();
    remote_.on_request([base](const morvaine::testing::ReceivedRequest& request) {
      // Targets with a query, such as the expanded ?from= url, are probed as /mcp too.
      if (request.target == "/mcp" || request.target.starts_with("/mcp?")) {
        auto reply = ScriptedReply::text(401, "sign in");
        reply.headers.emplace_back("WWW-Authenticate",
                                   "Bearer resource_metadata=\"" + base + "/.well-known/oauth-protected-resource/mcp\"");
        return reply;
      }
      if (request.target == "/.well-known/oauth-protected-resource/mcp") {
        return ScriptedReply::json(200, R"({"resource":")" + base + R"(/mcp","authorization_servers":[")" + base +
                                            R"(/auth"],"scopes_supported":["files:read"]})");
      }
      if (request.target == "/.well-known/oauth-authorization-server/auth") {
        return ScriptedReply::json(200, R"({"issuer":")" + base + R"(/auth","authorization_endpoint":")" + base +
                                            R"(/auth/authorize","token_endpoint":")" + base + R"(/auth/token"})");
      }
      return ScriptedReply::text(404, "no");
    });
  }

  morvaine::testing::TempDir tmp_;
  morvaine::testing::ScopedEnv env_;
  platform::BlockingPool pool_{2};
  fs::path ws_;
  fs::path home_;
  std::shared_ptr<AppState> state_;
  Handler handler_;
  morvaine::testing::ScriptedHttpServer remote_;
};

TEST_F(AuthorizeRoute, RefusalsComeInTheirOrder) {
  // Three servers: one with a command, one typed http but with no url, and one whose url is port 1
  // on loopback, which the test expects to fail with 502.
  configure(R"({"local":{"command":"node"},"remote-no-url":{"type":"http"},"nowhere":{"url":"http://127.0.0.1:1/mcp"}})");
  struct Case {
    std::string_view name;
    std::string body;
    unsigned status;
    std::string text;  //!< what the reply begins with
  };
  // The body is checked first (422 for a missing name, 400 for broken JSON), then the root, then
  // the configuration. The name lookup is case-sensitive, so "Local" is not found. An array body
  // is read as positional fields. Every refusal is plain text.
  const Case cases[] = {
      {"name missing", R"({"root":null})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"not JSON", "{", 400, "Failed to parse the request body as JSON: "},
      {"unknown root", R"({"name":"local","root":")" + (tmp_.path() / "none").string() + R"("})", 400, "unknown root"},
      {"unregistered root", R"({"name":"local","root":")" + tmp_.path().string() + R"("})", 400,
       "root not allowed (register it first)"},
      {"not configured", R"({"name":"Local"})", 404, "`Local` is not in your MCP config"},
      {"stdio server", R"(["local",null,null])", 400, "`local` runs locally and does not sign in"},
      {"remote type without url", R"({"name":"remote-no-url"})", 400, "`remote-no-url` runs locally and does not sign in"},
      {"sign-in start fails", R"({"name":"nowhere"})", 502, "transport error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto reply = post(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    EXPECT_EQ(reply.headers.find("content-type"), "text/plain; charset=utf-8");
  }
  // A known server posted as text/plain is refused with 415 before the body is read.
  EXPECT_EQ(post(R"({"name":"local"})", "text/plain").status, 415u);
}

TEST_F(AuthorizeRoute, AServerWithoutAutomaticRegistrationNeedsAClientMadeByHand) {
  serve_protected_resource();
  configure(R"({"remote":{"url":")" + remote_.url("/mcp") + R"("}})");
  // With no client id configured and no registration endpoint, the route answers 409. Its body is
  // JSON, though the content type stays plain text.
  const auto reply = post(R"({"name":"remote"})");
  EXPECT_EQ(reply.status, 409u);
  EXPECT_EQ(reply.headers.find("content-type"), "text/plain; charset=utf-8");
  const auto body = *platform::parse_json(reply.body);
  const std::string issuer = remote_.url("/auth");
  // The JSON body's keys begin with authorization_server.
  EXPECT_EQ(reply.body.substr(0, 25), R"({"authorization_server":")");
  EXPECT_EQ(body["authorization_server"], issuer);
  EXPECT_EQ(body["detail"], "This provider does not offer automatic app registration.");
  EXPECT_EQ(body["error"], "manual_client_required");
  EXPECT_EQ(body["message"], "this server does not register clients automatically, so it needs a client id created at " +
                                 issuer + ": This provider does not offer automatic app registration.");
  EXPECT_TRUE(body["redirect_uri"].get<std::string>().starts_with("http://127.0.0.1:"));
  // The scopes come from the protected-resource metadata.
  EXPECT_EQ(body["scopes"], platform::Json::array({"files:read"}));
  // The probe was one bare POST of "{}".
  const auto requests = remote_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  // The first request to the remote is the probe: one POST of "{}" with that Accept header and no
  // Authorization header.
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("accept"), "application/json, text/event-stream");
  EXPECT_FALSE(requests[0].header("authorization"));
}

TEST_F(AuthorizeRoute, FindsServersOfTheHomeFolderWithTheirVariablesExpanded) {
  serve_protected_resource();
  // Both per-user files; the url reaches the server only once `${userHome}` expanded.
  configure(R"({"cursor":{"url":")" + remote_.url("/mcp") + R"(","auth":{"CLIENT_ID":"c1"}}})", home_ / ".cursor");
  // This second per-user file is in the home folder's .morvaine, and its url holds ${userHome}.
  configure(R"({"morvaine":{"url":")" + remote_.url("/mcp") + R"(?from=${userHome}","auth":{"CLIENT_ID":"c2"}}})",
            home_ / ".morvaine");
  // Each name is found in its own per-user file, and each has a CLIENT_ID, so both answer 200.
  for (const std::string name : {"cursor", "morvaine"}) {
    SCOPED_TRACE(name);
    const auto reply = post(R"({"name":")" + name + R"("})");
    EXPECT_EQ(reply.status, 200u) << reply.body;
  }
  const auto probes = remote_.requests();
  ASSERT_FALSE(probes.empty());
  bool expanded = false;
  // At least one probe's target must carry the home path in place of ${userHome}.
  for (const auto& request : probes) expanded = expanded || request.target == "/mcp?from=" + home_.string();
  EXPECT_TRUE(expanded);
}

TEST_F(AuthorizeRoute, AConfiguredClientGetsTheAuthorizationUrlAtOnce) {
  serve_protected_resource();
  configure(R"({"remote":{"url":")" + remote_.url("/mcp") +
            R"(","auth":{"CLIENT_ID":"made-by-hand","scopes":["files:write"]}}})");
  // The request supplies its own client secret next to the configured client id.
  const auto reply = post(R"({"name":"remote","client_secret":"s3"})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers.find("content-type"), "application/json");
  const auto body = *platform::parse_json(reply.body);
  const std::string url = body["authorize_url"].get<std::string>();
  // The authorize url starts with the metadata's authorize endpoint, response_type=code and the
  // configured client id.
  EXPECT_TRUE(url.starts_with(remote_.url("/auth/authorize?response_type=code&client_id=made-by-hand&"))) << url;
  // The configured scope files:write, with its colon percent-encoded, is used in place of the
  // metadata's files:read.
  EXPECT_NE(url.find("&scope=files%3Awrite&"), std::string::npos) << url;
}

}  // namespace
}  // namespace morvaine::api_gateway
