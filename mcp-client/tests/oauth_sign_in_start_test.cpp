// Starting a sign-in against a scripted authorization server: discovery, the checks on
// what discovery is told, the choice of client, the loopback listener and the exact
// authorization URL.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morvaine/mcp/authorization.hpp"
#include "morvaine/platform/ids.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "morvaine/testing/scoped_env.hpp"

namespace morvaine::mcp {
namespace {

using morvaine::testing::ReceivedRequest;
using morvaine::testing::ScriptedHttpServer;
using morvaine::testing::ScriptedReply;

// Computes the S256 challenge independently: SHA-256 of the verifier, then unpadded base64url.
// Each byte adds 8 bits to the accumulator and every full 6-bit group is emitted. Only the low
// `count` bits matter, so unsigned overflow of the high bits does no harm. The 32 digest bytes
// give 42 characters with 4 bits left over, and those are shifted up into a 43rd.
std::string challenge_of(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char byte : digest) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      out.push_back(kAlphabet[(bits >> (count - 6)) & 63]);
      count -= 6;
    }
  }
  // Leftover bits are padded with zero bits on the right to make a final six-bit group.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

class SignInStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each request is answered by exact match on its target, query included, and an unknown target
    // gets 404. The lock guards routes_, which tests change between calls while the server thread
    // reads it.
    http_.on_request([this](const ReceivedRequest& request) {
      std::lock_guard lock(mutex_);
      const auto it = routes_.find(request.target);
      return it == routes_.end() ? ScriptedReply::text(404, "not here") : it->second;
    });
  }

  void route(const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    // insert_or_assign lets a later route replace an earlier one. Tests rely on this to override
    // parts of serve_standard, or to call it again and restore the good documents.
    routes_.insert_or_assign(path, std::move(reply));
  }
  void route_json(const std::string& path, const std::string& body) { route(path, ScriptedReply::json(200, body)); }

  std::string url(std::string_view path = "") const { return http_.url(path); }

  //! The server at /mcp with its resource metadata at /prm naming the authorization
  //! server at /as, which registers clients.
  void serve_standard(std::string_view extra_as_members = "") {
    // The resource metadata names /mcp as the resource, /as as the only authorization server and
    // mcp:tools as the scope.
    route_json("/prm", R"({"resource":")" + url("/mcp") + R"(","authorization_servers":[")" + url("/as") +
                           R"("],"scopes_supported":["mcp:tools"]})");
    serve_auth_server("/.well-known/oauth-authorization-server/as", url("/as"), extra_as_members);
    // Registration answers 201 with both an id and a secret.
    route("/as/register", ScriptedReply::json(201, R"({"client_id":"registered-id","client_secret":"rs"})"));
  }

  void serve_auth_server(const std::string& path, const std::string& issuer, std::string_view extra_members = "") {
    // Authorization-server metadata with every endpoint under /as and S256 as the only PKCE
    // method. extra_members is spliced in before the closing brace, so it must start with a comma.
    route_json(path, R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + url("/as/authorize") +
                         R"(","token_endpoint":")" + url("/as/token") + R"(","registration_endpoint":")" +
                         url("/as/register") + R"(","code_challenge_methods_supported":["S256"])" +
                         std::string(extra_members) + "}");
  }

  // A challenge whose resource_metadata points at /prm, so discovery starts from that document.
  std::string challenge() const { return R"(Bearer error="invalid_token", resource_metadata=")" + url("/prm") + "\""; }

  McpResult<PendingAuthorization> begin(std::optional<std::string> www_authenticate,
                                        std::optional<ClientCredentials> static_client = std::nullopt,
                                        std::vector<std::string> scopes = {}, std::uint16_t port = 0,
                                        std::optional<std::string> server_url = std::nullopt) {
    AuthorizationOptions options;
    options.loopback_port = port;
    // A generous timeout keeps a slow machine from failing discovery.
    options.http.timeout = std::chrono::seconds(20);
    auto task = begin_authorization(std::move(static_client), server_url.value_or(url("/mcp")), std::move(scopes),
                                    std::move(www_authenticate), options);
    std::optional<McpResult<PendingAuthorization>> out;
    std::exception_ptr failure;
    auto wrapper = [](boost::asio::awaitable<McpResult<PendingAuthorization>> inner,
                      std::optional<McpResult<PendingAuthorization>>& result) -> boost::asio::awaitable<void> {
      result.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(io_, wrapper(std::move(task), out), [&](std::exception_ptr e) { failure = e; });
    // restart() is needed because run() leaves the context stopped once it runs out of work, and
    // one test may call begin several times.
    io_.restart();
    io_.run();
    // An exception thrown inside the coroutine is rethrown here so that it fails the test visibly.
    if (failure) std::rethrow_exception(failure);
    // out is set whenever the coroutine finished without an exception, which the rethrow above
    // ensures.
    return std::move(*out);
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : http_.requests()) out.push_back(request.target);
    return out;
  }

  // Returns the first request made to the target, or nothing if it was never asked for.
  std::optional<ReceivedRequest> request_to(std::string_view target) const {
    for (const auto& request : http_.requests()) {
      if (request.target == target) return request;
    }
    return std::nullopt;
  }

  // The context outlives every listener a test receives.
  boost::asio::io_context io_;
  ScriptedHttpServer http_;
  // Cleared by default so that no brokered provider list is consulted. Tests that need one set it
  // through env_.
  morvaine::testing::ScopedEnv env_{"MORVAINE_API_URL", ""};
  std::mutex mutex_;
  std::map<std::string, ScriptedReply> routes_;
};

TEST_F(SignInStart, RegistersAClientAndBuildsTheExactUrl) {
  serve_standard();
  // An authorization endpoint with a query keeps it; ours follows with "&".
  route_json("/.well-known/oauth-authorization-server/as",
             R"({"issuer":")" + url("/as/") + R"(","authorization_endpoint":")" + url("/as/authorize?tenant=7") +
                 R"(","token_endpoint":")" + url("/as/token") + R"(","registration_endpoint":")" +
                 url("/as/register") + R"(","grant_types_supported":["authorization_code"]})");
  auto pending = begin(challenge());
  ASSERT_TRUE(pending) << pending.error();

  // The exact order of requests: the challenge's metadata, then the well-known document with the
  // issuer path /as inserted, then registration. No other candidate is tried once one succeeds.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/prm", "/.well-known/oauth-authorization-server/as", "/as/register"}));
  const std::uint16_t port = pending->listener.local_endpoint().port();
  EXPECT_TRUE(pending->listener.is_open());
  EXPECT_EQ(pending->listener.local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_EQ(pending->redirect_uri, "http://127.0.0.1:" + std::to_string(port) + "/callback");
  EXPECT_TRUE(platform::parse_uuid(pending->state)) << pending->state;
  EXPECT_EQ(pending->code_verifier.size(), 86u);
  EXPECT_EQ(pending->client, (ClientCredentials{"registered-id", "rs"}));
  EXPECT_EQ(pending->metadata.token_endpoint, url("/as/token"));
  // No scopes were given, so they come from scopes_supported in the resource metadata.
  EXPECT_EQ(pending->scopes, std::vector<std::string>{"mcp:tools"});
  EXPECT_EQ(pending->resource, url("/mcp"));

  const std::string challenge = challenge_of(pending->code_verifier);
  EXPECT_EQ(challenge.size(), 43u);
  // The endpoint's own "?tenant=7" is kept and the parameters follow with "&". The colon in
  // mcp:tools is encoded as %3A. This metadata's issuer has a trailing slash and lists no PKCE
  // methods, and neither of these stops the sign-in.
  EXPECT_EQ(pending->authorize_url,
            url("/as/authorize?tenant=7") + "&response_type=code&client_id=registered-id&redirect_uri=" +
                percent_encode(pending->redirect_uri) + "&state=" + pending->state + "&code_challenge=" + challenge +
                "&code_challenge_method=S256&scope=mcp%3Atools&resource=" + percent_encode(url("/mcp")));

  const auto registration = request_to("/as/register");
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->header("content-type"), "application/json");
  // The registration is sent as JSON for a native app with no token endpoint authentication, with
  // the loopback redirect URI and the scope.
  EXPECT_EQ(registration->body,
            R"({"application_type":"native","client_name":"Morvaine","client_uri":"https://morvaine.dev",)"
            R"("grant_types":["authorization_code"],"redirect_uris":[")" +
                pending->redirect_uri + R"("],"response_types":["code"],"scope":"mcp:tools",)"
                                        R"("token_endpoint_auth_method":"none"})");
}

TEST_F(SignInStart, DiscoveryRoads) {
  // Without a challenge the resource's own well-known document is found.
  serve_standard();
  route_json("/.well-known/oauth-protected-resource/mcp",
             R"({"resource":")" + url("/mcp") + R"(","authorization_servers":[")" + url("/as") + R"("]})");
  // A challenge without resource_metadata makes discovery use the resource's path-based well-known
  // document.
  auto without_challenge = begin(std::string(R"(Bearer realm="x")"));
  ASSERT_TRUE(without_challenge) << without_challenge.error();
  EXPECT_EQ(targets().front(), "/.well-known/oauth-protected-resource/mcp");
  // That document lists no scopes_supported and none were given, so the URL carries no scope
  // parameter and resource is its last parameter.
  EXPECT_TRUE(without_challenge->scopes.empty());
  EXPECT_EQ(without_challenge->authorize_url.find("&scope="), std::string::npos);
  EXPECT_TRUE(without_challenge->authorize_url.ends_with("&resource=" + percent_encode(url("/mcp"))));
}

TEST_F(SignInStart, ChallengeDocumentMissingFallsBackToTheServerUrl) {
  // The named document answers 404: no well-known document is tried, the server URL is
  // the authorization-server base, and the origin's document (whose issuer is the
  // origin) is found after the path-based candidates fail.
  serve_auth_server("/.well-known/oauth-authorization-server", url());
  route("/as/register", ScriptedReply::json(201, R"({"client_id":"c"})"));
  auto pending = begin(challenge(), std::nullopt, {"read", "write"});
  ASSERT_TRUE(pending) << pending.error();
  // After the 404 on /prm, the issuer /mcp is tried in this order: the path inserted after the
  // well-known prefix, the path followed by the well-known suffix, then the origin's root
  // document. The root document is served with the origin as issuer.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/prm", "/.well-known/oauth-authorization-server/mcp",
                                                 "/mcp/.well-known/oauth-authorization-server",
                                                 "/.well-known/oauth-authorization-server", "/as/register"}));
  EXPECT_EQ(pending->resource, url("/mcp"));
  // Given scopes are joined with a space, which is encoded as %20.
  EXPECT_NE(pending->authorize_url.find("&scope=read%20write&resource="), std::string::npos);
  // This registration returned no secret, so the client has none.
  EXPECT_FALSE(pending->client.client_secret);
}

TEST_F(SignInStart, DiscoveryFailures) {
  auto nothing = begin(challenge());
  ASSERT_FALSE(nothing);
  // With nothing served, every candidate fails, and the error names the last one tried, the
  // origin's openid-configuration.
  EXPECT_EQ(nothing.error().to_string(),
            "transport error: authorization-server metadata: " + url("/.well-known/openid-configuration") +
                ": http 404 Not Found");

  // A server URL without a scheme yields no candidate URLs at all.
  auto no_candidates = begin(std::nullopt, std::nullopt, {}, 0, std::string("localhost/mcp"));
  ASSERT_FALSE(no_candidates);
  EXPECT_EQ(no_candidates.error().to_string(), "transport error: authorization-server metadata: no candidate urls");

  // Each of the six candidates answers with something unusable: a missing field, broken JSON, an
  // empty body or an empty object. The reported error is the one from the last candidate.
  route_json("/.well-known/oauth-authorization-server/mcp", R"({"issuer":"x"})");
  route_json("/mcp/.well-known/oauth-authorization-server", "[");
  route_json("/.well-known/oauth-authorization-server", R"({"issuer":"x","authorization_endpoint":"a"})");
  route_json("/.well-known/openid-configuration/mcp", "");
  route_json("/mcp/.well-known/openid-configuration", "{}");
  route_json("/.well-known/openid-configuration", R"({"issuer":"x","token_endpoint":"t"})");
  auto unreadable = begin(std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(), "transport error: authorization-server metadata: " +
                                                url("/.well-known/openid-configuration") +
                                                ": missing field `authorization_endpoint` at line 1 column 35");
}

TEST_F(SignInStart, RefusesMetadataThatDescribesSomethingElse) {
  // An issuer other than the one the document was looked up for.
  serve_standard();
  // The issuer inside the document must equal the server it was looked up for.
  serve_auth_server("/.well-known/oauth-authorization-server/as", "https://attacker.example");
  auto wrong_issuer = begin(challenge());
  ASSERT_FALSE(wrong_issuer);
  EXPECT_EQ(wrong_issuer.error().to_string(),
            "transport error: authorization-server metadata: " + url("/.well-known/oauth-authorization-server/as") +
                ": issuer https://attacker.example does not match " + url("/as"));

  // Resource metadata for another server.
  serve_standard();
  route_json("/prm", R"({"resource":"https://other.example/mcp","authorization_servers":[")" + url("/as") + R"("]})");
  auto wrong_resource = begin(challenge());
  ASSERT_FALSE(wrong_resource);
  EXPECT_EQ(wrong_resource.error().to_string(),
            "transport error: protected-resource metadata: resource https://other.example/mcp does not match " +
                url("/mcp"));
  // A resource mismatch stops the sign-in before any client registration.
  EXPECT_FALSE(request_to("/as/register"));

  // A server that lists its PKCE methods without S256.
  serve_standard(R"(,"code_challenge_methods_supported":["plain"])");
  // The metadata is overridden to list only "plain" and to drop the registration endpoint.
  route_json("/.well-known/oauth-authorization-server/as",
             R"({"issuer":")" + url("/as") + R"(","authorization_endpoint":")" + url("/as/authorize") +
                 R"(","token_endpoint":")" + url("/as/token") + R"(","code_challenge_methods_supported":["plain"]})");
  auto no_s256 = begin(challenge());
  ASSERT_FALSE(no_s256);
  // Listing PKCE methods without S256 is refused as a protocol error, unlike the earlier test
  // where no list at all was accepted.
  EXPECT_EQ(no_s256.error().to_string(),
            "protocol error: authorization server " + url("/as") + " does not offer PKCE with S256");
}

TEST_F(SignInStart, RefusesEndpointsThatAreNotHttps) {
  // The browser is never sent to a script or a file, and the code and the verifier never
  // go in the clear to another machine; a plain-http authorization server elsewhere is
  // not even asked.
  struct Case {
    std::string_view name;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string refused;
  };
  const std::string not_https = " is not https (plain http is allowed only on a loopback host)";
  const Case cases[] = {
      {"script", "javascript:alert(document.cookie)", url("/as/token"),
       "authorization_endpoint javascript:alert(document.cookie)" + not_https},
      {"file", "file:///etc/passwd", url("/as/token"), "authorization_endpoint file:///etc/passwd" + not_https},
      {"clear token endpoint elsewhere", url("/as/authorize"), "http://192.0.2.1/token",
       "token_endpoint http://192.0.2.1/token" + not_https},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    serve_standard();
    route_json("/.well-known/oauth-authorization-server/as",
               R"({"issuer":")" + url("/as") + R"(","authorization_endpoint":")" + c.authorization_endpoint +
                   R"(","token_endpoint":")" + c.token_endpoint + R"(","registration_endpoint":")" +
                   url("/as/register") + R"("})");
    // Requests are counted from here, because the server's log spans every loop iteration.
    const auto asked = http_.requests().size();
    auto pending = begin(challenge());
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().to_string(), "transport error: authorization-server metadata: " +
                                               url("/.well-known/oauth-authorization-server/as") + ": " + c.refused);
    // Only /prm and the metadata document were asked for, so no registration was attempted.
    EXPECT_EQ(http_.requests().size() - asked, 2u) << "no registration";
  }

  serve_standard();
  // The authorization server itself is plain http on a non-loopback host. The error quotes a
  // candidate URL under it, but the URL is refused by its scheme.
  route_json("/prm", R"({"resource":")" + url("/mcp") + R"(","authorization_servers":["http://192.0.2.1/as"]})");
  auto clear_server = begin(challenge());
  ASSERT_FALSE(clear_server);
  EXPECT_EQ(clear_server.error().to_string(),
            "transport error: authorization-server metadata: http://192.0.2.1/.well-known/openid-configuration" +
                not_https);
}

TEST_F(SignInStart, TheClientsWayToAuthenticateAtTheTokenEndpoint) {
  // Basic when the registration says so, or when the metadata offers it and not the
  // form; the form otherwise, and always for a brokered client.
  struct Case {
    std::string_view name;
    std::string as_members;
    std::string registration;
    std::optional<ClientCredentials> fixed;
    std::optional<std::string> method;
  };
  // The metadata offers only the basic method.
  const std::string basic_only = R"(,"token_endpoint_auth_methods_supported":["client_secret_basic"])";
  const Case cases[] = {
      {"fixed client, metadata offers only basic", basic_only, "", ClientCredentials{"fixed", "s"},
       "client_secret_basic"},
      {"fixed client, metadata offers both",
       R"(,"token_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post"])", "",
       ClientCredentials{"fixed", "s"}, std::nullopt},
      {"fixed client, metadata silent", "", "", ClientCredentials{"fixed", "s"}, std::nullopt},
      {"registration names basic", "",
       R"({"client_id":"r","client_secret":"s","token_endpoint_auth_method":"client_secret_basic"})", std::nullopt,
       "client_secret_basic"},
      {"registration's word wins", basic_only,
       R"({"client_id":"r","client_secret":"s","token_endpoint_auth_method":"client_secret_post"})", std::nullopt,
       "client_secret_post"},
      {"registered without a word, metadata offers only basic", basic_only, R"({"client_id":"r","client_secret":"s"})",
       std::nullopt, "client_secret_basic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    serve_standard(c.as_members);
    // An empty registration keeps serve_standard's reply, which names no method.
    if (!c.registration.empty()) route("/as/register", ScriptedReply::json(201, c.registration));
    auto pending = begin(challenge(), c.fixed);
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(pending->client.token_endpoint_auth_method, c.method);
  }

  // A brokered client's token endpoint is the provider's.
  serve_standard(basic_only);
  // With the variable set, the provider list is fetched from its /v1/mcp/oauth/providers path, and
  // the matching provider's credentials are used without registering.
  env_.set("MORVAINE_API_URL", url("/api").c_str());
  route_json("/api/v1/mcp/oauth/providers", R"([{"issuer":")" + url("/as") + R"(","client_id":"b","client_secret":"s",)"
                                            R"("redirect_uri":"https://broker/cb","token_endpoint":")" +
                                            url("/broker/token") + R"("}])");
  auto brokered = begin(challenge());
  ASSERT_TRUE(brokered) << brokered.error();
  // The expected client names no method, even though the metadata offers only basic.
  EXPECT_EQ(brokered->client, (ClientCredentials{"b", "s"}));
}

TEST_F(SignInStart, TheFixedPortIsFreeAgainRightAfterASignIn) {
  serve_standard();
  using tcp = boost::asio::ip::tcp;
  std::uint16_t fixed = 0;
  {
    // Binding port 0 and closing the socket again yields a port that is very likely free to reuse
    // as the fixed one.
    tcp::acceptor probe(io_, {boost::asio::ip::address_v4::loopback(), 0});
    fixed = probe.local_endpoint().port();
  }
  auto first = begin(challenge(), std::nullopt, {}, fixed);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->listener.local_endpoint().port(), fixed);
  // The browser's redirect, closed first by the listener's side as the sign-in's
  // completion does: that connection waits out TIME-WAIT on the fixed port.
  tcp::socket browser(io_);
  browser.connect({boost::asio::ip::address_v4::loopback(), fixed});
  tcp::socket served = first->listener.accept();
  // The listener's side closes first, so the TIME-WAIT state stays on the fixed port, as it does
  // after a real sign-in.
  served.shutdown(tcp::socket::shutdown_both);
  served.close();
  char byte = 0;
  boost::system::error_code ec;
  browser.read_some(boost::asio::buffer(&byte, 1), ec);
  // The browser sees end of file, which confirms that the close reached it before the port is
  // reused.
  EXPECT_EQ(ec, boost::asio::error::eof);
  browser.close();
  first->listener.close();

  // The second start must bind the same fixed port, not fall back to another one.
  auto second = begin(challenge(), std::nullopt, {}, fixed);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->listener.local_endpoint().port(), fixed);
  EXPECT_EQ(second->redirect_uri, "http://127.0.0.1:" + std::to_string(fixed) + "/callback");
}

TEST(ResourceMatchesServer, SameOriginAndPathAtOrBelow) {
  struct Case {
    std::string_view resource, server;
    bool matches;
  };
  const Case cases[] = {
      {"https://h/mcp", "https://h/mcp", true},
      {"https://h/mcp/", "https://h/mcp", true},
      {"https://h", "https://h/mcp", true},
      {"https://H:443/", "https://h/mcp", true},
      {"https://h/mcp", "https://h/mcp/sub", true},
      {"https://h/mc", "https://h/mcp", false},
      {"https://h/mcp/sub", "https://h/mcp", false},
      {"http://h/mcp", "https://h/mcp", false},
      {"https://h:8443/mcp", "https://h/mcp", false},
      {"https://evil.h/mcp", "https://h/mcp", false},
      // Read as a URL, not as text: dot segments, percent-encoding and IDNA.
      {"https://h/a/../mcp", "https://h/mcp", true},
      {"https://h/mcp", "https://h/mcp/../other", false},
      {"https://B\u00dcCHER.example/mcp", "https://xn--bcher-kva.example/mcp", true},
      {"https://h/%6Dcp", "https://h/mcp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resource_matches_server(c.resource, c.server), c.matches) << c.resource << " for " << c.server;
  }
}

TEST_F(SignInStart, FixedClientOrManualClient) {
  serve_standard();
  // A fixed client with an id skips registration completely.
  auto fixed = begin(challenge(), ClientCredentials{"fixed-id", std::nullopt});
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->client, (ClientCredentials{"fixed-id", std::nullopt}));
  EXPECT_FALSE(request_to("/as/register"));

  // An empty fixed client id is no fixed client; a refused registration needs a manual one.
  route("/as/register", ScriptedReply::json(400, R"({"error":"invalid_redirect_uri","error_description":"nope"})"));
  // An empty id counts as no fixed client, so registration is tried. When it is refused, the error
  // asks for a manual client and carries the server, a loopback redirect URI, the scopes and the
  // reason.
  auto refused = begin(challenge(), ClientCredentials{"", "ignored"});
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), McpError::Kind::ManualClientRequired);
  const McpError error = refused.error();  // `error()` returns a copy
  const auto& manual = error.manual();
  EXPECT_EQ(manual.authorization_server, url("/as"));
  EXPECT_TRUE(manual.redirect_uri.starts_with("http://127.0.0.1:")) << manual.redirect_uri;
  EXPECT_EQ(manual.scopes, std::vector<std::string>{"mcp:tools"});
  EXPECT_EQ(manual.detail,
            "transport error: client registration: http 400 Bad Request: invalid_redirect_uri: nope");

  // A registration reply without client_id cannot be read, and that is also reported as needing a
  // manual client.
  route("/as/register", ScriptedReply::json(201, R"({"client_secret":"s"})"));
  auto unreadable = begin(challenge());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().manual().detail,
            "protocol error: client registration: missing field `client_id` at line 1 column 21");

  // Metadata without a registration endpoint gives a message that a client id must be created at
  // the server.
  route_json("/.well-known/oauth-authorization-server/as",
             R"({"issuer":")" + url("/as") + R"(","authorization_endpoint":")" + url("/as/authorize") +
                 R"(","token_endpoint":")" + url("/as/token") + R"("})");
  auto no_registration = begin(challenge());
  ASSERT_FALSE(no_registration);
  EXPECT_EQ(no_registration.error().to_string(),
            "this server does not register clients automatically, so it needs a client id created at " + url("/as") +
                ": This provider does not offer automatic app registration.");
}

TEST_F(SignInStart, BrokeredProviders) {
  serve_standard();
  // The trailing slashes after /api are dropped, since the request still lands on the route under
  // /api.
  env_.set("MORVAINE_API_URL", (url("/api") + "//").c_str());
  const std::string as = url("/as");
  const std::string resource = url("/mcp");
  // Three providers for the same authorization server: one without a resource, whose issuer has a
  // trailing slash, one for another resource, and one whose resource "/mcp/" matches the server.
  // The metadata names /mcp, so the third is chosen.
  route_json("/api/v1/mcp/oauth/providers",
             R"([{"issuer":")" + as + R"(/","client_id":"no-resource","redirect_uri":"https://broker/cb",)"
             R"("token_endpoint":"https://broker/token-a"},)"
             R"({"issuer":")" + as + R"(","client_id":"other-resource","redirect_uri":"https://broker/cb",)"
             R"("token_endpoint":"https://broker/token-b","resource":"https://elsewhere/mcp"},)"
             R"({"issuer":")" + as + R"(","client_id":"matching","redirect_uri":"https://broker/cb",)"
             R"("token_endpoint":"https://broker/token-c","client_secret":"broker-secret","resource":")" + resource +
             R"(/","scopes":["broker-scope"]}])");
  auto matched = begin(challenge());
  ASSERT_TRUE(matched) << matched.error();
  EXPECT_EQ(matched->client, (ClientCredentials{"matching", "broker-secret"}));
  // A brokered provider's token endpoint replaces the one from the metadata.
  EXPECT_EQ(matched->metadata.token_endpoint, "https://broker/token-c");
  // None were configured, so the broker's scopes replace those of the resource metadata.
  EXPECT_EQ(matched->scopes, std::vector<std::string>{"broker-scope"});
  EXPECT_TRUE(matched->redirect_uri.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(platform::parse_uuid(matched->state));
  EXPECT_FALSE(request_to("/as/register"));

  // Without a resource in the metadata, the provider without one is chosen; without a
  // secret, the broker's redirect and a state that carries the loopback port are used.
  route_json("/prm", R"({"authorization_servers":[")" + as + R"("]})");
  auto plain = begin(challenge(), std::nullopt, {"mine"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->client, (ClientCredentials{"no-resource", std::nullopt}));
  EXPECT_EQ(plain->scopes, std::vector<std::string>{"mine"});
  EXPECT_EQ(plain->redirect_uri, "https://broker/cb");
  const std::string port = std::to_string(plain->listener.local_endpoint().port());
  // The state is the loopback port, a "~" and a UUID. The broker's redirect URI ends elsewhere, so
  // the port travels in the state.
  ASSERT_TRUE(plain->state.starts_with(port + "~")) << plain->state;
  EXPECT_TRUE(platform::parse_uuid(plain->state.substr(port.size() + 1)));
  EXPECT_NE(plain->authorize_url.find("&redirect_uri=https%3A%2F%2Fbroker%2Fcb&state=" + port + "~"),
            std::string::npos);

  // A list that does not read is skipped: registration follows.
  route_json("/api/v1/mcp/oauth/providers", R"([{"issuer":")" + as + R"("}])");
  auto registered = begin(challenge());
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(registered->client.client_id, "registered-id");
}

TEST_F(SignInStart, BusyLoopbackPortFallsBackToAFreeOne) {
  serve_standard();
  // This acceptor holds the port open for the whole test, so the fixed port cannot be bound.
  boost::asio::ip::tcp::acceptor taken(io_, {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t busy = taken.local_endpoint().port();
  auto pending = begin(challenge(), std::nullopt, {}, busy);
  ASSERT_TRUE(pending) << pending.error();
  // The listener falls back to a system-chosen port, and the redirect URI follows that port.
  const std::uint16_t port = pending->listener.local_endpoint().port();
  EXPECT_NE(port, busy);
  EXPECT_EQ(pending->redirect_uri, "http://127.0.0.1:" + std::to_string(port) + "/callback");
}

TEST(Pkce, VerifierAndChallengeShapes) {
  const auto first = new_pkce_pair();
  const auto second = new_pkce_pair();
  // Each verifier is 86 characters from the base64url alphabet. Two calls give different
  // verifiers, and the challenge matches the independent S256 computation.
  EXPECT_EQ(first.verifier.size(), 86u);
  EXPECT_EQ(first.challenge, challenge_of(first.verifier));
  EXPECT_NE(first.verifier, second.verifier);
  EXPECT_EQ(first.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Space, slash, newline and each UTF-8 byte are encoded in upper-case hex, while the unreserved
  // "~" is kept.
  EXPECT_EQ(percent_encode("a b/~\n\xC3\xA9"), "a%20b%2F~%0A%C3%A9");
}

}  // namespace
}  // namespace morvaine::mcp
