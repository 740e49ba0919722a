// The MCP routes' own logic over scripted connections: the refresh before a listing,
// the server list's JSON, and prompts and resources whose results the everything server
// never gives. The real servers are driven in tests/integration/mcp_test.cpp.

// GCC reports a false -Wmaybe-uninitialized on the error alternative of an empty McpResult<void>.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/body_stream.hpp"
#include "mcp/mcp_routes.hpp"
#include "morvaine/mcp/tools.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {
namespace {

namespace fs = std::filesystem;
using morvaine::testing::run_sync;
using platform::Json;

//! A server that answers each method from a table (a result value, or an error) and
//! records what it was asked.
class ScriptedServer final : public mcp::McpTransport {
 public:
  // Every call is recorded with its params, or null when there are none, before any delay or
  // lookup, so failed asks are counted too. A scripted delay is awaited on a steady timer on the
  // current executor. The method's table entry then decides the outcome: an McpError is returned
  // as the failure, a Json value becomes the result under the request's id, and a method with no
  // entry gets a transport error.
  boost::asio::awaitable<mcp::McpResult<mcp::Incoming>> request(mcp::RpcRequest message) override {
    asked.emplace_back(message.method, message.params.value_or(Json()));
    if (auto delay = delays.find(message.method); delay != delays.end()) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay->second);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto found = replies.find(message.method);
    if (found == replies.end()) co_return mcp::McpError::transport("no reply scripted for " + message.method);
    if (const auto* error = std::get_if<mcp::McpError>(&found->second)) co_return *error;
    mcp::Incoming reply;
    reply.id = message.id;
    reply.result = std::get<Json>(found->second);
    co_return reply;
  }
  // Notifications always succeed and are not recorded.
  boost::asio::awaitable<mcp::McpResult<void>> notify(mcp::RpcNotification) override {
    co_return mcp::McpResult<void>{};
  }
  boost::asio::awaitable<void> set_handler(std::shared_ptr<mcp::ServerMessageHandler>) override { co_return; }
  boost::asio::awaitable<void> close() override { co_return; }

  // Keyed by method name. Assigning an entry between calls changes what later calls get.
  std::map<std::string, std::variant<Json, mcp::McpError>> replies;
  //! How long the server takes before it answers a method.
  std::map<std::string, std::chrono::milliseconds> delays;
  // Method and params of each request, in the order they arrived.
  std::vector<std::pair<std::string, Json>> asked;
};

class McpRoutes : public ::testing::Test {
 protected:
  // How long a listing waits for re-lists before it answers with entries as they stand. The slow
  // re-list test delays its server by 25 times this.
  static constexpr std::chrono::milliseconds kRouteWait{200};

  // With no configuration in the home folder, ensure_hub yields an empty hub that tests fill
  // through set_entry. The router is built last, from the same state, so its routes see that hub.
  void SetUp() override {
    AppState::Parts parts{.roots = WorkspaceRoots{root_.path(), {root_.path()}},
                          .bus = event_bus::EventBus::create(16),
                          .blocking = pool_};
    parts.hub_options.home = home_.path();  // no configuration anywhere: an empty hub
    parts.mcp_route_wait = kRouteWait;
    state_ = std::make_shared<AppState>(std::move(parts));
    hub_ = run_sync(state_->ensure_hub(root_.path()));
    router_ = build_router(state_);
  }

  //! A connected server `name` in the hub, with one tool `old` and the given catalogue
  //! capabilities; its transport is returned.
  std::shared_ptr<ScriptedServer> connect(const std::string& name) {
    // The client's prompts capability is set, and the refresh test expects prompts/list to be
    // asked along with tools/list.
    auto server = std::make_shared<ScriptedServer>();
    auto client = std::make_shared<mcp::McpClient>(name, server);
    client->initialize_result.server_info = {"srv", "1.2"};
    client->initialize_result.capabilities.prompts = Json::object();
    mcp::McpServerEntry entry;
    entry.state = mcp::McpServerState::ready;
    entry.server_version = "srv 1.2";
    // qualify_tool_name gives the "<name>__old" form that the listings show in tools and
    // tool_remote.
    entry.tools = {std::make_shared<mcp::McpTool>(mcp::qualify_tool_name(name, "old"), "old", "", std::nullopt,
                                                  std::nullopt, client)};
    entry.client = client;
    hub_->set_entry(name, std::move(entry));
    // The client is kept so tests can raise its catalog_changed and auth_expired flags directly.
    clients_[name] = client;
    return server;
  }

  // Sends a JSON POST through the whole router and waits for the response.
  HttpResponse post(const std::string& target, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.target = target;
    request.headers.add("host", "127.0.0.1");
    request.headers.add("content-type", "application/json");
    FixedBody source(std::move(body));
    return run_sync(router_.handle(request, source));
  }

  // Runs the refresh that precedes a listing, renders its result with servers_reply and keeps only
  // the body.
  std::string listing() { return servers_reply(run_sync(refresh_changed_servers(*state_, root_.path()))).body; }

  morvaine::testing::TempDir root_{"mcp-routes-root"};
  morvaine::testing::TempDir home_{"mcp-routes-home"};
  platform::BlockingPool pool_{2};
  std::shared_ptr<AppState> state_;
  std::shared_ptr<McpHub> hub_;
  Router router_;
  std::map<std::string, std::shared_ptr<mcp::McpClient>> clients_;
};

// Four servers: changed has both lists scripted; expired has the change flag and the auth_expired
// flag; failing has the change flag but its tools/list times out; quiet has no flag.
TEST_F(McpRoutes, RefreshTakesEachChangeOnce) {
  auto changed = connect("changed");
  changed->replies["tools/list"] = Json::parse(R"({"tools":[{"name":"fresh","title":"Fresh"}]})");
  changed->replies["prompts/list"] = Json::parse(R"({"prompts":[{"name":"p"}]})");
  auto expired = connect("expired");
  auto failing = connect("failing");
  failing->replies["tools/list"] = mcp::McpError::timeout("no answer");
  auto quiet = connect("quiet");

  clients_["changed"]->catalog_changed->store(true);
  clients_["expired"]->catalog_changed->store(true);
  clients_["expired"]->auth_expired->store(true);
  clients_["failing"]->catalog_changed->store(true);

  // This is the unchanged entry of a server that was not re-listed or whose re-list failed, with
  // {0} standing for the server's name.
  const std::string old_entry = R"("state":"ready","tool_count":1,"server_version":"srv 1.2","tools":["{0}__old"],)"
                                R"("tool_remote":{"{0}__old":"old"}})";
  auto with_name = [&](std::string name) {
    std::string out = old_entry;
    // Every "{0}" is replaced, searching again from the start after each replacement. For
    // "failing" this gives "failing__old" both in tools and in tool_remote.
    for (auto at = out.find("{0}"); at != std::string::npos; at = out.find("{0}")) out.replace(at, 3, name);
    return R"({"name":")" + name + "\"," + out;
  };
  // changed shows its fresh tool with title and prompts, expired shows needs_auth with no tools,
  // and failing keeps its old entry. The total tool_count of 3 is 1 + 0 + 1 + 1.
  const std::string expected =
      R"({"servers":[)"
      R"({"name":"changed","state":"ready","tool_count":1,"server_version":"srv 1.2","tools":["changed__fresh"],)"
      R"("tool_titles":{"changed__fresh":"Fresh"},"tool_remote":{"changed__fresh":"fresh"},"prompts":[{"name":"p"}]},)"
      R"({"name":"expired","state":"needs_auth","tool_count":0,"error":"your session with this server expired",)"
      R"("server_version":"srv 1.2","tools":[]},)" +
      with_name("failing") + "," + with_name("quiet") + R"(],"tool_count":3})";
  EXPECT_EQ(listing(), expected);
  EXPECT_TRUE(expired->asked.empty());  // an expired sign-in is not put to the server
  // The failing server was asked both lists even though tools/list failed.
  EXPECT_EQ(failing->asked.size(), 2u);  // prompts/list, tools/list
  EXPECT_TRUE(quiet->asked.empty());

  // The flags were taken: the failed re-list is not tried again, nothing is re-listed.
  EXPECT_EQ(listing(), expected);
  // The first listing cleared the flags, so the second asks nobody and gives the same body.
  EXPECT_EQ(failing->asked.size(), 2u);
  EXPECT_EQ(changed->asked.size(), 2u);

  // The server that needs signing in keeps its connection: a change notice brings it back.
  expired->replies["tools/list"] = Json::parse(R"({"tools":[]})");
  expired->replies["prompts/list"] = Json::parse(R"({"prompts":[]})");
  // With both lists now scripted, a fresh change flag makes the expired server re-list and show as
  // ready with an empty tool list.
  clients_["expired"]->catalog_changed->store(true);
  EXPECT_NE(listing().find(R"({"name":"expired","state":"ready","tool_count":0,"server_version":"srv 1.2","tools":[]})"),
            std::string::npos);
}

// A preferences file that cannot be written: the reply shows the system's error as every
// route does, with its number.
TEST_F(McpRoutes, PreferencesThatCannotBeWrittenAnswer500WithTheSystemsError) {
  // HOME points at the empty test home. A directory is then created where the preferences file
  // belongs, so any write to that file fails.
  morvaine::testing::ScopedEnv home("HOME", home_.path().c_str());
  std::filesystem::create_directories(home_.path() / ".morvaine/mcp-servers.json");
  // Both routes write the same preferences file, and each must answer 500 with the system's error
  // text.
  for (const char* route : {"/v1/mcp/enable", "/v1/mcp/disable"}) {
    SCOPED_TRACE(route);
    const auto reply = post(route, R"({"name":"x"})");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "Is a directory (os error 21)");
  }
}

TEST_F(McpRoutes, AListingWaitsForASlowReListOnlyAWhile) {
  // The server takes far longer than the route's wait to list its tools again: the
  // listing answers with the entry as it stands, and the re-list lands afterwards.
  auto slow = connect("slow");
  slow->replies["tools/list"] = Json::parse(R"({"tools":[{"name":"fresh"}]})");
  slow->replies["prompts/list"] = Json::parse(R"({"prompts":[]})");
  // 25 × 200 ms is 5 s, far beyond the listing's 200 ms wait.
  slow->delays["tools/list"] = 25 * kRouteWait;
  clients_["slow"]->catalog_changed->store(true);
  std::string before;
  // A private io_context is used so that run_sync keeps running it until the re-list, which
  // outlives the listing, has also finished.
  boost::asio::io_context io;
  // The context runs until the re-list has ended too.
  run_sync(io, [&]() -> boost::asio::awaitable<void> {
    auto refreshing = refresh_changed_servers(*state_, root_.path());
    before = servers_reply(co_await std::move(refreshing)).body;
  }());
  // Answered after the route's wait, the first listing still shows the tool from before the
  // re-list.
  EXPECT_NE(before.find(R"("tools":["slow__old"])"), std::string::npos) << before;
  // By now the re-list has replaced the entry's tools.
  EXPECT_NE(listing().find(R"("tools":["slow__fresh"])"), std::string::npos);
}

// Every tool gets the title "T", so a tool_titles object is built too.
TEST_F(McpRoutes, AServerWith200000ToolsIsListedInLinearTime) {
  // Qualified, titled and listed by name: work that grew faster than the number of
  // tools took half a minute here, and would run past the test's time-out.
  constexpr std::size_t kTools = 200000;
  // No change flag is raised, so the transport is never asked.
  auto client = std::make_shared<mcp::McpClient>("many", std::make_shared<ScriptedServer>());
  mcp::McpServerEntry entry;
  entry.state = mcp::McpServerState::ready;
  entry.client = client;
  for (std::size_t i = 0; i < kTools; ++i) {
    const std::string name = "t" + std::to_string(i);
    entry.tools.push_back(std::make_shared<mcp::McpTool>(mcp::qualify_tool_name("many", name), name, "", "T",
                                                         std::nullopt, client));
  }
  hub_->set_entry("many", std::move(entry));
  const std::string body = listing();
  // Names sort as strings, so "t99999" comes last among "t0" to "t199999". The tail also shows the
  // total tool_count of 200000.
  EXPECT_TRUE(body.ends_with(R"("many__t99999":"t99999"}}],"tool_count":200000})")) << body.substr(body.size() - 200);
  // t0, t1, t10 show that the ordering is by bytes, not by number.
  EXPECT_NE(body.find(R"("tool_titles":{"many__t0":"T","many__t1":"T","many__t10":"T",)"), std::string::npos);
}

// Optional fields that are absent or empty are left out of each status. The failed server still
// prints an empty tools array.
TEST(ServersReply, LeavesOutWhatIsEmptyOrAbsent) {
  ServerListing listing;
  mcp::McpServerStatus upper;
  upper.name = "Zed";
  upper.state = mcp::McpServerState::failed;
  upper.error = "boom";
  mcp::McpServerStatus lower;
  lower.name = "alpha";
  lower.state = mcp::McpServerState::ready;
  lower.tool_count = 2;
  lower.tools = {"alpha__a", "alpha__b"};
  lower.tool_remote = {{"alpha__a", "a"}, {"alpha__b", "b"}};
  // A size of 0 is printed as "size":0, while the resource's absent title, description and
  // mimeType disappear.
  lower.resources = {{"u1", "n1", std::nullopt, std::nullopt, std::nullopt, 0},
                     {"u2", "n2", "T", "D", "text/plain", std::nullopt}};
  lower.resource_templates = {{"t/{x}", "tn", std::nullopt, std::nullopt, std::nullopt}};
  // A prompt argument prints its required flag even when it is false.
  lower.prompts = {{"bare", std::nullopt, std::nullopt, {}}, {"full", "T", "D", {{"x", std::nullopt, false}}}};
  listing.statuses = {upper, lower};
  // The listing's tool_count is printed as given, after the servers array.
  listing.tool_count = 2;

  const auto reply = servers_reply(listing);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body,
            R"({"servers":[{"name":"Zed","state":"failed","tool_count":0,"error":"boom","tools":[]},)"
            R"({"name":"alpha","state":"ready","tool_count":2,"tools":["alpha__a","alpha__b"],)"
            R"("tool_remote":{"alpha__a":"a","alpha__b":"b"},)"
            R"("resources":[{"uri":"u1","name":"n1","size":0},)"
            R"({"uri":"u2","name":"n2","title":"T","description":"D","mimeType":"text/plain"}],)"
            R"("resource_templates":[{"uriTemplate":"t/{x}","name":"tn"}],)"
            R"("prompts":[{"name":"bare"},{"name":"full","title":"T","description":"D",)"
            R"("arguments":[{"name":"x","required":false}]}]}],"tool_count":2})");
}

// Each case scripts prompts/get and resources/read with the same result, so either route sees it,
// then posts and checks status and reply.
TEST_F(McpRoutes, PromptAndResourceResults) {
  auto server = connect("s");
  struct Case {
    std::string route;
    std::string body;
    Json result;
    unsigned status;
    std::string reply;
  };
  // Prompt messages render as "role: text" separated by blank lines. A null description is dropped
  // and an empty one kept. For resources, a blob entry renders as a binary placeholder, with
  // application/octet-stream when no mimeType is given. Text entries contribute their text, and an
  // entry with neither contributes nothing. The third entry carries both text and blob: it is
  // listed with hasBlob true yet still adds "hi". A result of the wrong shape answers 502.
  const std::vector<Case> cases = {
      {"/v1/mcp/prompt", R"({"server":"s","name":"p"})", Json::parse(R"({"messages":[]})"), 200, R"({"text":""})"},
      {"/v1/mcp/prompt", R"({"server":"s","name":"p","arguments":null})", Json::parse(R"({"description":""})"), 200,
       R"({"text":"","description":""})"},
      {"/v1/mcp/prompt", R"({"server":"s","name":"p","arguments":["x"]})",
       Json::parse(R"({"description":null,"messages":[{"role":"user","content":{"type":"text","text":"q"}},)"
                   R"({"role":"assistant","content":{"type":"text","text":"a"}}]})"),
       200, R"({"text":"user: q\n\nassistant: a"})"},
      {"/v1/mcp/prompt", R"({"server":"s","name":"p"})", Json("just text"), 502,
       "protocol error: bad prompts/get result: "},
      {"/v1/mcp/resource", R"({"server":"s","uri":"u"})", Json::object(), 200, R"({"text":"","contents":[]})"},
      {"/v1/mcp/resource", R"({"server":"s","uri":"u"})",
       Json::parse(R"({"contents":[{"uri":"b","blob":"QUJDREVGR0hJ"},{"uri":"n","mimeType":"text/x"},)"
                   R"({"uri":"t","text":"hi","blob":""}]})"),
       200,
       R"({"text":"[binary application/octet-stream (12 bytes base64)]\n\nhi","contents":[)"
       R"({"hasBlob":true,"mimeType":null,"uri":"b"},{"hasBlob":false,"mimeType":"text/x","uri":"n"},)"
       R"({"hasBlob":true,"mimeType":null,"uri":"t"}]})"},
      {"/v1/mcp/resource", R"({"server":"s","uri":"u"})", Json::parse(R"({"contents":7})"), 502,
       "protocol error: bad resources/read result: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " -> " + c.result.dump());
    server->replies["prompts/get"] = c.result;
    server->replies["resources/read"] = c.result;
    const auto reply = post(c.route, c.body);
    EXPECT_EQ(reply.status, c.status);
    // A 502 reply is compared only by its prefix, because the parser's own message follows it.
    EXPECT_EQ(reply.body.substr(0, c.status == 200 ? std::string::npos : c.reply.size()), c.reply) << reply.body;
  }
  // Null (or absent) arguments go out as {}, anything else unchanged; keys in byte order.
  ASSERT_EQ(server->asked.size(), cases.size());
  EXPECT_EQ(server->asked[0].second.dump(), R"({"arguments":{},"name":"p"})");
  EXPECT_EQ(server->asked[1].second.dump(), R"({"arguments":{},"name":"p"})");
  // Arguments that are not null pass through unchanged, even as an array.
  EXPECT_EQ(server->asked[2].second.dump(), R"({"arguments":["x"],"name":"p"})");
  // Entry 4 is the first resource case: resources/read carries only the uri.
  EXPECT_EQ(server->asked[4].second.dump(), R"({"uri":"u"})");
}

}  // namespace
}  // namespace morvaine::api_gateway
