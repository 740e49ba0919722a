// A whole sign-in against a server written by others: the example MCP server of
// @modelcontextprotocol/sdk with its OAuth 2.1 authorization server (installed by
// scripts/install-deps.sh from tests/peers). Its /authorize redirects at once, so the
// test plays the browser. The sign-in ends in the real keyring; the refresh that the
// example server does not offer is run against a scripted token endpoint.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "morvaine/testing/keyring_session.hpp"
#include "mcp_test_support.hpp"
#include "morvaine/mcp/authorization.hpp"
#include "morvaine/mcp/sign_in_store.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testing::unused_port;

using testing::kSdkServer;

//! The query parameters of a URL, decoded as the loopback callback reads them.
std::map<std::string, std::string> query_of(std::string_view url) { return parse_callback_request(url); }

//! What the sign-in completion does with the browser's redirect: accept it, take the
//! request target from the request line, answer the browser.
asio::awaitable<void> serve_redirect(tcp::acceptor& listener, std::string& target) {
  // Accepts a single connection and reads only up to the first CRLF. The request target sits
  // between the first and second spaces of the request line. For example, in "GET /callback?code=x
  // HTTP/1.1" the first space is at 3 and the second at 20, so substr(4, 16) yields
  // "/callback?code=x".
  auto socket = co_await listener.async_accept(asio::use_awaitable);
  std::string head;
  // async_read_until may read past the delimiter, so the line is cut at the first CRLF instead of
  // taking the whole buffer.
  co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n", asio::use_awaitable);
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first = line.find(' ');
  target = line.substr(first + 1, line.find(' ', first + 1) - first - 1);
  // The Content-Length of 9 is the byte count of "signed in", the body the test later expects the
  // browser's fetch to return.
  const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nsigned in";
  co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
}

//! Sends "initialize" with an optional bearer token and returns the status.
asio::awaitable<std::uint16_t> initialize_status(const platform::HttpClient& http, const std::string& url,
                                                 std::optional<std::string> token,
                                                 std::optional<std::string>* www_authenticate = nullptr) {
  // Posts a JSON-RPC "initialize" whose accept header admits both JSON and an event stream. A send
  // that gets no response returns status 0, which the start-up probe reads as "not listening yet".
  platform::HttpRequest request("POST", url);
  request.headers = {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}};
  if (token) request.headers.push_back({"authorization", "Bearer " + *token});
  request.body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"morvaine-test","version":"0"}}})";
  auto response = co_await http.send(std::move(request));
  if (!response) co_return 0;
  // The challenge header is copied only when the caller asks for it. The probe loop ends as soon
  // as the header has been set.
  if (www_authenticate) {
    if (auto value = response->header("www-authenticate")) *www_authenticate = std::string(*value);
  }
  co_return response->status();
}

TEST(OAuthSdkPeer, SignsInStoresRenewsAndKeepsTheTokenToItsServer) {
  if (!fs::exists(kSdkServer)) GTEST_SKIP() << "the MCP SDK is not installed (scripts/install-deps.sh)";
  morvaine::testing::KeyringSession::ensure();
  // Cleared so the sign-in start here uses discovery and registration. The start tests show a set
  // value making it fetch a provider list under that URL.
  morvaine::testing::ScopedEnv env("MORVAINE_API_URL", "");
  morvaine::testing::TempDir dir;
  platform::BlockingPool pool(2);
  // The sign-in file lives in the temporary directory, so it goes away with the test.
  SignInStore sign_ins(secret_service_store(), pool, dir.path() / "mcp-oauth.json");

  // One port is for the MCP server and one for its separate authorization server. They reach the
  // child as MCP_PORT and MCP_AUTH_PORT.
  const auto mcp_port = unused_port();
  const auto auth_port = unused_port();
  const std::string server_url = "http://localhost:" + std::to_string(mcp_port) + "/mcp";

  morvaine::testing::run_sync([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    platform::SpawnOptions options;
    options.program = "node";
    options.args = {kSdkServer.string(), "--oauth", "--oauth-strict"};
    auto child_env = platform::child_environment();
    child_env.push_back("MCP_PORT=" + std::to_string(mcp_port));
    child_env.push_back("MCP_AUTH_PORT=" + std::to_string(auth_port));
    options.env = child_env;
    // The child's output is discarded so it cannot clutter the test log.
    options.stdout_mode = platform::Stdio::null;
    options.stderr_mode = platform::Stdio::null;
    auto server = platform::ChildProcess::spawn(executor, options);
    if (!server) {
      ADD_FAILURE() << "node could not be started: " << server.error().message();
      co_return;
    }
    auto http = platform::HttpClient::create();
    if (!http) {
      ADD_FAILURE() << http.error().chain_text();
      co_return;
    }

    // The probe: wait (boundedly) until the server answers, and keep its challenge.
    std::optional<std::string> challenge;
    asio::steady_timer timer(executor);
    // At most 300 attempts 100 ms apart, roughly 30 s in all. A status of 0 means nothing answered
    // yet, so the loop waits and retries. Any real answer without a token must be 401, and that
    // answer carries the WWW-Authenticate challenge that ends the loop.
    for (int attempt = 0; attempt < 300 && !challenge; ++attempt) {
      const auto status = co_await initialize_status(*http, server_url, std::nullopt, &challenge);
      if (status == 0) {
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::use_awaitable);
      } else {
        EXPECT_EQ(status, 401);
      }
    }
    if (!challenge) {
      ADD_FAILURE() << "the SDK server did not come up";
      co_return;
    }

    // Discovery from the challenge, dynamic registration, PKCE, the authorization URL.
    AuthorizationOptions start;
    // Port 0 lets the system choose a free loopback port for the redirect listener.
    start.loopback_port = 0;
    // No fixed client and no scopes are given. The client therefore comes from dynamic
    // registration and the scope from the server's resource metadata, which yields mcp:tools
    // below.
    auto started = co_await begin_authorization(std::nullopt, server_url, {}, challenge, start);
    if (!started) {
      ADD_FAILURE() << started.error();
      co_return;
    }
    PendingAuthorization& pending = *started;
    const std::string auth_base = "http://localhost:" + std::to_string(auth_port);
    EXPECT_TRUE(pending.authorize_url.starts_with(auth_base + "/authorize?response_type=code&client_id="))
        << pending.authorize_url;
    auto params = query_of(pending.authorize_url);
    // The eight parameters checked one by one below: response_type, client_id, redirect_uri,
    // state, code_challenge, code_challenge_method, scope and resource.
    EXPECT_EQ(params.size(), 8u);
    EXPECT_EQ(params["response_type"], "code");
    EXPECT_EQ(params["client_id"], pending.client.client_id);
    EXPECT_FALSE(pending.client.client_id.empty());
    EXPECT_EQ(params["redirect_uri"], pending.redirect_uri);
    EXPECT_EQ(params["state"], pending.state);
    // 43 characters is unpadded base64url of a 32-byte SHA-256 digest: 256 bits make 42 full
    // six-bit groups plus one padded group.
    EXPECT_EQ(params["code_challenge"].size(), 43u);
    EXPECT_EQ(params["code_challenge_method"], "S256");
    EXPECT_EQ(params["scope"], "mcp:tools");
    EXPECT_EQ(params["resource"], server_url);
    // 86 characters lies within the 43–128 length that PKCE allows for a verifier.
    EXPECT_EQ(pending.code_verifier.size(), 86u);
    EXPECT_EQ(pending.metadata.token_endpoint, auth_base + "/token");

    // The browser: the authorization server redirects at once to the loopback listener.
    platform::HttpRequest authorize(pending.authorize_url);
    // Redirects are not followed so that the 302 and its Location can be read. The loopback
    // listener only starts serving further down.
    authorize.follow_redirects = false;
    auto redirect = co_await http->fetch(std::move(authorize));
    if (!redirect || redirect->status != 302) {
      ADD_FAILURE() << "no redirect from /authorize: " << (redirect ? redirect->body : redirect.error().chain_text());
      co_return;
    }
    std::string location;
    for (const auto& header : redirect->headers) {
      // Header names are compared case-insensitively, because the server may send "Location" in
      // any case.
      if (platform::iequals_ascii(header.name, "location")) location = header.value;
    }
    EXPECT_TRUE(location.starts_with(pending.redirect_uri + "?")) << location;
    std::string target;
    // The one-shot server is spawned before the fetch so that the browser's request finds an
    // accepting listener. The fetch completes only after the reply is written, and by then target
    // has been filled.
    asio::co_spawn(executor, serve_redirect(pending.listener, target), asio::detached);
    auto landed = co_await http->fetch(platform::HttpRequest(location));
    EXPECT_TRUE(landed && landed->body == "signed in");
    const auto callback = parse_callback_request(target);
    EXPECT_FALSE(callback.contains("error"));
    // The count check avoids at() throwing when the callback carries no state; an empty string
    // then fails the comparison instead.
    EXPECT_EQ(callback.count("state") ? callback.at("state") : "", pending.state);
    if (!callback.contains("code")) {
      ADD_FAILURE() << "no code in " << target;
      co_return;
    }

    // The code exchange, as the sign-in completion sends it.
    TokenForm form = {{"grant_type", "authorization_code"},
                      {"code", callback.at("code")},
                      {"redirect_uri", pending.redirect_uri},
                      {"client_id", pending.client.client_id},
                      {"code_verifier", pending.code_verifier}};
    // A client secret is sent only when registration handed one back.
    if (pending.client.client_secret) form.emplace_back("client_secret", *pending.client.client_secret);
    // The resource parameter repeats the one sent to /authorize, so the token is issued for the
    // same server.
    form.emplace_back("resource", pending.resource);
    auto reply = co_await exchange_token(pending.metadata.token_endpoint, std::move(form));
    if (!reply) {
      ADD_FAILURE() << reply.error();
      co_return;
    }
    // The example server issues tokens that expire after one hour.
    EXPECT_EQ(reply->expires_in, 3600u);
    const TokenSet tokens = TokenSet::from_response(*reply, std::nullopt, pending.client,
                                                    pending.metadata.token_endpoint, pending.scopes);
    EXPECT_EQ(tokens.token_type, "bearer");
    // The sign-in is stored under the name "sdk-demo" together with the server URL. That URL is
    // what a later load is checked against.
    auto saved = co_await sign_ins.save_sign_in("sdk-demo", server_url, tokens);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().to_string());

    // The next connect: loaded from the keyring, not due, accepted by the server.
    auto loaded = co_await sign_ins.load_for_connect("sdk-demo", server_url);
    // The token is an hour away from expiry, so the load returns exactly what was saved without
    // renewing it.
    EXPECT_EQ(loaded, tokens);
    const std::optional<std::string> bearer = loaded ? std::optional(loaded->access_token) : std::nullopt;
    const auto accepted = co_await initialize_status(*http, server_url, bearer);
    EXPECT_EQ(accepted, 200);
    // The example server answers a token it never issued with 500, not 401.
    const std::optional<std::string> forged = "forged";
    const auto refused = co_await initialize_status(*http, server_url, forged);
    EXPECT_NE(refused, 200);

    // A server of the same name at another URL gets nothing.
    const std::string elsewhere = "http://127.0.0.1:" + std::to_string(mcp_port) + "/mcp";
    const auto other = co_await sign_ins.load_for_connect("sdk-demo", elsewhere);
    EXPECT_FALSE(other);

    // Renewal before expiry, at a token endpoint that issues refresh tokens.
    morvaine::testing::ScriptedHttpServer token_server;
    token_server.enqueue(morvaine::testing::ScriptedReply::json(
        200, R"({"access_token":"renewed","refresh_token":"rt-2","expires_in":600,"token_type":"Bearer"})"));
    // A copy that expires in 30 s, holds the refresh token "rt-1" and points at the scripted
    // endpoint. The load that follows counts it as due and makes exactly one refresh request,
    // which returns "renewed" and "rt-2".
    TokenSet due = tokens;
    due.refresh_token = "rt-1";
    due.expires_at = unix_seconds_now() + 30;
    due.token_endpoint = token_server.url("/token");
    auto stored_due = co_await sign_ins.save_sign_in("sdk-demo", server_url, due);
    EXPECT_TRUE(stored_due);
    auto renewed = co_await sign_ins.load_for_connect("sdk-demo", server_url);
    EXPECT_TRUE(renewed && renewed->access_token == "renewed" && renewed->refresh_token == "rt-2");
    // Reading the stored sign-in back gives the renewed set, which shows the refresh result was
    // saved, not just returned.
    const auto reloaded = co_await sign_ins.load_sign_in("sdk-demo", server_url);
    EXPECT_EQ(reloaded, renewed);
    const auto refresh = token_server.requests();
    EXPECT_EQ(refresh.size(), 1u);
    if (!refresh.empty()) {
      // The exact form of the refresh: grant type, the old refresh token and the percent-encoded
      // client id, in that order.
      EXPECT_EQ(refresh[0].body, "grant_type=refresh_token&refresh_token=rt-1&client_id=" +
                                     percent_encode(pending.client.client_id));
    }
    // Removes the stored sign-in so the keyring keeps nothing from this run.
    auto removed = co_await sign_ins.delete_sign_in("sdk-demo");
    EXPECT_TRUE(removed);
  }());
}

}  // namespace
}  // namespace morvaine::mcp
