// Connecting a server over both transports, listing its tools page by page, calling
// them, and the session gate in front of them. Scripted peers: the stdio server of
// tests/data/scripted_mcp_server.py and MCP answers of a scripted HTTP server.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mcp_test_support.hpp"
#include "morvaine/testing/memory_credential_store.hpp"
#include "morvaine/mcp/connect.hpp"
#include "morvaine/mcp/tools.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "morvaine/testing/log_capture.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::mcp {
namespace {

namespace fs = std::filesystem;
using morvaine::testing::LogCapture;
using morvaine::testing::ReceivedRequest;
using morvaine::testing::ScopedEnv;
using morvaine::testing::ScriptedHttpServer;
using morvaine::testing::ScriptedReply;
using morvaine::testing::TempDir;
using testing::json;
using morvaine::testing::run_on;
using tool_host::AutonomyLevel;
using tool_host::SessionPolicy;
using tool_host::ToolResult;

using testing::kScriptedServer;

//! An MCP server over HTTP whose answers the test writes per method: a result, or an
//! error object with "code" and "message", or a whole scripted reply.
class McpOverHttp {
 public:
  using Answer = std::function<ScriptedReply(const Json& message)>;

  // The one handler registered here serves every request the scripted server receives. Answers are
  // looked up per request, so tests can swap them between steps.
  McpOverHttp() {
    server.on_request([this](const ReceivedRequest& request) {
      const Json message = json(request.body);
      // A message without an id is a JSON-RPC notification, such as notifications/initialized. It
      // gets 202 with an empty body and never reaches the answers.
      if (!message.contains("id")) return ScriptedReply::text(202, "");
      // The answer is copied out under the lock and run after the lock is released, so an answer
      // the test thread replaces cannot race with a request in flight.
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        auto it = answers_.find(message.value("method", ""));
        if (it != answers_.end()) answer = it->second;
      }
      // -32601 is the JSON-RPC "method not found" code, used for any method no test scripted.
      if (!answer) return reply(message, Json{{"error", {{"code", -32601}, {"message", "no such method"}}}});
      return answer(message);
    });
  }

  void on(const std::string& method, Answer answer) {
    std::lock_guard lock(mutex_);
    // A later on() for the same method replaces the earlier answer; several tests switch behaviour
    // this way.
    answers_[method] = std::move(answer);
  }
  //! Answers `method` with `result` every time.
  void result(const std::string& method, Json result) {
    on(method, [result](const Json& message) { return reply(message, Json{{"result", result}}); });
  }

  //! The reply to `message` with `members` ("result" or "error") beside its id.
  static ScriptedReply reply(const Json& message, Json members) {
    members["jsonrpc"] = "2.0";
    // Echoing the request id is how the client matches this reply to its request.
    members["id"] = message["id"];
    return ScriptedReply::json(200, members.dump());
  }

  //! The bodies of the requests with `method`, as parsed JSON.
  std::vector<Json> sent(const std::string& method) const {
    std::vector<Json> out;
    // requests() holds every request received so far, so the list returned here grows across a
    // test; callers compare counts before and after a step.
    for (const auto& request : server.requests()) {
      const Json message = json(request.body);
      if (message.value("method", "") == method) out.push_back(message);
    }
    return out;
  }

  ScriptedHttpServer server;

 private:
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

class ConnectToolsTest : public ::testing::Test {
 protected:
  platform::Runtime runtime{2, 1};
  McpOverHttp peer;

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    // run_on waits for body to finish on the runtime's first executor and hands back its value, so
    // synchronous test code can drive coroutines.
    return run_on(runtime.executor_at(0), std::move(body));
  }

  //! A client of the HTTP peer without the "initialize" exchange.
  std::shared_ptr<McpClient> http_client(std::string name = "notes") {
    auto transport = HttpTransport::create(peer.server.url("/mcp"), {}, std::nullopt);
    // Throwing turns a setup failure into a test failure carrying the transport's message.
    if (!transport) throw std::runtime_error(transport.error().to_string());
    // The client is built directly, skipping connect, so tests script only the methods they
    // exercise.
    return std::make_shared<McpClient>(std::move(name), *transport);
  }

  std::vector<std::shared_ptr<McpTool>> tools_of(const std::shared_ptr<McpClient>& client) {
    // list_tools takes the shared_ptr itself, and the tools it returns refer back to this client,
    // as tool->client() shows later.
    auto tools = run(McpClient::list_tools(client));
    if (!tools) throw std::runtime_error(tools.error().to_string());
    return *tools;
  }

  std::string failure_of_listing(const std::shared_ptr<McpClient>& client) {
    auto tools = run(McpClient::list_tools(client));
    // Folding success into "listed N" lets tests compare either outcome with one string.
    return tools ? "listed " + std::to_string(tools->size()) : tools.error().to_string();
  }

  McpServerConfig stdio_config(std::map<std::string, std::string> env = {}) {
    McpServerConfig config;
    config.command = testing::python_program();
    // "-u" keeps Python's output unbuffered, so each reply line reaches the client at once.
    config.args = {"-u", kScriptedServer.string()};
    // These entries are laid over the inherited environment; the stdio test checks both the
    // override and the pass-through.
    config.env = std::move(env);
    return config;
  }

  McpResult<std::shared_ptr<McpClient>> connect(std::string name, McpServerConfig config,
                                                std::optional<fs::path> root = std::nullopt,
                                                ConnectOptions options = {}) {
    return run(McpClient::connect(std::move(name), std::move(config), std::move(root), std::move(options)));
  }
};

//! A page of "tools/list" with the named tools and, when given, a next cursor.
Json tools_page(std::vector<std::string> names, std::optional<std::string> next) {
  Json tools = Json::array();
  for (auto& name : names) tools.push_back(Json{{"name", std::move(name)}});
  Json page = {{"tools", std::move(tools)}};
  // With no next cursor the page has no "nextCursor" key at all, which ends the listing.
  if (next) page["nextCursor"] = *next;
  return page;
}

// ---------------------------------------------------------------------------------------
// Connecting

TEST_F(ConnectToolsTest, StdioServerIsInitializedInItsRootWithTheConfiguredEnvironment) {
  TempDir root{"mcp-connect-root"};
  ScopedEnv env;
  env.set("MORVAINE_TEST_INHERITED", "from the daemon");
  env.set("MORVAINE_TEST_REPLACED", "daemon value");
  // These two token variables are set in this process so the test can show the child lacks them,
  // unlike the other variables, which pass through.
  env.set("VELKOR_MODELS_TOKEN", "model-secret");
  env.set("MORVAINE_GATEWAY_TOKEN", "gateway-secret");

  auto slots = std::make_shared<HandlerSlots>();  // both filled: the capabilities offer elicitation and sampling
  slots->set_elicitation_handler(std::make_shared<testing::ScriptedElicitation>());
  slots->set_sampling_handler(std::make_shared<testing::ScriptedSampling>(SamplingError::rejected()));
  ConnectOptions options;
  options.handlers = slots;
  // The configured value must win over the inherited one of the same name.
  McpServerConfig config = stdio_config({{"MORVAINE_TEST_REPLACED", "configured"}});
  config.disabled_tools = {"search"};
  config.meta = McpServerMeta{{{"echo", "Echo"}}};

  auto client = connect("scripted", config, root.path(), options);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->server_name, "scripted");
  EXPECT_EQ((*client)->initialize_result.server_info.name, "scripted");
  EXPECT_EQ((*client)->disabled_tools, std::vector<std::string>{"search"});
  EXPECT_EQ((*client)->ide_tool_titles.at("echo"), "Echo");

  // "lines" and "environ" are methods of the scripted server that report the raw lines it read,
  // and its environment and working directory.
  auto lines = run((*client)->request("lines"));
  ASSERT_TRUE(lines) << lines.error();
  // The lines are compared as exact strings. This pins the sorted key order, the initialize
  // request's id of 1 and the id-less notification that follows it.
  EXPECT_EQ(*lines, json(R"({"lines":[
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"capabilities\":{\"elicitation\":{},\"roots\":{\"listChanged\":true},\"sampling\":{}},\"clientInfo\":{\"name\":\"morvaine\",\"version\":\"0.1.0\"},\"protocolVersion\":\"2025-06-18\"}}",
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}"]})"));

  auto environ = run((*client)->request("environ"));
  ASSERT_TRUE(environ) << environ.error();
  const Json& seen = (*environ)["env"];
  EXPECT_EQ((*environ)["cwd"], root.path().string());
  EXPECT_EQ(seen.value("MORVAINE_TEST_INHERITED", ""), "from the daemon");
  EXPECT_EQ(seen.value("MORVAINE_TEST_REPLACED", ""), "configured");
  EXPECT_FALSE(seen.contains("VELKOR_MODELS_TOKEN"));
  EXPECT_FALSE(seen.contains("MORVAINE_GATEWAY_TOKEN"));

  // With no handler in either slot, only roots is offered.
  options.handlers = std::make_shared<HandlerSlots>();
  auto plain = connect("plain", stdio_config(), std::nullopt, options);
  ASSERT_TRUE(plain) << plain.error();
  auto plain_lines = run((*plain)->request("lines"));
  ASSERT_TRUE(plain_lines) << plain_lines.error();
  EXPECT_EQ(json((*plain_lines)["lines"][0].get<std::string>())["params"]["capabilities"],
            json(R"({"roots":{"listChanged":true}})"));
}

// Each failure is checked by prefix, since the text after the prefix varies, such as the operating
// system's reason a spawn failed.
TEST_F(ConnectToolsTest, ConnectFailures) {
  McpServerConfig missing;
  missing.command = "/nonexistent/mcp-server";
  McpServerConfig blank;
  blank.command = "   ";
  McpServerConfig remote_without_url;
  remote_without_url.transport = TransportKind::http;
  struct Case {
    std::string name;
    McpServerConfig config;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"program not found", missing, "spawn failed: failed to start `/nonexistent/mcp-server`: "},
      {"blank command", blank, "invalid config: command is required"},
      {"remote without url", remote_without_url, "invalid config: a valid http(s) url is required for remote servers"},
      {"initialize result not an object", stdio_config({{"SCRIPTED_INITIALIZE_RESULT", R"("text")"}}),
       "protocol error: bad initialize result: invalid type: string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect("s", c.config);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().to_string().starts_with(c.failure)) << client.error();
  }
}

TEST_F(ConnectToolsTest, RemoteServerGetsTheStoredSignInAndItsOwnProtocolVersion) {
  TempDir dir{"mcp-connect-signin"};
  auto memory = std::make_shared<testing::MemoryStore>();
  auto sign_ins = std::make_shared<SignInStore>(memory, runtime.blocking_pool(), dir.path() / "none.json");
  const std::string url = peer.server.url("/sse");
  TokenSet stored{"at-1", std::nullopt, std::nullopt, "mac", {"cid", std::nullopt}, "https://as/token", {}};
  // The sign-in is saved under the server name "remote" and this url, the same pair connect uses
  // below.
  ASSERT_TRUE(sign_ins->save_sign_in_blocking("remote", url, stored));

  // The peer answers with a protocol version other than the one the client asked for; the client
  // adopts the peer's version for every later request.
  peer.result("initialize", json(R"({"protocolVersion":"2025-03-26","capabilities":{},"serverInfo":{"name":"r"}})"));
  peer.result("ping", Json::object());
  McpServerConfig config;
  config.url = url;
  config.transport = TransportKind::sse;  // the same streamable HTTP transport
  ConnectOptions options;
  options.sign_ins = sign_ins;
  auto client = connect("remote", config, std::nullopt, options);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(run((*client)->request("ping")));

  const auto requests = peer.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/sse");
    EXPECT_EQ(request.header("authorization"), "Bearer at-1");  // "Bearer" whatever the stored type
  }
  // No version is agreed before initialize, so only the first request lacks the version header.
  EXPECT_FALSE(requests[0].header("mcp-protocol-version"));
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(requests[1].header("mcp-protocol-version"), "2025-03-26");
  EXPECT_EQ(requests[2].header("mcp-protocol-version"), "2025-03-26");

  // An empty initialize result is accepted and sets no version.
  peer.result("initialize", Json::object());
  // This connect passes no options.sign_ins, and the last request checked below carries no
  // authorization header.
  auto bare = connect("bare", config);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE((*bare)->initialize_result.protocol_version.empty());
  // back() is bare's initialized notification, sent after an empty initialize result, so an empty
  // version also means no header.
  EXPECT_FALSE(peer.server.requests().back().header("mcp-protocol-version"));
  EXPECT_FALSE(peer.server.requests().back().header("authorization"));
}

TEST_F(ConnectToolsTest, ConnectWithinGivesUpOnASilentServer) {
  McpServerConfig config;  // a server that never answers "initialize"
  config.command = "/bin/sh";
  // exec replaces the shell with sleep, which never reads its input or answers.
  config.args = {"-c", "exec sleep 3600"};
  // With a 200 ms limit the outcome holds no value, since initialize is never answered.
  auto outcome = run(connect_within("sleepy", config, std::nullopt, {}, std::chrono::milliseconds(200)));
  EXPECT_FALSE(outcome.has_value());
}

// ---------------------------------------------------------------------------------------
// Listing

TEST_F(ConnectToolsTest, ToolsArePagedUntilTheCursorEndsOrRepeats) {
  // Each script maps the cursor a request carries ("" when it has no params) to the page served
  // for it.
  std::map<std::string, std::map<std::string, Json>> scripts = {
      {"repeat ends", {{"", tools_page({"a", "b"}, "c1")}, {"c1", tools_page({"c"}, "c1")}}},
      {"cycle", {{"", tools_page({"a"}, "c1")}, {"c1", tools_page({"b"}, "c2")}, {"c2", tools_page({"c"}, "c1")}}},
  };
  auto serve = [this](std::map<std::string, Json> pages) {
    peer.on("tools/list", [pages](const Json& message) {
      // A request with params but no cursor maps to "?", which no script holds, so it gets an
      // error reply.
      const std::string cursor = message.contains("params") ? message["params"].value("cursor", "?") : "";
      auto it = pages.find(cursor);
      if (it == pages.end()) return McpOverHttp::reply(message, Json{{"error", {{"code", 1}, {"message", "?"}}}});
      return McpOverHttp::reply(message, Json{{"result", it->second}});
    });
  };

  // In "repeat ends" the second page names the very cursor just requested as the next one. Listing
  // stops there and keeps all pages after only two requests.
  serve(scripts["repeat ends"]);
  auto client = http_client();
  const auto tools = tools_of(client);
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(std::string(tool->name()));
  EXPECT_EQ(names, (std::vector<std::string>{"notes__a", "notes__b", "notes__c"}));
  const auto sent = peer.sent("tools/list");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].contains("params"));
  EXPECT_EQ(sent[1]["params"], json(R"({"cursor":"c1"})"));

  // In "cycle" page c2 points back to c1, an earlier page, which fails the listing instead of
  // ending it.
  serve(scripts["cycle"]);
  EXPECT_EQ(failure_of_listing(client), "protocol error: `notes` returned a tools/list cursor that repeats an earlier page");
  // The count is cumulative: 2 from the first listing plus 3 here ("", c1, c2); c1 is not
  // requested again.
  EXPECT_EQ(peer.sent("tools/list").size(), 5u);

  // A server that always has one more page is stopped after the limit.
  peer.on("tools/list", [](const Json& message) {
    // Each next cursor is the previous one plus "x", so cursors never repeat: "", "x", "xx" and so
    // on.
    const std::string cursor = message.contains("params") ? message["params"]["cursor"].get<std::string>() : "";
    return McpOverHttp::reply(message, Json{{"result", tools_page({"t"}, cursor + "x")}});
  });
  // The callback returns the next cursor; here it always returns one, so only the page limit of 3
  // stops paging.
  auto endless = run(client->request_pages("tools/list", [](const Json& result) -> McpResult<std::optional<std::string>> {
    return std::optional<std::string>(result["nextCursor"].get<std::string>());
  }, 3));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().to_string(), "protocol error: `notes` returned more than 3 pages of tools/list");
}

TEST_F(ConnectToolsTest, ListingFailuresDropEveryPage) {
  auto client = http_client();
  // The first page (no params) succeeds and points to c1; every later page fails with 500.
  peer.on("tools/list", [](const Json& message) {
    if (!message.contains("params")) return McpOverHttp::reply(message, Json{{"result", tools_page({"a"}, "c1")}});
    return ScriptedReply::text(500, "boom");
  });
  // The already fetched page with "a" is discarded along with the failed one.
  EXPECT_EQ(failure_of_listing(client), "transport error: http 500: boom");

  // "tools" given as an object instead of an array fails to parse.
  peer.result("tools/list", json(R"({"tools":{"name":"a"}})"));
  EXPECT_TRUE(failure_of_listing(client).starts_with("protocol error: bad tools/list result: invalid type: map"))
      << failure_of_listing(client);
  // A result without "tools" lists zero tools rather than failing.
  peer.result("tools/list", Json::object());
  EXPECT_EQ(failure_of_listing(client), "listed 0");
}

TEST_F(ConnectToolsTest, ToolRecordsAreShapedFromTheListingAndTheConfiguration) {
  auto client = http_client("my server");
  // Disabled tools are matched exactly: "search" is dropped but "Search" is kept, leaving 4 of the
  // 5 listed.
  client->disabled_tools = {"search"};
  // A configured title is used only when the server sends none, so "titled" keeps the server's
  // empty title.
  client->ide_tool_titles = {{"files.read", "Read a file"}, {"titled", "never used"}};
  peer.result("tools/list", json(R"({"tools":[
      {"name":"search"},
      {"name":"Search","description":"case matters","inputSchema":{"type":"object"}},
      {"name":"files.read"},
      {"name":"titled","title":""},
      {"name":"plain"}]})"));
  const auto tools = tools_of(client);
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]->name(), "my_server__Search");
  EXPECT_EQ(tools[0]->mcp_name(), "Search");
  EXPECT_EQ(tools[0]->description(), "case matters");
  EXPECT_EQ(tools[0]->input_schema(), json(R"({"type":"object"})"));
  // The space in the server name and the "." in the tool name both become "_".
  EXPECT_EQ(tools[1]->name(), "my_server__files_read");
  EXPECT_EQ(tools[1]->title(), "Read a file");
  EXPECT_EQ(tools[2]->title(), "");  // an empty title of the server stays
  // With no title from the server or the configuration, title() is nullopt. A missing description
  // is the empty string and a missing schema is nullopt.
  EXPECT_EQ(tools[3]->title(), std::nullopt);
  EXPECT_EQ(tools[3]->description(), "");
  EXPECT_EQ(tools[3]->input_schema(), std::nullopt);
  EXPECT_EQ(tools[3]->client(), client);
}

TEST(QualifiedToolNames, PartsAreCleanedAndLongNamesHashed) {
  struct Case {
    std::string server, tool, qualified;
  };
  const std::vector<Case> cases = {
      {"notes", "add_item", "notes__add_item"},
      {"my server", "files.read", "my_server__files_read"},
      {"caf\xc3\xa9", "x/y", "caf___x_y"},
      {std::string(30, 's'), std::string(32, 't'), std::string(30, 's') + "__" + std::string(32, 't')},
      {std::string(30, 's'), std::string(33, 't'), std::string(30, 's') + "__" + std::string(24, 't') + "_9de5e03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qualified);
    EXPECT_EQ(qualify_tool_name(c.server, c.tool), c.qualified);
  }
}

// ---------------------------------------------------------------------------------------
// Calling

TEST_F(ConnectToolsTest, CallResultsBecomeOutputsOrErrors) {
  auto client = http_client();
  peer.result("tools/list", json(R"({"tools":[{"name":"add_item"}]})"));
  const auto tool = tools_of(client).at(0);

  struct Case {
    std::string name;
    std::function<ScriptedReply(const Json&)> answer;
    std::string outcome;  // "ok: {text}", "not ok: {text}" or "error: {display}"
  };
  // with(members) builds an answer that replies with fixed members beside the request's id.
  auto with = [](Json members) {
    return [members](const Json& message) { return McpOverHttp::reply(message, members); };
  };
  // A tool-level failure is a result with ok false: isError true, or a JSON-RPC error reply shown
  // as "mcp error CODE: MESSAGE". Only a missing result, a malformed one or a transport failure
  // makes the call itself an error, prefixed "execution error".
  const std::vector<Case> cases = {
      {"text", with(json(R"({"result":{"content":[{"type":"text","text":"added"}]}})")), "ok: added"},
      {"isError", with(json(R"({"result":{"content":[{"type":"text","text":"full"}],"isError":true}})")),
       "not ok: full"},
      {"error reply", with(json(R"({"error":{"code":-32602,"message":"bad args"}})")),
       "not ok: mcp error -32602: bad args"},
      {"no result", with(Json::object()), "error: execution error: protocol error: `tools/call` returned no result"},
      {"isError as text", with(json(R"({"result":{"content":[],"isError":"yes"}})")),
       "error: execution error: protocol error: bad tools/call result: invalid type: string"},
      {"unreachable", [](const Json&) { return ScriptedReply::text(500, "boom"); },
       "error: execution error: transport error: http 500: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.on("tools/call", c.answer);
    ToolResult result = run(tool->call(json(R"([1,2])")));
    const std::string outcome = !result ? "error: " + result.error().to_string()
                                        : (result->ok ? "ok: " : "not ok: ") + result->text;
    // The match is by prefix, since the parse errors carry further detail after "invalid type:
    // string".
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
  // The arguments travel exactly as given, whatever their kind.
  EXPECT_EQ(peer.sent("tools/call").back()["params"], json(R"({"arguments":[1,2],"name":"add_item"})"));
  // None of these failures, the 500 included, marks the sign-in as expired; the next test shows
  // what does.
  EXPECT_FALSE(client->auth_expired->load());
}

TEST_F(ConnectToolsTest, ExpiredSignInMidSessionAsksToSignInAgain) {
  LogCapture log{"morvaine_mcp_client"};
  auto client = http_client();
  peer.result("tools/list", json(R"({"tools":[{"name":"add_item"}]})"));
  const auto tool = tools_of(client).at(0);
  peer.on("tools/call", [](const Json&) {
    ScriptedReply reply = ScriptedReply::text(401, "expired");
    // A 401 with a WWW-Authenticate header is read as an expired sign-in, and the header's value
    // is quoted in the result text.
    reply.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return reply;
  });
  ToolResult result = run(tool->call(Json::object()));
  // The expiry comes back as a result with ok false, not as an error, so the message reaches
  // whoever called the tool.
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->text, "`notes` needs you to sign in again: Bearer error=\"invalid_token\"");
  // auth_expired is shared by pointer and read with load(); the failed call has set it.
  EXPECT_TRUE(client->auth_expired->load());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning mcp: credentials expired mid-session server=notes"});
}

TEST_F(ConnectToolsTest, GateLetsThroughOnlyWhatThePolicyAllows) {
  auto client = http_client();
  peer.result("tools/list", json(R"({"tools":[{"name":"add_item","title":"Add"}]})"));
  peer.result("tools/call", json(R"({"content":[{"type":"text","text":"done"}]})"));
  // The tool is held as the tool_host::Tool base so the gate can wrap it.
  const std::shared_ptr<tool_host::Tool> tool = tools_of(client).at(0);

  struct Case {
    std::string name;
    AutonomyLevel level;
    std::vector<std::string> allow;
    std::function<void(tool_host::SessionApprovals&)> approvals;
    // There is one entry per call made through the case's gate, saying whether that call reaches
    // the server.
    std::vector<bool> calls_go_through;
  };
  // Bypass and full-auto levels pass with no allow list. At the default level a call passes only
  // if an allow entry, trimmed of spaces, equals the whole name or is the server prefix "notes__";
  // "notes__add" does not count. An approval also passes it: one for the command passes a single
  // call, approve_all every call.
  const std::vector<Case> cases = {
      {"bypass", AutonomyLevel::BypassApprovals, {}, {}, {true}},
      {"full auto", AutonomyLevel::FullAuto, {}, {}, {true}},
      {"nothing allows", AutonomyLevel::DefaultApprovals, {}, {}, {false}},
      {"server prefix", AutonomyLevel::DefaultApprovals, {"notes__"}, {}, {true, true}},
      {"whole name", AutonomyLevel::DefaultApprovals, {" notes__add_item "}, {}, {true}},
      {"partial prefix", AutonomyLevel::DefaultApprovals, {"notes__add"}, {}, {false}},
      {"one-time approval is used up", AutonomyLevel::DefaultApprovals, {},
       [](auto& a) { a.approve_command("notes__add_item"); }, {true, false}},
      {"approve all", AutonomyLevel::DefaultApprovals, {}, [](auto& a) { a.approve_all(); }, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = std::make_shared<SessionPolicy>();
    policy->level = c.level;
    policy->allow = c.allow;
    if (c.approvals) c.approvals(*policy->approvals);
    GatedMcpTool gate(tool, policy);
    EXPECT_EQ(gate.name(), "notes__add_item");
    // The gate reports no title although the listed tool has "Add".
    EXPECT_EQ(gate.title(), std::nullopt);
    // Both the tool and its gate say they are MCP tools, whatever their names look like.
    EXPECT_EQ(tool->traits(), tool_host::ToolTraits::mcp());
    EXPECT_EQ(gate.traits(), tool_host::ToolTraits::mcp());
    for (const bool goes_through : c.calls_go_through) {
      // sent() accumulates across cases, so the count is taken before each call.
      const std::size_t before = peer.sent("tools/call").size();
      ToolResult result = run(gate.call(Json::object()));
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->ok, goes_through);
      // A refused call returns ok false with kGateRefusal as its text, and nothing is sent to the
      // server.
      EXPECT_EQ(result->text, goes_through ? "done" : kGateRefusal);
      EXPECT_EQ(peer.sent("tools/call").size(), before + (goes_through ? 1 : 0));
    }
  }
}

}  // namespace
}  // namespace morvaine::mcp
