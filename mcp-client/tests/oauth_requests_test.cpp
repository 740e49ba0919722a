/*
 * Tests the MCP client's OAuth helpers, partly against scripted local HTTP servers and partly on
 * fixed inputs. Each test runs a coroutine to completion with run_sync. It then checks the
 * returned value or the exact display text of the error and, where a ScriptedHttpServer is used,
 * the requests that server recorded. A server hands out its enqueued replies in order, so a test
 * enqueues exactly the replies its calls will take. Table-driven tests loop over a local Case
 * array and tag each failure with the case's name or input.
 */
#include <gtest/gtest.h>

#include <string>

#include "morvaine/mcp/oauth.hpp"
#include "morvaine/platform/base64.hpp"
#include "morvaine/testing/http_fixture.hpp"

namespace morvaine::mcp {
namespace {

using morvaine::testing::run_sync;
using morvaine::testing::ScriptedHttpServer;
using morvaine::testing::ScriptedReply;

// Runs exchange_token to completion on the test thread; the options default to an empty
// OAuthOptions, which tests replace only to change the timeout.
McpResult<TokenResponse> exchange(std::string endpoint, TokenForm form, OAuthOptions options = {}) {
  return run_sync(exchange_token(std::move(endpoint), std::move(form), options));
}

// The pairs must go out in the given order, form-encoded: a space becomes '+', '&', ':' and '/'
// are percent-encoded, '~' is sent as %7E while '*', '-', '.' and '_' stay literal, and bytes
// above ASCII are encoded one by one.
TEST(TokenEndpoint, PostsTheFormInOrderWithNothingElse) {
  ScriptedHttpServer server;
  // The unknown member "x" is ignored rather than refused, and 60 from expires_in lands in the
  // third field of the TokenResponse.
  server.enqueue(ScriptedReply::json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":60,"x":1})"));
  const TokenForm form = {{"grant_type", "authorization_code"},
                          {"code", "a b&c"},
                          {"redirect_uri", "http://127.0.0.1:1/callback"},
                          {"code_verifier", "*-._~\xC3\xA9"}};
  auto reply = exchange(server.url("/oauth/token/"), form);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (TokenResponse{"at", "rt", 60, std::nullopt}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The path keeps its trailing slash exactly as given in the endpoint.
  EXPECT_EQ(requests[0].target, "/oauth/token/");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  // No credentials are passed, so the request carries no authorization header, and no accept
  // header is added either.
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_FALSE(requests[0].header("accept"));
  EXPECT_EQ(requests[0].body,
            "grant_type=authorization_code&code=a+b%26c&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcallback&"
            "code_verifier=*-._%7E%C3%A9");
}

// Each case gets its own server so that no reply queued for one case can be taken by the next.
TEST(TokenEndpoint, RepliesAndTheirOutcomes) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string outcome;  //!< the access token, or the error's display text
  };
  // 1000 bytes must be cut to 300 in the shown text, while 300 two-byte sequences (600 bytes) are
  // shown whole, so the cut counts characters, not bytes.
  const std::string long_body(1000, 'x');
  std::string two_byte_body;
  for (int i = 0; i < 300; ++i) two_byte_body += "\xC3\xA9";
  // A non-2xx status shows the raw body after the status text, while on 200 a string "error"
  // member, or "ok":false, turns an access token into a failure. A non-string or null "error" is
  // ignored. Parse failures report line and column; for example, column 37 is where the quoted
  // "60" ends. Status 599 has no known reason phrase and an empty body, so the text ends in ": ".
  const Case cases[] = {
      {"error status shows the raw body", 400, R"({"error":"invalid_grant","error_description":"expired"})",
       R"(transport error: token endpoint: http 400 Bad Request: {"error":"invalid_grant","error_description":"expired"})"},
      {"error member wins over a token", 200, R"({"access_token":"a","error":"invalid_grant","error_description":"expired"})",
       "transport error: token endpoint: invalid_grant: expired"},
      {"ok false without error", 200, R"({"ok":false,"access_token":"a"})",
       "transport error: token endpoint: the request was refused without a reason"},
      {"ok false with error", 200, R"({"ok":false,"error":"denied","error_description":5})",
       "transport error: token endpoint: denied"},
      {"non-string error is ignored", 200, R"({"error":7,"access_token":"a7"})", "a7"},
      {"null error is ignored", 200, R"({"error":null,"ok":true,"access_token":"a8"})", "a8"},
      {"expires_in as text", 200, R"({"access_token":"a","expires_in":"60"})",
       "protocol error: token response: invalid type: string \"60\", expected u64 at line 1 column 37"},
      {"empty body", 200, "", "protocol error: token response: EOF while parsing a value at line 1 column 0"},
      {"trailing text", 200, R"({"access_token":"a"}x)", "protocol error: token response: trailing characters at line 1 column 21"},
      {"long body is cut to 300 characters", 503, long_body,
       "transport error: token endpoint: http 503 Service Unavailable: " + long_body.substr(0, 300)},
      {"300 two-byte characters are shown whole", 502, two_byte_body,
       "transport error: token endpoint: http 502 Bad Gateway: " + two_byte_body},
      {"status without a reason phrase", 599, "", "transport error: token endpoint: http 599 <unknown status code>: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server;
    server.enqueue(ScriptedReply::json(c.status, c.body));
    auto reply = exchange(server.url("/token"), {{"grant_type", "refresh_token"}});
    // One string holds both outcomes: the access token when the exchange succeeds, else the
    // error's full display text.
    EXPECT_EQ(reply ? reply->access_token : reply.error().to_string(), c.outcome);
  }
}

// The form already holds client_id and client_secret. Only with client_secret_basic and a secret
// does the secret leave the body and move into the Authorization header; client_id stays in the
// body in every case.
TEST(TokenEndpoint, AClientThatAuthenticatesWithBasicSendsItsSecretOnlyInTheHeader) {
  const TokenForm form = {{"grant_type", "refresh_token"},
                          {"refresh_token", "rt"},
                          {"client_id", "id 1:\xC3\xA9"},
                          {"client_secret", "s&+/"}};
  struct Case {
    std::string_view name;
    ClientCredentials client;
    std::optional<std::string> authorization;
    std::string body;
  };
  // RFC 6749 section 2.3.1: each part form-encoded, then "id:secret" in Base64.
  const std::string basic = "Basic " + platform::base64_encode("id+1%3A%C3%A9:s%26%2B%2F");
  // The body expected whenever no Basic header is sent: the whole form, client_secret included,
  // encoded just as in the header's parts.
  const std::string full_body =
      "grant_type=refresh_token&refresh_token=rt&client_id=id+1%3A%C3%A9&client_secret=s%26%2B%2F";
  // Without a method, or with client_secret_post, no header is sent; client_secret_basic with no
  // secret also sends no header and leaves the body untouched.
  const Case cases[] = {
      {"basic", {"id 1:\xC3\xA9", "s&+/", "client_secret_basic"}, basic,
       "grant_type=refresh_token&refresh_token=rt&client_id=id+1%3A%C3%A9"},
      {"post", {"id 1:\xC3\xA9", "s&+/", "client_secret_post"}, std::nullopt, full_body},
      {"no method", {"id 1:\xC3\xA9", "s&+/"}, std::nullopt, full_body},
      {"basic without a secret", {"id 1:\xC3\xA9", std::nullopt, "client_secret_basic"}, std::nullopt, full_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ScriptedHttpServer server;
    server.enqueue(ScriptedReply::json(200, R"({"access_token":"at"})"));
    // Calls exchange_token directly, with the client credentials as its third argument.
    auto reply = run_sync(exchange_token(server.url("/token"), form, c.client));
    ASSERT_TRUE(reply) << reply.error();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), c.authorization);
    EXPECT_EQ(requests[0].body, c.body);
  }
}

// The 307 is reported as a failure showing its status and an empty body, and the redirect target
// records no request, so the form with its client_secret is sent only to the first server.
TEST(TokenEndpoint, NeverFollowsARedirect) {
  ScriptedHttpServer elsewhere;
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::redirect(307, elsewhere.url("/steal")));
  auto reply = exchange(server.url("/token"), {{"client_secret", "s3cret"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "transport error: token endpoint: http 307 Temporary Redirect: ");
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A hanging reply starts but never ends; with a 300 ms timeout the exchange must give up with a
// transport error.
TEST(TokenEndpoint, SendFailuresAreTransportErrors) {
  ScriptedHttpServer server;
  ScriptedReply hanging = ScriptedReply::json(200, "{");
  hanging.ending = ScriptedReply::Ending::hang;
  server.enqueue(std::move(hanging));
  OAuthOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  auto timed_out = exchange(server.url("/token"), {}, quick);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), McpError::Kind::Transport);
  EXPECT_TRUE(timed_out.error().text().starts_with("token endpoint: ")) << timed_out.error();
  // The substring "imed out" matches both "Timed out" and "timed out".
  EXPECT_NE(timed_out.error().text().find("imed out"), std::string::npos) << timed_out.error();

  // An unparsable endpoint fails as a transport error with the same prefix; its wording past the
  // prefix is not pinned down.
  auto invalid = exchange("not a url", {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), McpError::Kind::Transport);
  EXPECT_TRUE(invalid.error().text().starts_with("token endpoint: ")) << invalid.error();

  // The code and the verifier never travel in the clear to another machine: refused
  // before any connection (a documentation address, which nothing answers).
  auto clear = exchange("http://192.0.2.1/token?x=1", {{"code", "c"}, {"code_verifier", "v"}});
  ASSERT_FALSE(clear);
  // The refusal names the URL without its query string "?x=1".
  EXPECT_EQ(clear.error().to_string(),
            "transport error: token endpoint: http://192.0.2.1/token is not https (plain http is allowed only on a "
            "loopback host)");
}

// The access token alone is kMaxOAuthReply bytes long, so the JSON around it pushes the body just
// past the cap.
TEST(TokenEndpoint, AReplyLargerThanTheCapFails) {
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::json(200, R"({"access_token":")" + std::string(kMaxOAuthReply, 'a') + R"("})"));
  auto reply = exchange(server.url("/token"), {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "transport error: token endpoint: the reply is larger than 1 MiB");
}

TEST(OAuthUrlRefusal, HttpsOrPlainHttpOnThisMachine) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://as.example/token", true},
      {"HTTPS://as.example/token", true},
      {"http://localhost:8080/token", true},
      {"http://LocalHost/token", true},
      {"http://127.0.0.1/token", true},
      {"http://127.9.8.7:1/token", true},
      {"http://[::1]:9/token", true},
      {"http://[0:0::1]/token", true},
      // Both the browser and the HTTP client read these as a loopback address.
      {"http://127.1/token", true},
      {"http://0x7f.0.0.1/token", true},
      {"http://as.example/token", false},
      {"http://169.254.169.254/latest/meta-data", false},
      {"http://localhost.as.example/token", false},
      {"http://127.0.0.1@as.example/token", false},
      // Read apart: the HTTP client takes what comes before a backslash as user info, a
      // browser takes the backslash as the start of the path.
      {"http://127.0.0.1\\@as.example/token", false},
      {"http://localhost\\@as.example/token", false},
      {"http://[::1]\\@as.example/token", false},
      {"http://as.example\\@127.0.0.1/token", false},
      {"http://127.0.0.1%2f@as.example/token", false},
      {"http://[::ffff:7f00:1]/token", false},
      {"http://128.0.0.1/token", false},
      {"javascript:alert(document.cookie)", false},
      {"file:///etc/passwd", false},
      {"ftp://localhost/x", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // oauth_url_refusal yields no text when the URL is allowed, so an empty result means allowed.
    EXPECT_EQ(!run_sync(oauth_url_refusal(std::string(c.url))).has_value(), c.allowed) << c.url;
  }
  // A non-http scheme gets the same wording as plain http to another host, with the URL repeated
  // in front.
  EXPECT_EQ(run_sync(oauth_url_refusal("javascript:alert(1)")),
            "javascript:alert(1) is not https (plain http is allowed only on a loopback host)");
}

// token_reply_error returns a reason only for a JSON object that refuses the request. An empty
// "error" still counts as a refusal and yields "". Only a boolean false for "ok" counts, and
// arrays and non-JSON give nullopt.
TEST(TokenReplyError, ReadsOAuthErrorsOfSuccessfulReplies) {
  struct Case {
    std::string_view body;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"error":"e","error_description":"d"})", "e: d"},
      {R"({"error":"","error_description":null})", ""},
      {R"({"ok":false})", "the request was refused without a reason"},
      {R"({"ok":"false"})", std::nullopt},
      {R"([{"error":"e"}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_reply_error(c.body), c.error) << c.body;
  }
}

// Values may be quoted or bare, and spaces are allowed around '='. A bare value ends at a comma
// but keeps a tab. An unclosed quote is trimmed of spaces. An empty value gives nullopt, and the
// name must be lowercase. When the name first appears inside another parameter's quoted value with
// no '=' after it, the result is nullopt and the later parameter is not used.
TEST(ResourceMetadataFromChallenge, FindsTheFirstParameter) {
  struct Case {
    std::string_view challenge;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {R"(Bearer realm="mcp", resource_metadata="https://h/.well-known/oauth-protected-resource")",
       "https://h/.well-known/oauth-protected-resource"},
      {R"(Bearer resource_metadata=https://h/prm, scope="a")", "https://h/prm"},
      {"Bearer resource_metadata=https://h/a\tb", "https://h/a\tb"},
      {R"(Bearer resource_metadata = "https://h/prm")", "https://h/prm"},
      {R"(Bearer resource_metadata="  https://h/open )", "https://h/open"},
      {R"(Bearer resource_metadata="")", std::nullopt},
      {R"(Bearer RESOURCE_METADATA="https://h/prm")", std::nullopt},
      {R"(Bearer error="resource_metadata missing", resource_metadata="https://h/prm")", std::nullopt},
      {R"(Bearer realm="x")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resource_metadata_from_challenge(c.challenge), c.url) << c.challenge;
  }
}

// An issuer with no path yields one URL, with its trailing slashes dropped. An issuer with a path
// yields three URLs in order: the well-known segment inserted before the path, appended after it,
// then at the root. Text without a scheme yields none.
TEST(WellKnownUrls, InsertAppendAndRoot) {
  EXPECT_EQ(well_known_urls("https://as.example//", "oauth-authorization-server"),
            std::vector<std::string>{"https://as.example/.well-known/oauth-authorization-server"});
  EXPECT_EQ(well_known_urls("https://as.example:8443/tenant/", "openid-configuration"),
            (std::vector<std::string>{"https://as.example:8443/.well-known/openid-configuration/tenant",
                                      "https://as.example:8443/tenant/.well-known/openid-configuration",
                                      "https://as.example:8443/.well-known/openid-configuration"}));
  EXPECT_TRUE(well_known_urls("as.example", "oauth-protected-resource").empty());

  // Each candidate also carries the identifier it must match: the issuer for the first two, the
  // bare origin for the root URL.
  const auto candidates = well_known_candidates("https://as.example/tenant", "oauth-authorization-server");
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].identifier, "https://as.example/tenant");
  EXPECT_EQ(candidates[1].identifier, "https://as.example/tenant");
  EXPECT_EQ(candidates[2].identifier, "https://as.example");
}

// grant_types keeps whichever of authorization_code and refresh_token the server supports, always
// in that order; an empty list, or one with neither, yields both. token_endpoint_auth_method
// "none" appears only when the methods list is empty or contains "none". A scope appears only when
// scopes are given, joined by spaces.
TEST(RegistrationRequest, BodyFollowsTheServerMetadata) {
  struct Case {
    std::vector<std::string> grant_types, auth_methods, scopes;
    std::string_view grants_json, tail;
  };
  const Case cases[] = {
      {{}, {}, {}, R"(["authorization_code","refresh_token"])", R"(,"token_endpoint_auth_method":"none"})"},
      {{"refresh_token", "client_credentials"}, {"client_secret_post"}, {"read", "write"}, R"(["refresh_token"])",
       R"(,"scope":"read write"})"},
      {{"implicit"}, {"client_secret_basic", "none"}, {}, R"(["authorization_code","refresh_token"])",
       R"(,"token_endpoint_auth_method":"none"})"},
      {{"refresh_token", "authorization_code"}, {"private_key_jwt"}, {}, R"(["authorization_code","refresh_token"])",
       "}"},
      {{"implicit", "authorization_code"}, {}, {}, R"(["authorization_code"])", R"(,"token_endpoint_auth_method":"none"})"},
  };
  for (const auto& c : cases) {
    AuthServerMetadata metadata;
    metadata.grant_types_supported = c.grant_types;
    metadata.token_endpoint_auth_methods_supported = c.auth_methods;
    // The expected document lists its keys in alphabetical order, and the redirect URI passed in
    // is its only redirect_uris entry.
    const std::string expected = std::string(R"({"application_type":"native","client_name":"Morvaine",)") +
                                 R"("client_uri":"https://morvaine.dev","grant_types":)" + std::string(c.grants_json) +
                                 R"(,"redirect_uris":["http://127.0.0.1:9/callback"],"response_types":["code"])" +
                                 std::string(c.tail);
    EXPECT_EQ(platform::to_compact(registration_request(metadata, "http://127.0.0.1:9/callback", c.scopes)), expected);
  }
}

// A string "error" is shown with its description, or alone when the description is null. Any other
// body is trimmed of surrounding white space and shown as is. An empty or blank body becomes "no
// response body", and long text is cut to 300 characters.
TEST(OAuthErrorText, DetailOfAFailedReply) {
  struct Case {
    std::string_view body, text;
  };
  const std::string long_text(400, 'y');
  const Case cases[] = {
      {R"({"error":"invalid_client_metadata","error_description":"bad uri"})", "invalid_client_metadata: bad uri"},
      {R"({"error":"e","error_description":null})", "e"},
      {R"( {"error":5} )", R"({"error":5})"},
      {"  plain failure \n", "plain failure"},
      {" \n\t", "no response body"},
      {long_text, std::string_view(long_text).substr(0, 300)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth_error_text(c.body), c.text) << c.body;
  }
}

// The four replies are taken in order by the four fetches. Even a text/plain document is parsed,
// and members it lacks take their defaults. A null list fails as a protocol error with its
// position. A 404 fails as a transport error without showing the body.
TEST(FetchResourceMetadata, ReadsTheDocumentOrFails) {
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::text(200, R"({"resource_name":"x"})", "text/plain"));
  server.enqueue(ScriptedReply::json(200, R"({"resource":"https://h/mcp","authorization_servers":["https://as"],
                                            "scopes_supported":["a"]})"));
  server.enqueue(ScriptedReply::json(200, R"({"authorization_servers":null})"));
  server.enqueue(ScriptedReply::json(404, R"({"resource":"https://h/mcp"})"));

  auto empty = run_sync(fetch_resource_metadata(server.url("/1")));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, ProtectedResourceMetadata{});
  auto full = run_sync(fetch_resource_metadata(server.url("/2")));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (ProtectedResourceMetadata{"https://h/mcp", {"https://as"}, {"a"}}));
  auto null_list = run_sync(fetch_resource_metadata(server.url("/3")));
  ASSERT_FALSE(null_list);
  EXPECT_EQ(null_list.error().kind(), McpError::Kind::Protocol);
  EXPECT_EQ(null_list.error().text(),
            "protected-resource metadata: invalid type: null, expected a sequence at line 1 column 29");
  auto missing = run_sync(fetch_resource_metadata(server.url("/4")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "transport error: protected-resource metadata: http 404 Not Found");
  // The first fetch sent neither an authorization nor an accept header.
  EXPECT_FALSE(server.requests()[0].header("authorization"));
  EXPECT_FALSE(server.requests()[0].header("accept"));
}

TEST(FetchResourceMetadata, AnEndlessDocumentStopsAtTheCap) {
  // 64 MiB on its way, then silence: the reader must stop at the cap, not wait for the
  // rest nor keep it.
  ScriptedHttpServer server;
  ScriptedReply endless;
  endless.headers.emplace_back("Content-Type", "application/json");
  endless.framing = ScriptedReply::Framing::chunked;
  endless.ending = ScriptedReply::Ending::hang;
  // The first part opens a JSON string that the parts after it never close, so only the size cap
  // can end the read.
  endless.parts.push_back({R"({"resource":")"});
  const std::string mebibyte(1024 * 1024, 'a');
  for (int i = 0; i < 64; ++i) endless.parts.push_back({mebibyte});
  server.enqueue(std::move(endless));
  OAuthOptions options;
  // The 60 s timeout is far longer than reading the first mebibyte takes, so the failure below
  // must come from the cap, not the timeout.
  options.timeout = std::chrono::seconds(60);
  auto fetched = run_sync(fetch_resource_metadata(server.url("/prm"), options));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().to_string(), "protocol error: protected-resource metadata: the reply is larger than 1 MiB");
  // The client must close the connection itself once over the cap, rather than leave it hanging
  // with the server.
  EXPECT_TRUE(server.wait_for_disconnects(1));
}

TEST(FetchResourceMetadata, RefusesPlainHttpToAnotherMachineAndARedirectThere) {
  // Plain http to a host that is not loopback is refused before any connection, with the full URL
  // in the text.
  auto clear = run_sync(fetch_resource_metadata("http://169.254.169.254/.well-known/oauth-protected-resource"));
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().to_string(),
            "transport error: protected-resource metadata: http://169.254.169.254/.well-known/"
            "oauth-protected-resource is not https (plain http is allowed only on a loopback host)");

  // A redirect to a plain-http address that is not a loopback name or address (the
  // IPv4-mapped form reaches this machine all the same): its document is not used.
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::redirect(302, "http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/prm"));
  server.enqueue(ScriptedReply::json(200, R"({"authorization_servers":["https://as"]})"));
  auto redirected = run_sync(fetch_resource_metadata(server.url("/start")));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().kind(), McpError::Kind::Transport);
  // Where the machine has no IPv6 the hop cannot connect; where it did, the document
  // arrived and was refused.
  if (server.requests().size() == 2) {
    // When the hop connected, the error text starts with "redirected: " followed by the refused
    // target.
    EXPECT_TRUE(redirected.error().text().starts_with(
        "protected-resource metadata: redirected: http://[::ffff:127.0.0.1]:"))
        << redirected.error();
  }
}

// Only values are decoded, with '+' read as a space; names stay raw. A malformed or cut-off escape
// is kept literally, and a lone %FF becomes the three bytes shown rather than a raw byte. A later
// duplicate wins, and a pair without '=' is dropped. The value runs from the first '=' to the next
// '&', keeping any '?' or '#'. A target with no '?' gives an empty map.
TEST(ParseCallbackRequest, DecodesValuesNotNames) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string_view target;
    Map params;
  };
  const Case cases[] = {
      {"", {}},
      {"/callback", {}},
      {"/callback?state=s1&code=c%201", {{"code", "c 1"}, {"state", "s1"}}},
      {"/callback?code=a+b%20c%2Bd", {{"code", "a b c+d"}}},
      {"/?v=%zz%4", {{"v", "%zz%4"}}},
      {"/?v=%41%e2%82%ac", {{"v", "A\xE2\x82\xAC"}}},
      {"/?v=%FF", {{"v", "\xEF\xBF\xBD"}}},
      {"/?%63ode=x", {{"%63ode", "x"}}},
      {"/?a+b=1", {{"a+b", "1"}}},
      {"/?state=1&state=2", {{"state", "2"}}},
      {"/?state&&code=", {{"code", ""}}},
      {"/?=v&x=a=b", {{"", "v"}, {"x", "a=b"}}},
      {"/?next=/p?q=1#frag", {{"next", "/p?q=1#frag"}}},
      {"/?v=%", {{"v", "%"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_callback_request(c.target), c.params) << c.target;
  }
}

// The number is always shown. A code with no known reason phrase, such as 299, gets "<unknown
// status code>".
TEST(HttpStatusText, NumberAndReasonPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace morvaine::mcp
