// MCP tools in an agent session: the real @modelcontextprotocol/server-everything over
// stdio and over streamable HTTP, connected and listed by the client, each tool behind
// the session's gate in the session's registry, and an agent loop driven by a scripted
// model calling them. The allow list lets one tool through without asking; another runs
// after the user approved it once; the user's refusal, and the gate's own when nobody
// was asked, keep the call from the server.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp_test_support.hpp"
#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/mcp/connect.hpp"
#include "morvaine/mcp/tools.hpp"
#include "morvaine/testing/agent_loop.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent_runtime::AgentConfig;
using agent_runtime::AgentRun;
using agent_runtime::RunResult;
using morvaine::testing::EventLog;
using morvaine::testing::ScriptedModel;

enum class Peer { stdio, http };

std::string call(const std::string& tool, Json args) {
  return Json{{"action", "tool"}, {"tool", tool}, {"args", std::move(args)}}.dump();
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

class AgentSessionTest : public ::testing::TestWithParam<Peer> {
 protected:
  platform::Runtime runtime{2, 1};
  morvaine::testing::TempDir root{"mcp-session-root"};
  std::shared_ptr<platform::ChildProcess> http_server;  // the HTTP peer; killed when released
  std::shared_ptr<McpClient> client;

  void SetUp() override {
    ASSERT_TRUE(fs::exists(testing::everything_server())) << "npm peer missing: run scripts/install-deps.sh";
    McpServerConfig config;
    if (GetParam() == Peer::stdio) {
      config.command = testing::node_program();
      config.args = {testing::everything_server().string(), "stdio"};
    } else {
      const auto port = testing::unused_port();
      platform::SpawnOptions options;
      options.program = testing::node_program();
      options.args = {testing::everything_server().string(), "streamableHttp"};
      options.env = platform::child_environment();
      options.env->push_back("PORT=" + std::to_string(port));
      options.stdout_mode = platform::Stdio::null;
      options.stderr_mode = platform::Stdio::null;
      auto started = platform::ChildProcess::spawn(runtime.executor_at(1), options);
      ASSERT_TRUE(started) << started.error().message();
      http_server = std::make_shared<platform::ChildProcess>(std::move(*started));
      config.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    }
    // The HTTP peer takes a moment to listen: connection failures are retried, boundedly.
    auto connected = morvaine::testing::run_on(runtime.executor_at(0), connect_retrying("everything", config, root.path()));
    ASSERT_TRUE(connected) << connected.error();
    client = *connected;
  }

  static asio::awaitable<McpResult<std::shared_ptr<McpClient>>> connect_retrying(std::string name,
                                                                                McpServerConfig config,
                                                                                fs::path where) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int attempt = 0;; ++attempt) {
      auto connecting = McpClient::connect(name, config, where);
      auto connected = co_await std::move(connecting);
      if (connected || connected.error().kind() != McpError::Kind::Transport || attempt >= 300) co_return connected;
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  //! The session's registry: every tool of the server behind the gate of `policy`.
  tool_host::ToolRegistry session_tools(const std::shared_ptr<tool_host::SessionPolicy>& policy) {
    auto listed = morvaine::testing::run_on(runtime.executor_at(0), McpClient::list_tools(client));
    if (!listed) throw std::runtime_error(listed.error().to_string());
    tool_host::ToolRegistry tools;
    tools.policy = policy;
    for (const auto& tool : *listed) tools.register_tool(std::make_shared<GatedMcpTool>(tool, policy));
    return tools;
  }

  static agent_runtime::AgentServices services(std::shared_ptr<ScriptedModel> model, event_bus::EventBus bus) {
    return agent_runtime::AgentServices(std::move(model), std::move(bus), event_bus::PendingRequests(),
                                        agent_runtime::CancelFlag());
  }

  //! Runs the agent to its end, answering its confirmations in order over the pending
  //! registry.
  static RunResult run_answering(const AgentRun& run, EventLog& log, std::vector<std::string> answers) {
    asio::io_context io;
    std::optional<RunResult> result;
    auto agent = [&]() -> asio::awaitable<void> { result.emplace(co_await run.run()); };
    auto answerer = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < answers.size(); ++i) {
        co_await morvaine::testing::wait_until(
            [&] { return result.has_value() || log.of<event_bus::ConfirmRequest>().size() > i; },
            std::chrono::seconds(120));
        const auto requests = log.of<event_bus::ConfirmRequest>();
        if (requests.size() <= i) co_return;
        EXPECT_TRUE(run.services.pending.resolve(requests[i].id, Json{{"choice", answers[i]}}));
      }
    };
    asio::co_spawn(io, agent(), rethrow);
    asio::co_spawn(io, answerer(), rethrow);
    io.run();
    return std::move(*result);
  }

  //! The observations the model was shown, in order.
  static std::vector<std::string> observations(const ScriptedModel& model) {
    std::vector<std::string> out;
    const auto requests = model.requests();
    if (requests.empty()) return out;
    for (const auto& message : requests.back().messages) {
      if (message.role == model_client::Role::User && message.text.starts_with("Observation")) {
        out.push_back(message.text);
      }
    }
    return out;
  }
};

TEST_P(AgentSessionTest, AllowedAndApprovedCallsRunAndRefusedOnesAreNotSent) {
  auto policy = std::make_shared<tool_host::SessionPolicy>();
  policy->allow = {"everything__echo"};
  auto bus = event_bus::EventBus::create(4096);
  EventLog log{bus};
  const auto session_id = platform::new_uuid_v4();

  // A session that asks the user: echo is on the allow list, get-sum needs an answer.
  auto model = std::make_shared<ScriptedModel>();
  model->push_reply(call("everything__echo", {{"message", "hello from the agent"}}));
  model->push_reply(call("everything__get-sum", {{"a", 2}, {"b", 3}}));
  model->push_reply(call("everything__get-sum", {{"a", 40}, {"b", 2}}));
  model->push_reply("all done\n<<DONE>>");
  AgentConfig asking = AgentConfig::create("Ada", "coder", "use the MCP tools", session_id);
  asking.settings.require_approval = true;
  const AgentRun run{std::move(asking), services(model, bus), session_tools(policy)};
  const RunResult result = run_answering(run, log, {"once", "skip"});
  ASSERT_TRUE(result.has_value()) << result.error();

  const auto seen = observations(*model);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].find("Echo: hello from the agent"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("5"), std::string::npos) << seen[1];
  EXPECT_NE(seen[2].find("declined"), std::string::npos) << seen[2];
  EXPECT_EQ(seen[2].find("42"), std::string::npos) << seen[2];
  const auto asked = log.of<event_bus::ConfirmRequest>();
  ASSERT_EQ(asked.size(), 2u);  // echo was allowed without asking
  EXPECT_EQ(asked[0].tool, "everything__get-sum");

  // A run that asks nobody: the gate alone decides. The approval of the first run was
  // used up by the call it let through.
  auto quiet_model = std::make_shared<ScriptedModel>();
  quiet_model->push_reply(call("everything__get-sum", {{"a", 1}, {"b", 1}}));
  quiet_model->push_reply(call("everything__echo", {{"message", "still allowed"}}));
  quiet_model->push_reply("all done\n<<DONE>>");
  const AgentRun quiet{AgentConfig::create("Bo", "coder", "again", session_id), services(quiet_model, bus),
                       session_tools(policy)};
  ASSERT_TRUE(run_answering(quiet, log, {}).has_value());
  const auto gated = observations(*quiet_model);
  ASSERT_EQ(gated.size(), 2u);
  EXPECT_NE(gated[0].find(kGateRefusal), std::string::npos) << gated[0];
  EXPECT_NE(gated[1].find("Echo: still allowed"), std::string::npos) << gated[1];
}

INSTANTIATE_TEST_SUITE_P(BothTransports, AgentSessionTest, ::testing::Values(Peer::stdio, Peer::http),
                         [](const auto& info) { return info.param == Peer::stdio ? "Stdio" : "StreamableHttp"; });

}  // namespace
}  // namespace morvaine::mcp
