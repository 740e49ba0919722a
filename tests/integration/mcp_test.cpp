// A workspace's MCP servers through the real daemon: the everything server (npm peer)
// over stdio and over streamable HTTP, a switched-off server and one that cannot start,
// listed, managed and read over HTTP; an agent calling one of their tools; a root
// registered later; start-up that serves before the servers are ready; a server that
// never answers, which no route waits for; and a server with many tools.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/files.hpp"
#include "support/session_daemon.hpp"

namespace morvaine::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNode = "/usr/bin/node";

Json stdio_everything() { return {{"command", kNode}, {"args", {kEverything.string(), "stdio"}}}; }

//! The everything server over streamable HTTP, started by the test; ready once it
//! printed its listening line.
struct HttpEverything {
  TempDir tmp;
  std::uint16_t port = free_port();
  std::unique_ptr<DaemonProcess> process;

  bool start() {
    // Its listening line goes to standard error, which the process helper does not wait on.
    const fs::path script = tmp.path() / "everything-http.sh";
    write_file(script, "#!/bin/sh\nexec " + std::string(kNode) + " '" + kEverything.string() +
                           "' streamableHttp 2>&1\n");
    fs::permissions(script, fs::perms::owner_all);
    process = std::make_unique<DaemonProcess>(script.string(), DaemonProcess::Env{{"PORT", std::to_string(port)}},
                                              tmp.path());
    return process->wait_for_output("listening on port " + std::to_string(port));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
};

//! A daemon whose workspace names the servers in `servers` and whose user switched
//! off the names in `disabled`.
struct McpDaemon : SessionDaemon {
  fs::path home = tmp.make("home");
  fs::path prefs = home / ".morvaine" / "mcp-servers.json";

  void configure(const Json& servers, const std::vector<std::string>& disabled = {}) {
    write_file(workspace / ".morvaine" / "mcp.json", Json{{"mcpServers", servers}}.dump());
    if (!disabled.empty()) write_file(prefs, Json{{"disabled", disabled}}.dump());
  }

  std::optional<RawResponse> get(const std::string& target) { return http_request(port, "GET", target); }
  std::optional<RawResponse> post(const std::string& target) { return http_request(port, "POST", target); }

  //! The server list from a 200 reply; null (and a failure) otherwise.
  static Json listing(const std::optional<RawResponse>& reply) {
    if (!reply || reply->status != 200 || reply->header("content-type") != "application/json") {
      ADD_FAILURE() << (reply ? std::to_string(reply->status) + " " + reply->body : "no answer");
      return Json();
    }
    return Json::parse(reply->body);
  }
  static const Json& server(const Json& list, const std::string& name) {
    for (const auto& s : list.at("servers")) {
      if (s.at("name") == name) return s;
    }
    throw std::runtime_error("no server " + name + " in " + list.dump());
  }
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }
  static std::string state_of(const Json& list, const std::string& name) {
    return server(list, name).at("state").get<std::string>();
  }

  //! Lists `root` (the default one when empty) until `name` is in `state`; that listing.
  Json listing_once(const std::string& name, const std::string& state, const std::string& root = "") {
    Json list;
    const bool reached = eventually(
        [&] {
          list = listing(get("/v1/mcp/servers" + (root.empty() ? "" : "?root=" + root)));
          return list.is_object() && state_of(list, name) == state;
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(reached) << name << " never reached " << state << ": " << list;
    return list;
  }
};

const std::vector<std::string> kFullServerKeys = {"name",       "state",       "tool_count", "server_version",
                                                  "tools",      "tool_titles", "tool_remote", "resources",
                                                  "resource_templates", "prompts"};

//! What the everything server lists besides its tools, as the server list writes it.
constexpr const char* kEverythingPrompts =
    R"([{"name":"simple-prompt","title":"Simple Prompt","description":"A prompt with no arguments"},)"
    R"({"name":"args-prompt","title":"Arguments Prompt","description":"A prompt with two arguments, one required and one optional","arguments":[{"name":"city","description":"Name of the city","required":true},{"name":"state","required":false}]},)"
    R"({"name":"completable-prompt","title":"Team Management","description":"First argument choice narrows values for second argument.","arguments":[{"name":"department","description":"Choose the department.","required":true},{"name":"name","description":"Choose a team member to lead the selected department.","required":true}]},)"
    R"({"name":"resource-prompt","title":"Resource Prompt","description":"A prompt that includes an embedded resource reference","arguments":[{"name":"resourceType","description":"Type of resource to fetch","required":true},{"name":"resourceId","description":"ID of the text resource to fetch","required":true}]}])";
constexpr const char* kEverythingTemplates =
    R"([{"uriTemplate":"demo://resource/dynamic/text/{resourceId}","name":"Dynamic Text Resource","description":"Plaintext dynamic resource fabricated from the {resourceId} variable, which must be an integer.","mimeType":"text/plain"},)"
    R"({"uriTemplate":"demo://resource/dynamic/blob/{resourceId}","name":"Dynamic Blob Resource","description":"Binary (base64) dynamic resource fabricated from the {resourceId} variable, which must be an integer.","mimeType":"application/octet-stream"}])";
constexpr const char* kFirstResource =
    R"({"uri":"demo://resource/static/document/architecture.md","name":"architecture.md","description":"Static document file exposed from /docs: architecture.md","mimeType":"text/markdown"})";

class McpServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kEverything)) << "npm peer missing: run scripts/install-deps.sh";
    ASSERT_TRUE(peer.start()) << peer.process->out();
    d.configure({{"everything", stdio_everything()},
                 {"everything-http", {{"url", peer.url()}}},
                 {"off", stdio_everything()},
                 {"broken", {{"command", (d.tmp.path() / "no-such-server").string()}}}},
                {"off"});
    ASSERT_TRUE(d.start({{"VELKOR_MODELS_URL", model.url()}})) << d.process->out() << d.process->err();
    // The listings answer from the hub as it stands: wait until start-up has connected
    // (or failed) every server.
    ASSERT_TRUE(d.process->wait_for_output(" morvaine_orchestratord::state: mcp: 2 server(s) ready\n"))
        << d.process->out();
  }

  HttpEverything peer;
  //! What an agent of a session does: call one MCP tool, then finish.
  ScriptedModel model{{R"({"action":"tool","tool":"everything__echo","args":{"message":"hello over mcp"}})", kDone}};
  McpDaemon d;
};

TEST_F(McpServers, ListsStatesAndCatalogues) {
  const Json list = McpDaemon::listing(d.get("/v1/mcp/servers"));
  ASSERT_TRUE(list.is_object());
  EXPECT_EQ(McpDaemon::keys(list), (std::vector<std::string>{"servers", "tool_count"}));
  std::vector<std::string> names;
  for (const auto& s : list.at("servers")) names.push_back(s.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"broken", "everything", "everything-http", "off"}));

  EXPECT_EQ(McpDaemon::server(list, "off").dump(), R"({"name":"off","state":"disabled","tool_count":0,"tools":[]})");
  const Json& broken = McpDaemon::server(list, "broken");
  EXPECT_EQ(McpDaemon::keys(broken), (std::vector<std::string>{"name", "state", "tool_count", "error", "tools"}));
  EXPECT_EQ(broken.at("state"), "failed");
  EXPECT_TRUE(broken.at("error").get<std::string>().starts_with("spawn failed: ")) << broken;

  std::size_t total = 0;
  for (const std::string name : {"everything", "everything-http"}) {
    SCOPED_TRACE(name);
    const Json& s = McpDaemon::server(list, name);
    EXPECT_EQ(McpDaemon::keys(s), kFullServerKeys);
    EXPECT_EQ(s.at("state"), "ready");
    EXPECT_EQ(s.at("server_version"), "mcp-servers/everything 2.0.0");
    const auto& tools = s.at("tools");
    EXPECT_EQ(s.at("tool_count"), tools.size());
    EXPECT_EQ(s.at("tool_remote").size(), tools.size());
    const std::string echo = name + "__echo";
    EXPECT_NE(std::find(tools.begin(), tools.end(), echo), tools.end()) << tools;
    EXPECT_EQ(s.at("tool_remote").at(echo), "echo");
    EXPECT_EQ(s.at("tool_titles").at(echo), "Echo Tool");
    EXPECT_EQ(s.at("prompts").dump(), kEverythingPrompts);
    EXPECT_EQ(s.at("resource_templates").dump(), kEverythingTemplates);
    EXPECT_EQ(s.at("resources").at(0).dump(), kFirstResource);
    total += tools.size();
  }
  EXPECT_EQ(list.at("tool_count"), total);

  // A root that is not registered lists the default one.
  EXPECT_EQ(McpDaemon::listing(d.get("/v1/mcp/servers?root=%2Fusr")).at("servers").size(), 4u);
}

TEST_F(McpServers, ReloadDisableEnableAndSignOutAnswerWithTheFreshList) {
  auto state_of = McpDaemon::state_of;
  // A reply waits a few seconds at most for servers to connect: a server that starts
  // more slowly on a loaded machine shows as connecting, and then as ready.
  auto ready_or_connecting = [&](const Json& list, const std::string& name) {
    const std::string state = state_of(list, name);
    EXPECT_TRUE(state == "ready" || state == "connecting") << name << ": " << state;
  };
  const std::string disable = R"({"name":"everything-http"})";
  for (int i = 0; i < 2; ++i) {
    const Json list = McpDaemon::listing(d.post_json("/v1/mcp/disable", disable));
    EXPECT_EQ(McpDaemon::server(list, "everything-http").dump(),
              R"({"name":"everything-http","state":"disabled","tool_count":0,"tools":[]})");
    EXPECT_EQ(list.at("tool_count"), McpDaemon::server(list, "everything").at("tool_count"));
  }
  // Twice switched off, listed once, at the end.
  EXPECT_EQ(Json::parse(read_file(d.prefs)).at("disabled"), Json::parse(R"(["off","everything-http"])"));

  Json list = McpDaemon::listing(d.post_json("/v1/mcp/enable", R"({"name":"everything-http","root":""})"));
  ready_or_connecting(list, "everything-http");
  d.listing_once("everything-http", "ready");
  EXPECT_EQ(Json::parse(read_file(d.prefs)).at("disabled"), Json::parse(R"(["off"])"));

  // Enabling a name no configuration has only takes it off the list, even when the root
  // is then refused.
  auto refused = d.post_json("/v1/mcp/enable", R"({"name":"off","root":"/no/such/root"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  EXPECT_EQ(refused->body, "unknown root");
  EXPECT_EQ(Json::parse(read_file(d.prefs)).at("disabled"), Json::array());

  list = McpDaemon::listing(d.post("/v1/mcp/reload"));
  ready_or_connecting(list, "off");
  ready_or_connecting(list, "everything");
  list = d.listing_once("off", "ready");
  d.listing_once("everything", "ready");
  EXPECT_EQ(McpDaemon::listing(d.post("/v1/mcp/reload?root=%2Fno%2Fsuch")).at("servers").size(), 4u);

  // Never signed in: signing out is no error.
  list = McpDaemon::listing(d.post_json("/v1/mcp/signout", R"({"name":"everything-http"})"));
  ready_or_connecting(list, "everything-http");
  d.listing_once("everything-http", "ready");
}

TEST_F(McpServers, PromptsAndResourcesAsText) {
  struct Case {
    std::string route;
    std::string body;
    std::string reply;  // exact
  };
  const std::vector<Case> cases = {
      {"/v1/mcp/prompt", R"({"server":"everything","name":"simple-prompt"})",
       R"({"text":"This is a simple prompt without arguments."})"},
      {"/v1/mcp/prompt", R"({"server":"everything-http","name":"args-prompt","arguments":{"city":"Paris"},"root":null})",
       R"({"text":"What's weather in Paris?"})"},
      // The array form of the body, in field order.
      {"/v1/mcp/prompt", R"(["everything","args-prompt",{"city":"Oslo"}])", R"({"text":"What's weather in Oslo?"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = d.post_json(c.route, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u) << reply->body;
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(reply->body, c.reply);
  }

  // The texts carry the time the server made them: the parts around it are exact.
  auto text = d.post_json("/v1/mcp/resource", R"({"server":"everything","uri":"demo://resource/dynamic/text/1"})");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->body.starts_with(R"({"text":"Resource 1: This is a plaintext resource created at )")) << text->body;
  EXPECT_TRUE(text->body.ends_with(
      R"(","contents":[{"hasBlob":false,"mimeType":"text/plain","uri":"demo://resource/dynamic/text/1"}]})"))
      << text->body;
  auto blob = d.post_json("/v1/mcp/resource", R"({"server":"everything-http","uri":"demo://resource/dynamic/blob/1"})");
  ASSERT_TRUE(blob);
  const Json read = Json::parse(blob->body);
  const std::string blob_text = read.at("text");
  EXPECT_TRUE(blob_text.starts_with("[binary text/plain (") && blob_text.ends_with(" bytes base64)]")) << blob_text;
  EXPECT_EQ(read.at("contents").dump(),
            R"([{"hasBlob":true,"mimeType":"text/plain","uri":"demo://resource/dynamic/blob/1"}])");
}

TEST_F(McpServers, RefusalsAndTheirTexts) {
  const std::string big(2'097'153, ' ');
  struct Case {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
    unsigned status;
    std::string text;
    bool prefix = false;  // `text` is the beginning of the body
  };
  const std::string json = "application/json";
  const std::string not_connected = "invalid config: `off` is not connected";
  const std::vector<Case> cases = {
      {"GET", "/v1/mcp/servers?root=a&root=b", "", "", 400,
       "Failed to deserialize query string: duplicate field `root`"},
      {"POST", "/v1/mcp/reload?root=a&root=b", "", "", 400,
       "Failed to deserialize query string: duplicate field `root`"},
      {"POST", "/v1/mcp/enable", "text/plain", R"({"name":"x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/v1/mcp/disable", json, big, 413, "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/v1/mcp/signout", json, "{", 400, "Failed to parse the request body as JSON: ", true},
      {"POST", "/v1/mcp/signout", json, "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`", true},
      {"POST", "/v1/mcp/disable", json, R"({"name":"x","name":"y"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`", true},
      {"POST", "/v1/mcp/signout", json, R"({"name":"x","root":"/no/such/root"})", 400, "unknown root"},
      {"POST", "/v1/mcp/disable", json, R"({"name":"x","root":"/usr"})", 400, "root not allowed (register it first)"},
      {"POST", "/v1/mcp/prompt", json, R"({"name":"p"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `server`", true},
      {"POST", "/v1/mcp/prompt", json, R"({"server":"everything","name":"p","root":"/usr"})", 400,
       "root not allowed (register it first)"},
      {"POST", "/v1/mcp/prompt", json, R"({"server":"","name":"p"})", 502, "invalid config: `` is not connected"},
      {"POST", "/v1/mcp/prompt", json, R"({"server":"off","name":"p"})", 502, not_connected},
      {"POST", "/v1/mcp/prompt", json, R"({"server":"broken","name":"p"})", 502,
       "invalid config: `broken` is not connected"},
      {"POST", "/v1/mcp/prompt", json, R"({"server":"everything","name":"nope"})", 502,
       "server error -32602: MCP error -32602: Prompt nope not found"},
      // An array of arguments goes to the server as it is; this one refuses it.
      {"POST", "/v1/mcp/prompt", json, R"({"server":"everything","name":"args-prompt","arguments":[]})", 502,
       "server error -32603: ", true},
      {"POST", "/v1/mcp/resource", json, R"({"server":"everything"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `uri`", true},
      {"POST", "/v1/mcp/resource", json, R"({"server":"off","uri":"demo://x"})", 502,
       "invalid config: `off` is not connected"},
      {"POST", "/v1/mcp/resource", json, R"({"server":"everything","uri":"demo://nope","root":"/no/such"})", 400,
       "unknown root"},
      {"POST", "/v1/mcp/resource", json, R"({"server":"everything","uri":"demo://nope"})", 502,
       "server error -32602: MCP error -32602: Resource demo://nope not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 80));
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    auto reply = http_request(d.port, c.method, c.target, headers, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
    if (c.prefix) {
      EXPECT_TRUE(reply->body.starts_with(c.text)) << reply->body;
    } else {
      EXPECT_EQ(reply->body, c.text);
    }
  }
}

TEST_F(McpServers, AgentCallsAnMcpTool) {
  // The session takes the tools its root's hub holds when it is created: start-up has
  // connected them.
  const auto id = d.create_session("echo something", R"(,"allow":["everything__echo"])");
  ASSERT_FALSE(id.empty());
  const auto end = d.follow(id);
  ASSERT_TRUE(end.ended);
  bool echoed = false;
  for (const auto& frame : end.frames) {
    if (frame.find("Echo: hello over mcp") != std::string::npos) echoed = true;
  }
  EXPECT_TRUE(echoed) << "no tool result with the echo in " << end.frames.size() << " frames";
  EXPECT_EQ(type_of(end.frames.back()), "session_completed");
}

TEST(McpRoots, ARegisteredRootIsLoadedInTheBackgroundAndListedAsItStands) {
  ASSERT_TRUE(fs::exists(kEverything)) << "npm peer missing: run scripts/install-deps.sh";
  McpDaemon d;
  const fs::path other = d.tmp.make("other");
  write_file(other / ".morvaine" / "mcp.json", Json{{"mcpServers", {{"late", stdio_everything()}}}}.dump());
  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();
  auto registered = d.post_json("/v1/workspace/roots", Json{{"root", other.string()}}.dump());
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 200u) << registered->body;

  // Right after the registration: the listing shows the server of the load the
  // registration began, connecting or ready, and then ready.
  Json list = McpDaemon::listing(d.get("/v1/mcp/servers?root=" + other.string()));
  ASSERT_EQ(list.at("servers").size(), 1u) << list;
  const std::string state = list.at("servers").at(0).at("state");
  EXPECT_TRUE(state == "connecting" || state == "ready") << list;
  list = d.listing_once("late", "ready", other.string());
  EXPECT_GT(list.at("tool_count").get<std::size_t>(), 0u);
  // The default root has no servers.
  EXPECT_EQ(McpDaemon::listing(d.get("/v1/mcp/servers")).dump(), R"({"servers":[],"tool_count":0})");
}

TEST(McpStartup, ServesBeforeTheServersAreReadyAndLogsOnceTheyStarted) {
  ASSERT_TRUE(fs::exists(kEverything)) << "npm peer missing: run scripts/install-deps.sh";
  McpDaemon d;
  const fs::path gate = d.tmp.path() / "gate";
  // A server that starts only once the test opens the gate.
  d.configure({{"gated",
                {{"command", "/bin/sh"},
                 {"args",
                  {"-c", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done; exec " + kNode + " '" +
                             kEverything.string() + "' stdio"}}}}});
  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();

  auto health = d.get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  d.process->drain();
  EXPECT_EQ(d.process->out().find("server(s) ready"), std::string::npos) << d.process->out();

  write_file(gate, "");
  EXPECT_TRUE(d.process->wait_for_output(" morvaine_orchestratord::state: mcp: 1 server(s) ready\n"))
      << d.process->out();
}

// A server that never answers "initialize" fails only at the connect limit, 90 s. No
// route may wait for it: the bound below leaves a wide margin for a loaded machine and
// stays far below that limit.
constexpr auto kPrompt = std::chrono::seconds(30);

//! A stdio server that never answers: it writes its process id to `pidfile`, then
//! sleeps with its output open.
Json hanging_server(const fs::path& pidfile) {
  return {{"command", "/bin/sh"}, {"args", {"-c", "echo $$ > '" + pidfile.string() + "'; exec sleep 3600"}}};
}

//! The reply to `request` and how long it took.
template <typename Request>
std::pair<std::optional<RawResponse>, std::chrono::steady_clock::duration> timed(Request request) {
  const auto start = std::chrono::steady_clock::now();
  auto reply = request();
  return {std::move(reply), std::chrono::steady_clock::now() - start};
}

//! The process id a hanging server wrote, once it wrote one.
pid_t pid_written(const fs::path& pidfile) {
  long pid = 0;
  EXPECT_TRUE(eventually(
      [&] {
        std::ifstream in(pidfile);
        return static_cast<bool>(in >> pid) && pid > 0;
      },
      std::chrono::seconds(60)));
  return static_cast<pid_t>(pid);
}

bool group_gone(pid_t pid) {
  return eventually([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(30));
}

TEST(McpHangingServer, NoRouteWaitsForIt) {
  ASSERT_TRUE(fs::exists(kEverything)) << "npm peer missing: run scripts/install-deps.sh";
  McpDaemon d;
  const fs::path pidfile = d.tmp.path() / "hanging.pid";
  d.configure({{"everything", stdio_everything()}, {"hanging", hanging_server(pidfile)}});
  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();

  // The listing answers from the hub as it stands: the hanging server is connecting,
  // and every listing until the other one is ready answers as promptly.
  auto [first, took] = timed([&] { return d.get("/v1/mcp/servers"); });
  EXPECT_LT(took, kPrompt);
  EXPECT_EQ(McpDaemon::state_of(McpDaemon::listing(first), "hanging"), "connecting");
  std::chrono::steady_clock::duration slowest{};
  Json list;
  ASSERT_TRUE(eventually(
      [&] {
        auto [reply, listing_took] = timed([&] { return d.get("/v1/mcp/servers"); });
        slowest = std::max(slowest, listing_took);
        list = McpDaemon::listing(reply);
        return list.is_object() && McpDaemon::state_of(list, "everything") == "ready";
      },
      std::chrono::seconds(60)));
  EXPECT_LT(slowest, kPrompt);
  EXPECT_EQ(McpDaemon::state_of(list, "hanging"), "connecting");

  // A prompt of the server that is ready does not wait for the other one either.
  auto [prompt, prompt_took] =
      timed([&] { return d.post_json("/v1/mcp/prompt", R"({"server":"everything","name":"simple-prompt"})"); });
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->status, 200u) << prompt->body;
  EXPECT_LT(prompt_took, kPrompt);

  // Reload and sign-out answer within their few seconds, the hanging server connecting
  // again; each one's restart of it writes its process id anew.
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/mcp/reload", ""}, {"/v1/mcp/signout", R"({"name":"everything"})"}}) {
    SCOPED_TRACE(target);
    fs::remove(pidfile);
    auto [reply, reply_took] = timed([&] { return body.empty() ? d.post(target) : d.post_json(target, body); });
    EXPECT_LT(reply_took, kPrompt);
    EXPECT_EQ(McpDaemon::state_of(McpDaemon::listing(reply), "hanging"), "connecting");
  }

  // Disabling it answers as promptly, and its process is gone with its reload.
  const pid_t pid = pid_written(pidfile);
  auto [disabled, disable_took] = timed([&] { return d.post_json("/v1/mcp/disable", R"({"name":"hanging"})"); });
  EXPECT_LT(disable_took, kPrompt);
  EXPECT_EQ(McpDaemon::state_of(McpDaemon::listing(disabled), "hanging"), "disabled");
  EXPECT_TRUE(group_gone(pid)) << pid;

  // Enabled again, it is started again and waited for by nobody.
  auto [enabled, enable_took] = timed([&] { return d.post_json("/v1/mcp/enable", R"({"name":"hanging"})"); });
  EXPECT_LT(enable_took, kPrompt);
  EXPECT_EQ(McpDaemon::state_of(McpDaemon::listing(enabled), "hanging"), "connecting");
}

TEST(McpManyTools, AServerWithManyToolsIsListedWhole) {
  // The 200,000 tools of the scaling check are listed in the routes' own tests; here the
  // whole road, from the server's page to the listing, with a tenth of them.
  McpDaemon d;
  const fs::path script = fs::path(MORVAINE_INTEGRATION_DIR) / "data" / "misbehaving_mcp_server.py";
  d.configure({{"many", {{"command", "/usr/bin/python3"}, {"args", {script.string(), "tools", "20000"}}}}});
  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();
  ASSERT_TRUE(d.process->wait_for_output("mcp: `many` ready with 20000 tool(s)")) << d.process->out();

  // Read with a hashed map: the ordered one takes quadratic time over many keys itself.
  const auto reply = d.get("/v1/mcp/servers");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200u);
  const nlohmann::json list = nlohmann::json::parse(reply->body);
  EXPECT_EQ(list.at("tool_count"), 20000u);
  const auto& many = list.at("servers").at(0);
  EXPECT_EQ(many.at("name"), "many");
  ASSERT_EQ(many.at("tools").size(), 20000u);
  EXPECT_EQ(many.at("tools").at(0), "many__t0");
  EXPECT_EQ(many.at("tools").at(19999), "many__t19999");
  EXPECT_EQ(many.at("tool_remote").size(), 20000u);
  EXPECT_EQ(many.at("tool_remote").at("many__t12345"), "t12345");
}

}  // namespace
}  // namespace morvaine::testing
