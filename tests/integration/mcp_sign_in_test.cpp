// A sign-in to a protected MCP server started from the IDE, through the real daemon:
// the SDK's example server with its OAuth authorization server (npm peer), the test
// playing the user's browser, and the tokens landing in a real keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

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

TEST(McpSignInDaemon, TheBrowsersRedirectStoresTheTokensAndTheServerComesUp) {
  if (!fs::exists(kSdkServer)) GTEST_SKIP() << "the MCP SDK is not installed (scripts/install-deps.sh)";
  morvaine::testing::KeyringSession::ensure();
  SdkOAuthServer sdk;
  ASSERT_TRUE(sdk.start()) << sdk.process->out();

  SessionDaemon d;
  fs::create_directories(d.workspace / ".morvaine");
  std::ofstream(d.workspace / ".morvaine" / "mcp.json") << Json{{"mcpServers", {{"sdk", {{"url", sdk.url()}}}}}}.dump();
  ASSERT_TRUE(d.start({{"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
                       {"MORVAINE_API_URL", ""}}))
      << d.process->out() << d.process->err();
  ASSERT_TRUE(eventually([&] { return server_state(d, "sdk") == "needs_auth"; }, std::chrono::seconds(90)))
      << server_state(d, "sdk");

  const auto started = d.post_json("/v1/mcp/authorize", R"({"name":"sdk"})");
  ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
  const std::string authorize_url = Json::parse(started->body).at("authorize_url").get<std::string>();
  ASSERT_TRUE(authorize_url.starts_with("http://localhost:" + std::to_string(sdk.auth_port) + "/authorize?"))
      << authorize_url;

  // The browser at the authorization server, which sends it straight back to the daemon.
  const auto [auth_port, authorize_target] = local_target(authorize_url);
  const auto consent = http_request(auth_port, "GET", authorize_target);
  ASSERT_TRUE(consent && consent->status == 302) << (consent ? consent->body : "no answer");
  const std::string callback = consent->header("location").value_or("");
  ASSERT_TRUE(callback.starts_with("http://127.0.0.1:")) << callback;
  const auto [loopback_port, callback_target] = local_target(callback);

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

}  // namespace
}  // namespace morvaine::testing
