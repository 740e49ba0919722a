// The session lifecycle where the daemon around it cannot reach: a run that ends without
// a report. The routes' own tests drive every other path through the daemon's state.
#include "morvaine/orchestrator/sessions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "morvaine/testing/agent_loop.hpp"
#include "morvaine/testing/blocking_pool.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::orchestrator {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::run_sync;
using testing::ScriptedModel;

//! One root for every request, and tool sources that fail for every agent.
struct FailingToolsWorkspace final : SessionWorkspace {
  struct ThrowingSource final : ToolSource {
    tool_host::ToolRegistry tools_for(std::string_view) override { throw std::runtime_error("no tools today"); }
  };

  explicit FailingToolsWorkspace(fs::path r) : root(std::move(r)) {}
  boost::system::result<fs::path, SessionError> resolve_root(std::optional<std::string_view>) const override {
    return root;
  }
  std::shared_ptr<ToolSource> tool_source(platform::Workspace, std::shared_ptr<const tool_host::SessionPolicy>) override {
    return std::make_shared<ThrowingSource>();
  }

  fs::path root;
};

CreateSessionBody plan_of(std::vector<std::string> keys) {
  CreateSessionBody body;
  body.goal = "G";
  for (auto& key : keys) body.agents.push_back(AgentPlanBody{key, "Agent " + key, "coder", "goal of " + key, {}, {}});
  return body;
}

// A run that ends without a report (it crashed) still closes its session: a
// `session_completed` of its own, and a finished, empty status. A plan that cannot be
// scheduled never gets that far: creation refuses it.
TEST(Sessions, RunWithoutReportEndsTheSession) {
  testing::TempDir tmp;
  testing::ScopedEnv env("MORVAINE_STATE_DIR", tmp.path().c_str());
  auto bus = event_bus::EventBus::create(1024);
  EventLog log(bus);
  auto model = std::make_shared<ScriptedModel>();
  FailingToolsWorkspace workspace(tmp.path());
  Sessions sessions(Sessions::Parts{model, bus, event_bus::PendingRequests(), workspace, {}, {}, morvaine::testing::blocking_pool()});
  const CreateSessionBody crashing = plan_of({"a"});
  const CreateSessionBody repeated_keys = plan_of({"a", "a"});

  std::vector<platform::Uuid> ids;
  auto test = [&]() -> boost::asio::awaitable<void> {
    CreateSessionBody copy = crashing;
    auto created = co_await sessions.create(std::move(copy));
    EXPECT_TRUE(created.has_value());
    if (created) ids.push_back(*created);
    copy = repeated_keys;
    auto refused = co_await sessions.create(std::move(copy));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      const CreateRefusal refusal = refused.error();
      const auto* invalid = std::get_if<SessionRunError>(&refusal);
      EXPECT_TRUE(invalid && invalid->kind == SessionRunError::Kind::DuplicateKey);
    }
    co_await sessions.runs().wait_all();
  };
  run_sync(test());

  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(sessions.store().size(), 1u);
  for (const platform::Uuid& id : ids) {
    const auto status = sessions.status(id);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->outcomes);  // finished
    EXPECT_TRUE(status->outcomes->outcomes.empty());
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "sessions"));  // nothing to continue from, nothing written
  const auto completed = log.of<event_bus::SessionCompleted>();
  ASSERT_EQ(completed.size(), 1u);
  for (const auto& c : completed) {
    EXPECT_EQ(c.merged, 0u);
    EXPECT_EQ(c.rejected, 1u);
  }
  for (const auto& event : log.events()) {
    if (event.type() == "session_completed") {
      EXPECT_FALSE(event.agent_id.has_value());
    }
  }
  EXPECT_EQ(model->calls(), 0u);
}

}  // namespace
}  // namespace morvaine::orchestrator
