// Steering: the length rule, the three refusals, and accepted texts reaching the agent.
#include <gmock/gmock.h>

#include "session_fixture.hpp"

namespace morvaine::api_gateway::testing {
namespace {

namespace asio = boost::asio;
using morvaine::testing::run_sync;

constexpr std::string_view kSteeredAgent = R"({"key":"a","name":"A","role":"coder","goal":"work"})";

//! One turn that lists the workspace, held until `open`, then `done` (twice: after tool
//! work the loop asks the agent to confirm that it has finished).
void script_two_turns(ScriptedModel& model, const std::shared_ptr<std::atomic<bool>>& open) {
  model.push(gated(open, R"({"action":"tool","tool":"list_dir","args":{"path":"."},"intent":"Looking around"})"));
  model.push_reply(done_reply("finished"));
  model.push_reply(done_reply("finished"));
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

using SteerSession = SessionTest;

TEST_F(SteerSession, AcceptedTextsAreDeliveredInOrderAtTheNextTurn) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  script_two_turns(*model_, open);
  auto state = make_state();
  EventLog log(state->bus);

  struct Case {
    std::string name;
    std::string message;
    unsigned status;
  };
  const std::string letters = repeat("a", 20000);
  const std::vector<Case> cases = {
      {"white space only", " \t\r\n\u2003 ", 400},
      {"exactly 20000", letters, 202},
      {"20001", letters + "b", 400},
      {"20000 inside white space", " " + letters + "\n", 202},
      {"20000 two-byte characters", repeat("\u00e9", 20000), 202},
      {"short", "  use tabs  ", 202},
  };

  const std::string json = R"({"goal":"G","agents":[)" + std::string(kSteeredAgent) + "]}";
  const std::string more = "more";
  auto test = [&]() -> asio::awaitable<void> {
    const SessionIdResult id = co_await create(state, json);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const HttpResponse reply = co_await steer(state, *id, c.message);
      EXPECT_EQ(reply.status, c.status);
      if (c.status == 202) {
        EXPECT_EQ(reply.body, "");
      } else {
        EXPECT_EQ(reply.body, "message must be 1\u201320000 characters");
      }
    }
    open->store(true);
    co_await runs_done(state);

    // Once the outcomes are recorded, the agent has finished.
    const HttpResponse late = co_await steer(state, *id, more);
    EXPECT_EQ(late.status, 409u);
    EXPECT_EQ(late.body, "the agent has already finished");
  };
  run_sync(test());

  const auto steered = log.of<event_bus::Steered>();
  ASSERT_EQ(steered.size(), 4u);
  EXPECT_EQ(steered[0].message, letters);
  EXPECT_EQ(steered[1].message, letters);
  EXPECT_EQ(steered[2].message, repeat("\u00e9", 20000));
  EXPECT_EQ(steered[3].message, "use tabs");
  for (const auto& event : log.events()) {
    if (event.type() == "steered") {
      EXPECT_TRUE(event.agent_id.has_value());
    }
  }
  // The second model call saw the texts as user messages, in order.
  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> steering;
  for (const auto& message : requests[1].messages) {
    if (message.role == model_client::Role::User && message.text.starts_with("The user sent this while you were"))
      steering.push_back(message.text);
  }
  ASSERT_EQ(steering.size(), 4u);
  EXPECT_EQ(steering[3],
            "The user sent this while you were working. Take it into account from this step on; it does not cancel "
            "the task unless it says so.\n\nuse tabs");
}

TEST_F(SteerSession, Refusals) {
  auto state = make_state();
  model_->push_reply(done_reply("a"));
  model_->push_reply(done_reply("b"));
  const std::string hello = "hello";
  const std::string too_long = repeat("x", 20001);
  const std::string two_agents =
      R"({"goal":"G","agents":[{"key":"a","name":"A","role":"r","goal":"g"},)"
      R"({"key":"b","name":"B","role":"r","goal":"g","depends_on":["a"]}]})";
  auto test = [&]() -> asio::awaitable<void> {
    const platform::Uuid unknown = platform::new_uuid_v4();
    const HttpResponse unknown_reply = co_await steer(state, unknown, hello);
    EXPECT_EQ(unknown_reply.status, 409u);
    EXPECT_EQ(unknown_reply.body, "session not found");
    // The length rule is checked before the session is looked up.
    const HttpResponse long_reply = co_await steer(state, unknown, too_long);
    EXPECT_EQ(long_reply.status, 400u);

    const SessionIdResult two = co_await create(state, two_agents);
    const HttpResponse two_reply = co_await steer(state, *two, hello);
    EXPECT_EQ(two_reply.status, 409u);
    EXPECT_EQ(two_reply.body, "this run can't take messages while it works");
    co_await runs_done(state);

    // The agent's loop has ended (its inbox is closed) but the run has not recorded its
    // outcomes yet: the text could never be read, so it is refused, not accepted.
    const platform::Uuid ending = platform::new_uuid_v4();
    auto inbox = std::make_shared<agent_runtime::SteerInbox>();
    inbox->close();
    SessionEntry entry;
    entry.steer_inbox = inbox;
    co_await insert(state, ending, std::move(entry));
    const HttpResponse ending_reply = co_await steer(state, ending, hello);
    EXPECT_EQ(ending_reply.status, 409u);
    EXPECT_EQ(ending_reply.body, "the agent has already finished");
    EXPECT_TRUE(inbox->take_all().empty());
  };
  run_sync(test());
}

}  // namespace
}  // namespace morvaine::api_gateway::testing
