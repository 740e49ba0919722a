#pragma once
// The fixture of the agent-loop tests: a bus with a log of everything published, a
// scripted model, a registry of test tools, and a run whose clock and back-off waits are
// fake (the waits are recorded and advance the clock at once).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/testing/agent_loop.hpp"

namespace morvaine::agent_runtime::test {

using model_client::ChatMessage;
using model_client::Role;
using platform::Json;
using testing::EventLog;
using testing::ScriptedModel;
using testing::ScriptedTool;

struct LoopTest : ::testing::Test {
  platform::Uuid session_id = platform::new_uuid_v4();
  event_bus::EventBus bus = event_bus::EventBus::create(4096);
  EventLog log{bus};
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  tool_host::ToolRegistry tools;
  std::vector<std::chrono::milliseconds> sleeps;
  LoopTiming::Clock::time_point now{};

  AgentConfig config(std::string goal = "fix the failing test") {
    return AgentConfig::create("Ada", "coder", std::move(goal), session_id);
  }

  std::shared_ptr<ScriptedTool> add_tool(std::shared_ptr<ScriptedTool> tool) {
    tools.register_tool(tool);
    return tool;
  }

  AgentRun make_run(AgentConfig cfg) {
    AgentRun run{std::move(cfg), AgentServices(model, bus, event_bus::PendingRequests(), CancelFlag()), tools};
    run.services.timing.now = [this] { return now; };
    run.services.timing.sleep = [this](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
      sleeps.push_back(delay);
      now += delay;
      co_return;
    };
    return run;
  }

  RunResult run_agent(const AgentRun& run) { return testing::run_sync(run.run()); }
  RunResult run_agent(AgentConfig cfg) {
    const AgentRun run = make_run(std::move(cfg));
    return run_agent(run);
  }

  static std::string done(std::string summary = "all done") {
    return Json{{"action", "done"}, {"summary", std::move(summary)}}.dump();
  }
  // A reply that ends the run in any turn: the done marker, unlike a done action after
  // the first turn, is not sent back to re-check the request.
  static std::string finish(const std::string& summary = "all done") { return summary + "\n<<DONE>>"; }
  static std::string call(std::string tool, Json args, std::optional<std::string> intent = std::nullopt) {
    Json action{{"action", "tool"}, {"tool", std::move(tool)}, {"args", std::move(args)}};
    if (intent) action["intent"] = *intent;
    return action.dump();
  }
  static std::string batch(const std::vector<std::pair<std::string, Json>>& calls) {
    Json list = Json::array();
    for (const auto& [tool, args] : calls) list.push_back(Json{{"tool", tool}, {"args", args}});
    return Json{{"action", "tools"}, {"tools", std::move(list)}}.dump();
  }

  // The user messages appended after the first two (observations, notes, steering).
  static std::vector<std::string> later_user_texts(const std::vector<ChatMessage>& transcript) {
    std::vector<std::string> out;
    for (std::size_t i = 2; i < transcript.size(); ++i) {
      if (transcript[i].role == Role::User) out.push_back(transcript[i].text);
    }
    return out;
  }
};

}  // namespace morvaine::agent_runtime::test
