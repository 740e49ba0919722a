// Configuration defaults, the run records, the steering inbox and the cancel flag.
#include <gtest/gtest.h>

#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/testing/agent_loop.hpp"

namespace morvaine::agent_runtime {
namespace {

using model_client::ChatMessage;
using model_client::Role;

// Fixes the defaults of `AgentConfig::create`. Each call draws a fresh random (version 4) agent
// id, so two configs never share one, while the session id is the one passed in.
TEST(AgentConfig, DefaultsAreThoseEveryBuilderStartsFrom) {
  const auto session = platform::new_uuid_v4();
  const AgentConfig config = AgentConfig::create("Ada", "coder", "fix it", session);
  EXPECT_EQ(config.max_steps, 150u);
  EXPECT_EQ(config.settings.spend_budget_usd, 5.0);
  EXPECT_FALSE(config.transcript.has_value());
  EXPECT_EQ(config.depth, 0);
  EXPECT_EQ(config.agent_id.version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_EQ(config.session_id, session);
  EXPECT_FALSE(config.settings.require_approval || config.settings.autopilot || config.settings.privacy_strict);
  EXPECT_EQ(config.settings.model_class, model_client::ModelClass::Vant);
  EXPECT_NE(AgentConfig::create("a", "b", "c", session).agent_id, config.agent_id);
}

// `with_images` returns the config, so it can be chained after `create`. Each call replaces the
// whole list rather than appending, an empty list clears it, and the goal is untouched.
TEST(AgentConfig, WithImagesReplacesTheList) {
  auto config = AgentConfig::create("a", "b", "c", platform::new_uuid_v4())
                    .with_images({{"image/png", "AAAA"}, {"image/gif", "BBBB"}});
  ASSERT_EQ(config.images.size(), 2u);
  config.with_images({{"image/jpeg", "CCCC"}});
  EXPECT_EQ(config.images, (std::vector<ImagePart>{{"image/jpeg", "CCCC"}}));
  config.with_images({});
  EXPECT_TRUE(config.images.empty());
  EXPECT_EQ(config.goal, "c");
}

// The model error keeps the transcript it is given, so a failed run can hand its history back.
TEST(AgentError, DisplayTexts) {
  EXPECT_EQ(AgentError::step_budget(150, {}).to_string(), "step budget (150) exhausted before completion");
  EXPECT_EQ(AgentError::model("model gateway returned status 401: no", {}).to_string(),
            "model error: model gateway returned status 401: no");
  EXPECT_EQ(AgentError::cancelled({}).to_string(), "cancelled while running");
  const std::vector<ChatMessage> transcript{{Role::System, "s", {}}, {Role::User, "u", {}}};
  EXPECT_EQ(AgentError::model("x", transcript).transcript, transcript);
}

// An outcome for a run that never started: nil agent id, empty transcript, zero tokens, and not
// ok.
TEST(AgentOutcome, CancelledBeforeStart) {
  const auto outcome = AgentOutcome::cancelled_before_start("a");
  EXPECT_EQ(outcome.key, "a");
  EXPECT_EQ(outcome.summary, "cancelled before start");
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.agent_id.is_nil());
  EXPECT_TRUE(outcome.transcript.empty());
  EXPECT_EQ(outcome.input_tokens + outcome.output_tokens, 0u);
}

// `take_all` drains the inbox in push order; a second call on the emptied inbox returns nothing.
TEST(SteerInbox, TakesEverythingInOrderAndLeavesItEmpty) {
  SteerInbox inbox;
  inbox.push("one");
  inbox.push("two");
  EXPECT_EQ(inbox.take_all(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(inbox.empty());
  EXPECT_TRUE(inbox.take_all().empty());
}

// Copies of a `CancelFlag` share one state, so cancelling `same` cancels `flag`. A second `cancel`
// does not rerun wakers. A subscription whose handle is destroyed (`gone` at the end of its block)
// is never woken.
TEST(CancelFlag, WakersRunOnceAndOnlyWhileSubscribed) {
  CancelFlag flag;
  const CancelFlag same = flag;
  int woken = 0;
  int dropped = 0;
  auto kept = flag.on_cancel([&] { ++woken; });
  { auto gone = flag.on_cancel([&] { ++dropped; }); }
  EXPECT_FALSE(same.is_cancelled());
  same.cancel();
  same.cancel();
  EXPECT_TRUE(flag.is_cancelled());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(dropped, 0);
  // Registering after the fact runs the waker at once.
  auto late = flag.on_cancel([&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

// The fixture builds a minimal run around a scripted model, an empty pending-request table and a
// fresh cancel flag. The bus holds 64 events.
struct UserWaitTest : ::testing::Test {
  event_bus::EventBus bus = event_bus::EventBus::create(64);
  AgentRun run{
      AgentConfig::create("a", "b", "c", platform::new_uuid_v4()),
      AgentServices(std::make_shared<testing::ScriptedModel>(), bus, event_bus::PendingRequests(), CancelFlag()),
      tool_host::ToolRegistry{}};
};

TEST_F(UserWaitTest, AnAnswerArrives) {
  auto receiver = run.services.pending.register_request("q1");
  // The request is resolved before the wait starts, so `await_user_answer` returns the stored
  // answer without parking.
  ASSERT_TRUE(run.services.pending.resolve("q1", platform::Json{{"choice", "once"}}));
  const UserAnswer answer = testing::run_sync(await_user_answer(run, "q1", std::move(receiver)));
  EXPECT_FALSE(answer.cancelled);
  EXPECT_EQ(answer.answer, (platform::Json{{"choice", "once"}}));
}

TEST_F(UserWaitTest, CancellingEndsTheWaitAtOnceAndDropsTheRequest) {
  auto wait = [&]() -> boost::asio::awaitable<UserAnswer> {
    auto receiver = run.services.pending.register_request("q2");
    co_return co_await await_user_answer(run, "q2", std::move(receiver));
  };
  boost::asio::io_context io;
  std::optional<UserAnswer> answer;
  boost::asio::co_spawn(io, wait(), [&](std::exception_ptr e, UserAnswer a) {
    ASSERT_FALSE(e);
    answer = std::move(a);
  });
  // `poll` runs only handlers that are ready, which leaves the coroutine parked on the unanswered
  // request.
  io.poll();
  ASSERT_FALSE(answer.has_value());  // parked on the user
  EXPECT_EQ(run.services.pending.size(), 1u);
  run.services.cancel.cancel();
  // After the cancel, `run` drives the wait to completion. The request is removed from the pending
  // table, so a late answer has nowhere to go.
  io.run();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->cancelled);
  EXPECT_EQ(run.services.pending.size(), 0u);
}

// A flag cancelled before the wait yields a cancelled answer at once, even though the request is
// registered and never resolved.
TEST_F(UserWaitTest, AlreadyCancelledNeverWaits) {
  run.services.cancel.cancel();
  auto receiver = run.services.pending.register_request("q3");
  const UserAnswer answer = testing::run_sync(await_user_answer(run, "q3", std::move(receiver)));
  EXPECT_TRUE(answer.cancelled);
}

}  // namespace
}  // namespace morvaine::agent_runtime
