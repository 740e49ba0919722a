// The hub of one workspace root: its entries and statuses, reloads over configured
// servers (real peers from tests/peers and a scripted stdio server), catalogue
// listings, the connect limit, and reloads that overlap.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "mcp_test_support.hpp"
#include "morvaine/mcp/hub.hpp"
#include "morvaine/mcp/tools.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/testing/files.hpp"
#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/log_capture.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::mcp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::json;
using morvaine::testing::run_on;

using testing::node_program;
using testing::unused_port;

using morvaine::testing::read_file;
using morvaine::testing::write_file;
using testing::kEverything;
using testing::kSdkServer;
// The Python script that plays a scripted stdio server; what it does comes from the plan file that
// scripted() writes.
const fs::path kHubServer = fs::path(MORVAINE_TEST_DATA_DIR) / "hub_server.py";

//! Waits, boundedly (servers start slowly on a loaded machine), until `ready` holds.
bool eventually(const std::function<bool()>& ready) { return morvaine::testing::eventually(ready, 60s); }

// One blocking connect to the loopback address; any error, refusal included, counts as not
// listening yet.
bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

//! A reload that can be started with `start_on`, which needs a value.
asio::awaitable<bool> reload_to_end(std::shared_ptr<McpHub> hub, fs::path root) {
  // The reload awaitable is moved into co_await; returning a fixed true gives start_on a value for
  // the future the test waits on.
  auto reloading = McpHub::reload(std::move(hub), std::move(root));
  co_await std::move(reloading);
  co_return true;
}

// Returns 0 for a client whose transport is not a StdioTransport, such as an HTTP one.
int stdio_pid(const std::shared_ptr<McpClient>& client) {
  auto stdio = std::dynamic_pointer_cast<StdioTransport>(client->transport);
  return stdio ? stdio->pid() : 0;
}

// Each test gets its own workspace root and home directory, so configs, disabled lists, plans,
// logs and pid files never mix between tests.
class HubTest : public ::testing::Test {
 protected:
  platform::Runtime runtime{2, 2};
  morvaine::testing::TempDir root{"hub-root"};
  morvaine::testing::TempDir home{"hub-home"};

  // The 120s default leaves room for slow peers; the timeout test passes 1s instead.
  std::shared_ptr<McpHub> make_hub(std::chrono::milliseconds connect_limit = 120s) {
    HubOptions options;
    options.home = home.path();
    options.connect_limit = connect_limit;
    return McpHub::create(runtime.blocking_pool(), std::move(options));
  }

  // The config lives under the root at .morvaine/mcp.json, wrapped in mcpServers.
  void write_config(const Json& servers) {
    write_file(root.path() / ".morvaine/mcp.json", Json{{"mcpServers", servers}}.dump());
  }
  // The disabled list is written under home, apart from the workspace config.
  void write_disabled(const std::vector<std::string>& names) {
    write_file(home.path() / ".morvaine/mcp-servers.json", Json{{"disabled", names}}.dump());
  }

  //! A scripted server's configuration; its plan goes to a file of its own.
  Json scripted(const std::string& name, const Json& plan) {
    // One plan file per server name; the config runs the script with the plan path as its one
    // argument.
    const fs::path file = home.path() / (name + ".plan.json");
    write_file(file, plan.dump());
    return Json{{"command", testing::python_program()}, {"args", {kHubServer.string(), file.string()}}};
  }
  fs::path file_for(const std::string& name, const std::string& suffix) const {
    return home.path() / (name + suffix);
  }

  // Blocks until the whole reload has finished.
  void reload(const std::shared_ptr<McpHub>& hub) { run_on(runtime.executor_at(0), McpHub::reload(hub, root.path())); }

  // Throws instead of returning a default, so a missing server fails the test at once.
  static const McpServerStatus& status_of(const std::vector<McpServerStatus>& statuses, std::string_view name) {
    for (const auto& status : statuses) {
      if (status.name == name) return status;
    }
    throw std::runtime_error("no status for " + std::string(name));
  }

  //! The requests a scripted server logged, in order.
  std::vector<Json> requests_of(const std::string& name) const {
    // The log holds one JSON request per line.
    std::vector<Json> out;
    std::istringstream lines(read_file(file_for(name, ".log")));
    for (std::string line; std::getline(lines, line);) out.push_back(json(line));
    return out;
  }
};

std::shared_ptr<McpTool> tool(const std::shared_ptr<McpClient>& client, std::string qualified, std::string remote,
                              std::optional<std::string> title) {
  // Only the qualified name, the remote name and the title vary among the tools these tests build.
  return std::make_shared<McpTool>(std::move(qualified), std::move(remote), "", std::move(title), std::nullopt,
                                   client);
}

TEST_F(HubTest, EntriesStatusesToolsAndClients) {
  auto hub = make_hub();
  EXPECT_TRUE(hub->statuses().empty());

  // A client with a null transport is enough here, since these entries are only read back and
  // never called.
  auto alpha = std::make_shared<McpClient>("alpha", nullptr);
  McpServerEntry ready;
  ready.state = McpServerState::ready;
  ready.server_version = "alpha-server 2.0";
  ready.client = alpha;
  // Two tools share a qualified name: the later one gives the map values.
  ready.tools = {tool(alpha, "alpha__b", "b", std::nullopt), tool(alpha, "alpha__a", "a", ""),
                 tool(alpha, "alpha__b", "b2", "Bee")};
  ready.resources = {ResourceDef{"file:///r", "r", std::nullopt, "a resource", "text/plain", 12}};
  ready.resource_templates = {ResourceTemplateDef{"file:///{x}", "t", "T", std::nullopt, std::nullopt}};
  ready.prompts = {PromptDef{"p", std::nullopt, std::nullopt, {{"topic", std::nullopt, true}, {"tone", "how", false}}}};
  // set_entry stores entries by name; statuses come back ordered by bytes, not by insertion.
  hub->set_entry("alpha", ready);

  McpServerEntry tools_failed;
  tools_failed.state = McpServerState::failed;
  tools_failed.error = "server error -32000: no";
  tools_failed.client = std::make_shared<McpClient>("Zed", nullptr);
  hub->set_entry("Zed", tools_failed);
  McpServerEntry missing;
  missing.state = McpServerState::missing_secret;
  missing.error = "a required secret has not been provided";
  hub->set_entry("beta", missing);

  auto statuses = hub->statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].name, "Zed");  // bytes: upper case first
  EXPECT_EQ(statuses[1].name, "alpha");
  EXPECT_EQ(statuses[2].name, "beta");
  auto written = [](const McpServerStatus& status) {
    std::string out;
    write_server_status(out, status);
    return out;
  };
  // The tool list keeps duplicates and order. tool_titles holds only tools given a title, an empty
  // one included, with the later alpha__b winning; tool_remote maps alpha__b to b2 the same way.
  // Optional fields left nullopt are not written.
  EXPECT_EQ(written(statuses[1]),
            R"({"name":"alpha","state":"ready","tool_count":3,"server_version":"alpha-server 2.0",)"
            R"("tools":["alpha__b","alpha__a","alpha__b"],"tool_titles":{"alpha__a":"","alpha__b":"Bee"},)"
            R"("tool_remote":{"alpha__a":"a","alpha__b":"b2"},)"
            R"("resources":[{"uri":"file:///r","name":"r","description":"a resource","mimeType":"text/plain","size":12}],)"
            R"("resource_templates":[{"uriTemplate":"file:///{x}","name":"t","title":"T"}],)"
            R"("prompts":[{"name":"p","arguments":[{"name":"topic","required":true},)"
            R"({"name":"tone","description":"how","required":false}]}]})");
  // A non-ready entry still writes every list key, empty, along with its error, but no
  // server_version.
  EXPECT_EQ(written(statuses[2]),
            R"({"name":"beta","state":"missing_secret","tool_count":0,)"
            R"("error":"a required secret has not been provided","tools":[],"tool_titles":{},"tool_remote":{},)"
            R"("resources":[],"resource_templates":[],"prompts":[]})");

  // tools() counts every tool of the ready entry, duplicate names included: 3.
  EXPECT_EQ(hub->tools().size(), 3u);
  auto client = hub->client("Zed");  // a failed entry that kept its client
  ASSERT_TRUE(client);
  EXPECT_EQ(*client, tools_failed.client);
  for (const char* name : {"beta", "nobody"}) {
    auto none = hub->client(name);
    ASSERT_FALSE(none);
    // A client-less entry and an unknown name fail alike, with the same invalid-config text.
    EXPECT_EQ(none.error().to_string(), fmt::format("invalid config: `{}` is not connected", name));
  }

  // Replacing an entry replaces it whole; statuses already taken are copies.
  hub->set_entry("alpha", McpServerEntry{});
  // statuses was taken before the replacement and still shows 3 tools.
  EXPECT_EQ(statuses[1].tool_count, 3u);
  // A default entry reads as connecting, with no tools and no client.
  EXPECT_EQ(hub->statuses()[1].state, McpServerState::connecting);
  EXPECT_TRUE(hub->tools().empty());
  EXPECT_FALSE(hub->client("alpha"));
}

TEST_F(HubTest, CatalogueListingsPagesAndFailures) {
  const Json all = json(R"({"tools":{},"resources":{},"prompts":{}})");
  // Each scripted server logs its requests to <name>.log and answers initialize with the given
  // capabilities and serverInfo. It replies by method and then by cursor, with "" meaning no
  // cursor, and keeps answering the methods listed in endless.
  auto plan = [&](const std::string& name, Json capabilities, Json server_info, Json replies,
                  Json endless = Json::array()) {
    return scripted(name, {{"log", file_for(name, ".log").string()},
                           {"initialize", {{"protocolVersion", "2025-06-18"},
                                           {"capabilities", std::move(capabilities)},
                                           {"serverInfo", std::move(server_info)}}},
                           {"replies", std::move(replies)},
                           {"endless", std::move(endless)}});
  };
  const Json servers = {
      // A resource page that repeats the cursor just sent is the last one, kept; only the
      // first page of templates is read; prompts that do not read are left out.
      {"paged", plan("paged", all, json(R"({"name":"paged-server"})"), json(R"({
          "resources/list": {
            "": {"resources": [{"uri": "a://1", "name": "one"}], "nextCursor": "c1"},
            "c1": {"resources": [{"uri": "a://2", "name": "two"}], "nextCursor": "c1"}},
          "resources/templates/list": {
            "": {"resourceTemplates": [{"uriTemplate": "a://{x}", "name": "t"}], "nextCursor": "more"}},
          "prompts/list": {"": {"prompts": 5}},
          "tools/list": {
            "": {"tools": [{"name": "alpha", "title": ""}, {"name": "beta"}], "nextCursor": "t2"},
            "t2": {"tools": [{"name": "gamma", "title": "G"}]}}})"))},
      // No capabilities: nothing is listed and the server is ready without tools.
      {"bare", plan("bare", Json::object(), json(R"({"name":"bare-server","version":"1.2"})"), Json::object())},
      // The third resource page fails: the pages read before are dropped too.
      {"dropped", plan("dropped", json(R"({"tools":{},"resources":{}})"), json(R"({"name":"d","version":"1"})"),
                       json(R"({
          "resources/list": {
            "": {"resources": [{"uri": "a://1", "name": "one"}], "nextCursor": "c1"},
            "c1": {"resources": [{"uri": "a://2", "name": "two"}], "nextCursor": "c2"},
            "c2": {"error": {"code": -32000, "message": "page three broke"}}},
          "resources/templates/list": {"": {}},
          "tools/list": {"": {"tools": []}}})"))},
      // Resources without end and prompts going round in circles both stop; the tool
      // listing fails, yet the entry keeps its client, version and templates.
      {"circling", plan("circling", all, json(R"({"name":"c","version":"3"})"), json(R"({
          "resources/templates/list": {"": {"resourceTemplates": [{"uriTemplate": "b://{y}", "name": "u"}]}},
          "prompts/list": {
            "": {"prompts": [{"name": "p1"}], "nextCursor": "x1"},
            "x1": {"prompts": [{"name": "p2"}], "nextCursor": "x2"},
            "x2": {"prompts": [{"name": "p3"}], "nextCursor": "x1"}},
          "tools/list": {"": {"error": {"code": -32001, "message": "tools broke"}}}})"),
                        Json::array({"resources/list"}))},
  };
  write_config(servers);
  // Captures the hub's log lines so the warnings can be counted afterwards.
  morvaine::testing::LogCapture log("morvaine_mcp_client::hub");
  auto hub = make_hub();
  reload(hub);
  const auto statuses = hub->statuses();
  ASSERT_EQ(statuses.size(), 4u);

  const auto& paged = status_of(statuses, "paged");
  EXPECT_EQ(paged.state, McpServerState::ready);
  EXPECT_EQ(paged.server_version, "paged-server ");  // no version: the name and one space
  // Tools are qualified as <server>__<name> with both pages merged in order; tool_titles leaves
  // out beta, which has no title.
  EXPECT_EQ(paged.tools, (std::vector<std::string>{"paged__alpha", "paged__beta", "paged__gamma"}));
  EXPECT_EQ(paged.tool_titles, (std::map<std::string, std::string>{{"paged__alpha", ""}, {"paged__gamma", "G"}}));
  ASSERT_EQ(paged.resources.size(), 2u);
  EXPECT_EQ(paged.resources[1].uri, "a://2");
  ASSERT_EQ(paged.resource_templates.size(), 1u);
  // prompts/list returned a number in place of a list, so no prompts are kept and one warning is
  // logged.
  EXPECT_TRUE(paged.prompts.empty());
  const auto paged_requests = requests_of("paged");
  std::vector<Json> resource_requests;
  int template_requests = 0;
  for (const auto& request : paged_requests) {
    if (request["method"] == "resources/list") resource_requests.push_back(request);
    if (request["method"] == "resources/templates/list") ++template_requests;
  }
  ASSERT_EQ(resource_requests.size(), 2u);
  // The first page request carries no params at all; the second sends the cursor from page one.
  EXPECT_FALSE(resource_requests[0].contains("params"));
  EXPECT_EQ(resource_requests[1]["params"], json(R"({"cursor":"c1"})"));
  // Templates stop after one page, even though that page named a next cursor.
  EXPECT_EQ(template_requests, 1);

  const auto& bare = status_of(statuses, "bare");
  EXPECT_EQ(bare.state, McpServerState::ready);
  EXPECT_EQ(bare.server_version, "bare-server 1.2");
  EXPECT_EQ(bare.tool_count, 0u);
  const auto bare_requests = requests_of("bare");
  // With empty capabilities, initialize is the only request sent.
  ASSERT_EQ(bare_requests.size(), 1u);
  EXPECT_EQ(bare_requests[0]["method"], "initialize");

  const auto& dropped = status_of(statuses, "dropped");
  // A failed resource listing does not fail the entry: it is ready, with no resources.
  EXPECT_EQ(dropped.state, McpServerState::ready);
  EXPECT_TRUE(dropped.resources.empty());
  EXPECT_EQ(dropped.tool_count, 0u);

  const auto& circling = status_of(statuses, "circling");
  // Only the failed tool listing makes the entry failed; its error is the tool error, while the
  // version and templates stay.
  EXPECT_EQ(circling.state, McpServerState::failed);
  EXPECT_EQ(circling.error, "server error -32001: tools broke");
  EXPECT_EQ(circling.server_version, "c 3");
  EXPECT_TRUE(circling.resources.empty());
  EXPECT_TRUE(circling.prompts.empty());
  EXPECT_EQ(circling.resource_templates.size(), 1u);
  EXPECT_TRUE(hub->client("circling"));
  int endless_requests = 0;
  for (const auto& request : requests_of("circling")) endless_requests += request["method"] == "resources/list";
  // The endless resource listing stops after exactly kMaxListPages requests.
  EXPECT_EQ(endless_requests, static_cast<int>(McpClient::kMaxListPages));

  auto lines = log.lines();
  auto logged = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
  };
  // Ready lines appear for entries that list tools; bare, which lists nothing, logs no line at
  // all.
  EXPECT_EQ(logged("info mcp: `paged` ready with 3 tool(s)"), 1);
  EXPECT_EQ(logged("info mcp: `dropped` ready with 0 tool(s)"), 1);
  EXPECT_EQ(logged("info mcp: `bare`"), 0);
  EXPECT_EQ(logged("warning mcp: `paged` prompts/list failed: protocol error: bad prompts/list result: "), 1);
  EXPECT_EQ(logged("warning mcp: `dropped` resources/list failed: server error -32000: page three broke"), 1);
  EXPECT_EQ(logged("warning mcp: `dropped` resources/templates/list failed"), 0);
  EXPECT_EQ(logged("warning mcp: `circling` resources/list failed: protocol error: "), 1);
  EXPECT_EQ(logged("warning mcp: `circling` prompts/list failed: protocol error: "), 1);
  EXPECT_EQ(logged("warning mcp: `circling` tool discovery failed: server error -32001: tools broke"), 1);
  // Five warnings in all: one for paged, one for dropped and three for circling.
  EXPECT_EQ(logged("warning"), 5);
}

TEST_F(HubTest, AServerThatNeverAnswersFailsAtTheLimitAndIsStopped) {
  const fs::path pidfile = file_for("silent", ".pid");
  // The script never answers and writes its pid, so the test can check that its group is gone
  // after the timeout.
  write_config({{"silent", scripted("silent", {{"silent", true}, {"pidfile", pidfile.string()}})}});
  morvaine::testing::LogCapture log("morvaine_mcp_client::hub");
  auto hub = make_hub(1s);
  reload(hub);

  const auto statuses = hub->statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, McpServerState::failed);
  EXPECT_EQ(statuses[0].error, "timed out after 1s");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning mcp: `silent` timed out after 1s"});
  // A timed-out server keeps no client, unlike one whose tool listing failed.
  EXPECT_FALSE(hub->client("silent"));
  const int pid = std::stoi(read_file(pidfile));
  // The failed attempt must also have ended the script's process group.
  EXPECT_TRUE(testing::group_gone(pid));
}

//! A node peer listening on a port of its own, stopped with the test.
struct NodePeer {
  std::optional<platform::ChildProcess> child;
  // unused_port() picks the port when the peer is constructed; start passes it to the peer through
  // its environment.
  std::uint16_t port = unused_port();

  void start(platform::Runtime& runtime, std::vector<std::string> args, std::vector<std::string> extra_env) {
    platform::SpawnOptions options;
    options.program = node_program();
    options.args = std::move(args);
    auto env = platform::child_environment();
    // Extra variables are appended to the inherited environment rather than replacing it.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    options.env = std::move(env);
    // The peer's output is discarded; only whether it accepts connections matters.
    options.stdout_mode = platform::Stdio::null;
    options.stderr_mode = platform::Stdio::null;
    auto spawned = platform::ChildProcess::spawn(runtime.executor_at(1), options);
    if (!spawned) throw std::runtime_error("node could not be started: " + spawned.error().message());
    child.emplace(std::move(*spawned));
  }
  bool listening() const {
    // Polls with a connect for up to 60s.
    return eventually([&] { return accepts_connections(port); });
  }
};

TEST_F(HubTest, WorkspaceWithSeveralServersReachesEachState) {
  if (!fs::exists(kEverything) || !fs::exists(kSdkServer)) GTEST_SKIP() << "npm peers missing: scripts/install-deps.sh";
  NodePeer remote;
  // remote serves over HTTP on its own port.
  remote.start(runtime, {kEverything.string(), "streamableHttp"}, {"PORT=" + std::to_string(remote.port)});
  NodePeer locked;
  const std::uint16_t auth_port = unused_port();
  // locked requires sign-in, with its authorization side on a second port.
  locked.start(runtime, {kSdkServer.string(), "--oauth"},
               {"MCP_PORT=" + std::to_string(locked.port), "MCP_AUTH_PORT=" + std::to_string(auth_port)});
  // Both peers must accept connections before the hub connects to them.
  ASSERT_TRUE(remote.listening() && locked.listening()) << "a node peer did not come up";

  const Json servers = {
      {"everything", {{"command", node_program()}, {"args", {kEverything.string(), "stdio"}}}},
      {"remote", {{"url", "http://127.0.0.1:" + std::to_string(remote.port) + "/mcp"}}},
      // Disabled wins over an invalid configuration and a secret reference.
      {"off", json(R"({"command": " ", "env": {"KEY": "${secret:key}"}})")},
      {"secret", {{"command", node_program()}, {"args", {kEverything.string(), "stdio"}},
                  {"env", {{"TOKEN", "${secret:token}"}}}}},
      // Invalid wins over a secret reference.
      {"broken_secret", json(R"({"url": "${secret:url}"})")},
      {"Ghost", json(R"({"command": "/nonexistent/morvaine-test-server"})")},
      {"locked", {{"url", "http://localhost:" + std::to_string(locked.port) + "/mcp"}}},
  };
  write_config(servers);
  write_disabled({"off", "REMOTE"});  // compared exactly: "remote" stays enabled
  auto hub = make_hub();
  reload(hub);

  const auto statuses = hub->statuses();
  std::vector<std::string> names;
  for (const auto& status : statuses) names.push_back(status.name);
  // Sorted by bytes, so Ghost, starting with upper case, comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"Ghost", "broken_secret", "everything", "locked", "off", "remote", "secret"}));

  struct Expected {
    const char* name;
    McpServerState state;
    const char* error_prefix;  // null: no error
  };
  const Expected expected[] = {
      {"Ghost", McpServerState::failed, "spawn failed: "},
      {"broken_secret", McpServerState::failed,
       "invalid config: a valid http(s) url is required for remote servers"},
      {"everything", McpServerState::ready, nullptr},
      {"locked", McpServerState::needs_auth, "authentication required: "},
      {"off", McpServerState::disabled, nullptr},
      {"remote", McpServerState::ready, nullptr},
      {"secret", McpServerState::missing_secret, "a required secret has not been provided"},
  };
  for (const auto& want : expected) {
    SCOPED_TRACE(want.name);
    const auto& status = status_of(statuses, want.name);
    EXPECT_EQ(status.state, want.state);
    if (want.error_prefix) {
      ASSERT_TRUE(status.error);
      EXPECT_TRUE(status.error->starts_with(want.error_prefix)) << *status.error;
    } else {
      EXPECT_EQ(status.error, std::nullopt);
    }
    // Only a ready entry carries tools and a version.
    if (status.state != McpServerState::ready) {
      EXPECT_EQ(status.tool_count, 0u);
      EXPECT_EQ(status.server_version, std::nullopt);
    }
  }

  std::size_t ready_tools = 0;
  for (const char* name : {"everything", "remote"}) {
    SCOPED_TRACE(name);
    const auto& status = status_of(statuses, name);
    EXPECT_GT(status.tool_count, 0u);
    EXPECT_EQ(status.tool_count, status.tools.size());
    EXPECT_EQ(status.tool_remote.size(), status.tool_count);
    for (const auto& tool_name : status.tools) EXPECT_TRUE(tool_name.starts_with(std::string(name) + "__"));
    ASSERT_TRUE(status.server_version);
    // server_version is the name, a space and the version.
    EXPECT_NE(status.server_version->find(' '), std::string::npos);
    EXPECT_FALSE(status.resources.empty());
    EXPECT_FALSE(status.prompts.empty());
    ready_tools += status.tool_count;
  }
  // The hub's tool list is the sum of the ready servers' tools.
  EXPECT_EQ(hub->tools().size(), ready_tools);
  // needs_auth keeps no client.
  EXPECT_EQ(hub->client("locked").error().to_string(), "invalid config: `locked` is not connected");

  // A reload of a root without configuration closes every client and empties the hub.
  int pid = 0;
  {
    auto everything = hub->client("everything");
    ASSERT_TRUE(everything);
    pid = stdio_pid(*everything);
  }
  // The block ends the test's own reference to the client before the reload.
  ASSERT_GT(pid, 0);
  fs::remove(root.path() / ".morvaine/mcp.json");
  reload(hub);
  EXPECT_TRUE(hub->statuses().empty());
  // The reload must have ended the stdio server's process group.
  EXPECT_TRUE(testing::group_gone(pid));
}

TEST_F(HubTest, ANewReloadSupersedesTheOneInProgress) {
  if (!fs::exists(kEverything)) GTEST_SKIP() << "npm peers missing: scripts/install-deps.sh";
  const fs::path gated_pidfile = file_for("gated", ".pid");
  const Json everything = {{"command", node_program()}, {"args", {kEverything.string(), "stdio"}}};
  // The gate never opens: the gated server hangs in "initialize" until it is stopped.
  write_config({{"everything", everything},
                {"gated", scripted("gated", {{"gate", file_for("gated", ".gate").string()},
                                             {"pidfile", gated_pidfile.string()}})}});
  auto hub = make_hub();
  // start_on runs the first reload in the background on executor 0 and returns a future.
  auto first = testing::start_on(runtime.executor_at(0), reload_to_end(hub, root.path()));

  // The first reload is under way: one server is connected, the other still connecting.
  ASSERT_TRUE(eventually([&] {
    const auto statuses = hub->statuses();
    // Statuses are in byte order, so everything is [0] and gated is [1].
    if (statuses.size() != 2 || statuses[0].state != McpServerState::ready) return false;
    if (statuses[1].state != McpServerState::connecting) return false;
    EXPECT_EQ(statuses[1].error, std::nullopt);
    return true;
  }));
  const int first_pid = stdio_pid(*hub->client("everything"));
  // Waits until the gated script has written its pid, not merely created the file.
  ASSERT_TRUE(eventually([&] { return fs::exists(gated_pidfile) && !read_file(gated_pidfile).empty(); }));
  const int gated_pid = std::stoi(read_file(gated_pidfile));

  // The second reload, from a configuration without the gated server, does not wait for
  // the first: that one's hanging attempt is cancelled and its server's group killed, so
  // both end long before the connect limit.
  write_config({{"everything", everything}});
  // The second reload runs on executor 1 while the first is still stuck.
  auto second = testing::start_on(runtime.executor_at(1), reload_to_end(hub, root.path()));
  first.get();
  second.get();

  const auto statuses = hub->statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].name, "everything");
  EXPECT_EQ(statuses[0].state, McpServerState::ready);
  auto current = hub->client("everything");
  ASSERT_TRUE(current);
  const int current_pid = stdio_pid(*current);
  // The second reload started a new process for everything rather than keeping the first one.
  EXPECT_NE(current_pid, first_pid);
  // Signal 0 on the negated pid checks that the new group exists without sending anything.
  EXPECT_EQ(::kill(-current_pid, 0), 0);
  EXPECT_TRUE(testing::group_gone(first_pid));
  // Both the first everything process and the gated script's group must be gone.
  EXPECT_TRUE(testing::group_gone(gated_pid));
}

}  // namespace
}  // namespace morvaine::mcp
