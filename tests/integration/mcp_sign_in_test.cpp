// A sign-in to a protected MCP server started from the IDE, through the real daemon:
// the SDK's example server with its OAuth authorization server (npm peer), configured
// in the workspace or in the home folder, and a scripted authorization server that
// takes only HTTP Basic; the test plays the user's browser, and the tokens land in a
// real keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "morvaine/platform/base64.hpp"
#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/keyring_session.hpp"
#include "support/session_daemon.hpp"

namespace morvaine::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSdkServer = (fs::path(MORVAINE_INTEGRATION_DIR) /
                             "../peers/node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/"
                             "simpleStreamableHttp.js")
                                .lexically_normal();

//! The SDK's example MCP server, which accepts only tokens of its own authorization
//! server; its /authorize redirects at once, as a user's consent would.
struct SdkOAuthServer {
  TempDir tmp;
  std::uint16_t mcp_port = free_port();
  std::uint16_t auth_port = free_port();
  std::unique_ptr<DaemonProcess> process;

  bool start() {
    const fs::path script = tmp.path() / "sdk-server.sh";
    std::ofstream(script) << "#!/bin/sh\nexec /usr/bin/node '" << kSdkServer.string()
                          << "' --oauth --oauth-strict 2>&1\n";
    fs::permissions(script, fs::perms::owner_all);
    process = std::make_unique<DaemonProcess>(
        script.string(),
        DaemonProcess::Env{{"MCP_PORT", std::to_string(mcp_port)}, {"MCP_AUTH_PORT", std::to_string(auth_port)}},
        tmp.path());
    return process->wait_for_output("MCP Streamable HTTP Server listening on port " + std::to_string(mcp_port));
  }
  std::string url() const { return "http://localhost:" + std::to_string(mcp_port) + "/mcp"; }
  std::string authorize_prefix() const { return "http://localhost:" + std::to_string(auth_port) + "/authorize?"; }
};

//! The port and the target of an http URL on this machine.
std::pair<std::uint16_t, std::string> local_target(const std::string& url) {
  const auto authority = url.find("://") + 3;
  const auto colon = url.find(':', authority);
  const auto slash = url.find('/', colon);
  return {static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))), url.substr(slash)};
}

std::string server_state(SessionDaemon& d, const std::string& name) {
  const auto reply = http_request(d.port, "GET", "/v1/mcp/servers");
  if (!reply || reply->status != 200) return "";
  const Json list = Json::parse(reply->body);
  for (const auto& server : list.at("servers")) {
    if (server.at("name") == name) return server.at("state").get<std::string>();
  }
  return "";
}

std::string stored_sign_in(const std::string& server) {
  const std::string command = "secret-tool lookup service morvaine-orchestratord-mcp account " + server;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char chunk[4096];
  while (pipe && std::fgets(chunk, sizeof chunk, pipe.get())) out += chunk;
  return out;
}

//! The daemon with the credential store of the tests' keyring session.
bool start_with_keyring(SessionDaemon& d) {
  return d.start({{"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")}, {"MORVAINE_API_URL", ""}});
}

//! Plays the IDE and the user: starts the sign-in of `name`, visits the authorization
//! URL (which must begin with `authorize_prefix`) and takes the redirect it answers
//! with. The loopback port and the target the browser is sent to.
std::pair<std::uint16_t, std::string> authorize_and_consent(SessionDaemon& d, const std::string& name,
                                                            const std::string& authorize_prefix) {
  const auto started = d.post_json("/v1/mcp/authorize", Json{{"name", name}}.dump());
  if (!started || started->status != 200) {
    ADD_FAILURE() << (started ? std::to_string(started->status) + " " + started->body : "no answer");
    return {};
  }
  const std::string authorize_url = Json::parse(started->body).at("authorize_url").get<std::string>();
  EXPECT_TRUE(authorize_url.starts_with(authorize_prefix)) << authorize_url;
  const auto [auth_port, authorize_target] = local_target(authorize_url);
  // The authorization server sends the browser straight back, as a user's consent would.
  const auto consent = http_request(auth_port, "GET", authorize_target);
  if (!consent || consent->status != 302) {
    ADD_FAILURE() << (consent ? consent->body : "no answer");
    return {};
  }
  const std::string callback = consent->header("location").value_or("");
  EXPECT_TRUE(callback.starts_with("http://127.0.0.1:")) << callback;
  return local_target(callback);
}

TEST(McpSignInDaemon, TheBrowsersRedirectStoresTheTokensAndTheServerComesUp) {
  if (!fs::exists(kSdkServer)) GTEST_SKIP() << "the MCP SDK is not installed (scripts/install-deps.sh)";
  morvaine::testing::KeyringSession::ensure();
  SdkOAuthServer sdk;
  ASSERT_TRUE(sdk.start()) << sdk.process->out();

  SessionDaemon d;
  fs::create_directories(d.workspace / ".morvaine");
  std::ofstream(d.workspace / ".morvaine" / "mcp.json") << Json{{"mcpServers", {{"sdk", {{"url", sdk.url()}}}}}}.dump();
  ASSERT_TRUE(start_with_keyring(d)) << d.process->out() << d.process->err();
  ASSERT_TRUE(eventually([&] { return server_state(d, "sdk") == "needs_auth"; }, std::chrono::seconds(90)))
      << server_state(d, "sdk");

  const auto [loopback_port, callback_target] = authorize_and_consent(d, "sdk", sdk.authorize_prefix());
  ASSERT_NE(loopback_port, 0);

  // Another local program knocking first neither ends the sign-in nor hears of success.
  const auto stray = http_request(loopback_port, "GET", "/callback?code=forged&state=guessed");
  ASSERT_TRUE(stray);
  EXPECT_NE(stray->body.find("Authorization failed"), std::string::npos) << stray->body;

  const auto landed = http_request(loopback_port, "GET", callback_target);
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->body, "<h2>Connected</h2><p>You can close this tab and return to Morvaine.</p>");
  EXPECT_NE(stored_sign_in("sdk").find("\"access_token\""), std::string::npos);
  EXPECT_TRUE(eventually([&] { return server_state(d, "sdk") == "ready"; }, std::chrono::seconds(90)))
      << server_state(d, "sdk");
  d.process->drain();
  EXPECT_NE(d.process->out().find("mcp: `sdk` signed in"), std::string::npos) << d.process->out();
  // One answer per sign-in: the loopback port is closed now.
  EXPECT_THROW(http_request(loopback_port, "GET", callback_target), std::runtime_error);
}

TEST(McpSignInDaemon, AServerConfiguredInTheHomeFolderSignsIn) {
  if (!fs::exists(kSdkServer)) GTEST_SKIP() << "the MCP SDK is not installed (scripts/install-deps.sh)";
  morvaine::testing::KeyringSession::ensure();
  SdkOAuthServer sdk;
  ASSERT_TRUE(sdk.start()) << sdk.process->out();

  // The user's own file, and a url that holds a variable: the sign-in is kept for the
  // url as the hub expands it, so the route must expand it alike.
  SessionDaemon d;
  const fs::path home = d.tmp.make("home");
  fs::create_directories(home / ".cursor");
  std::ofstream(home / ".cursor" / "mcp.json")
      << Json{{"mcpServers", {{"home-sdk", {{"url", sdk.url() + "?user=${userHome}"}}}}}}.dump();
  ASSERT_TRUE(start_with_keyring(d)) << d.process->out() << d.process->err();
  ASSERT_TRUE(eventually([&] { return server_state(d, "home-sdk") == "needs_auth"; }, std::chrono::seconds(90)))
      << server_state(d, "home-sdk");

  const auto [loopback_port, callback_target] = authorize_and_consent(d, "home-sdk", sdk.authorize_prefix());
  ASSERT_NE(loopback_port, 0);
  const auto landed = http_request(loopback_port, "GET", callback_target);
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->body, "<h2>Connected</h2><p>You can close this tab and return to Morvaine.</p>");
  EXPECT_TRUE(eventually([&] { return server_state(d, "home-sdk") == "ready"; }, std::chrono::seconds(90)))
      << server_state(d, "home-sdk") << d.process->out();
}

//! The form's value of `name` in a query, percent-decoded ("+" is not a space here: the
//! daemon encodes spaces as "%20").
std::string query_value(std::string_view target, std::string_view name) {
  const std::string key = "&" + std::string(name) + "=";
  const std::string query = "&" + std::string(target.substr(target.find('?') + 1));
  const auto at = query.find(key);
  if (at == std::string::npos) return "";
  const std::string_view raw =
      std::string_view(query).substr(at + key.size(), query.find('&', at + key.size()) - at - key.size());
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

//! A protected MCP server and its authorization server in one, whose token endpoint
//! accepts only HTTP Basic (no npm peer offers that): the registered client's id and
//! secret, each form-encoded, in the header, and no secret in the form.
class BasicOnlyServer {
 public:
  BasicOnlyServer() {
    server_.on_request([this](const ReceivedRequest& request) { return answer(request); });
  }
  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::vector<ReceivedRequest> token_requests() const {
    std::vector<ReceivedRequest> out;
    for (auto& request : server_.requests()) {
      if (request.target == "/token") out.push_back(request);
    }
    return out;
  }

 private:
  ScriptedReply answer(const ReceivedRequest& request) const {
    const std::string base = server_.url();
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/mcp") {
      if (request.header("authorization") != "Bearer granted") {
        ScriptedReply reply = ScriptedReply::text(401, "sign in");
        reply.headers.emplace_back(
            "WWW-Authenticate", "Bearer resource_metadata=\"" + base + "/.well-known/oauth-protected-resource/mcp\"");
        return reply;
      }
      if (request.body.find("\"initialize\"") == std::string::npos) return ScriptedReply::text(202, "");
      return ScriptedReply::json(200, R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18",)"
                                      R"("capabilities":{},"serverInfo":{"name":"basic-only","version":"1"}}})");
    }
    if (path == "/.well-known/oauth-protected-resource/mcp") {
      return ScriptedReply::json(200, Json{{"resource", base + "/mcp"}, {"authorization_servers", {base}}}.dump());
    }
    if (path == "/.well-known/oauth-authorization-server") {
      return ScriptedReply::json(200, Json{{"issuer", base},
                                           {"authorization_endpoint", base + "/authorize"},
                                           {"token_endpoint", base + "/token"},
                                           {"registration_endpoint", base + "/register"},
                                           {"token_endpoint_auth_methods_supported", {"client_secret_basic"}},
                                           {"code_challenge_methods_supported", {"S256"}}}
                                          .dump());
    }
    if (path == "/register") {
      return ScriptedReply::json(201, R"({"client_id":"basic client","client_secret":"s3cr&t"})");
    }
    if (path == "/authorize") {
      return ScriptedReply::redirect(302, query_value(request.target, "redirect_uri") +
                                              "?code=the-code&state=" + query_value(request.target, "state"));
    }
    if (path == "/token") {
      const bool basic = request.header("authorization") ==
                         "Basic " + platform::base64_encode("basic+client:s3cr%26t");
      if (!basic || request.body.find("client_secret") != std::string::npos ||
          request.body.find("code=the-code") == std::string::npos) {
        return ScriptedReply::json(401, R"({"error":"invalid_client"})");
      }
      return ScriptedReply::json(200, R"({"access_token":"granted","token_type":"Bearer"})");
    }
    return ScriptedReply::text(404, "not here");
  }

  ScriptedHttpServer server_;
};

TEST(McpSignInDaemon, AnAuthorizationServerThatTakesOnlyBasicSignsIn) {
  morvaine::testing::KeyringSession::ensure();
  BasicOnlyServer remote;
  SessionDaemon d;
  fs::create_directories(d.workspace / ".morvaine");
  std::ofstream(d.workspace / ".morvaine" / "mcp.json")
      << Json{{"mcpServers", {{"basic-only", {{"url", remote.url("/mcp")}}}}}}.dump();
  ASSERT_TRUE(start_with_keyring(d)) << d.process->out() << d.process->err();
  ASSERT_TRUE(eventually([&] { return server_state(d, "basic-only") == "needs_auth"; }, std::chrono::seconds(90)))
      << server_state(d, "basic-only");

  const auto [loopback_port, callback_target] = authorize_and_consent(d, "basic-only", remote.url("/authorize?"));
  ASSERT_NE(loopback_port, 0);
  const auto landed = http_request(loopback_port, "GET", callback_target);
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->body, "<h2>Connected</h2><p>You can close this tab and return to Morvaine.</p>");
  ASSERT_EQ(remote.token_requests().size(), 1u);
  EXPECT_TRUE(eventually([&] { return server_state(d, "basic-only") == "ready"; }, std::chrono::seconds(90)))
      << server_state(d, "basic-only") << d.process->out();
  EXPECT_NE(stored_sign_in("basic-only").find(R"("token_endpoint_auth_method":"client_secret_basic")"),
            std::string::npos);
}

}  // namespace
}  // namespace morvaine::testing
