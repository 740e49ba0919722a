// Follow-up sessions: what they inherit, the policy shared or rebuilt, their events and
// stored transcript, agent errors and crashes, and steering or cancelling one.
#include <gmock/gmock.h>

#include "session_fixture.hpp"

namespace morvaine::api_gateway::testing {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using morvaine::testing::run_sync;
using morvaine::testing::wait_until;

// The text a follow-up message is prefixed with in the transcript; tests look for this prefix
// followed by the message.
constexpr std::string_view kFollowUpPrefix =
    "Follow-up request (continue the same task with full memory of everything above): ";

//! Events of one session, as "type" or "type:detail", with whether each has an agent id.
std::vector<std::string> session_events(EventLog& log, const platform::Uuid& id) {
  // Keeps only this session's events and drops those carrying an agent id, so only session-level
  // events remain, with details appended. For example, a SessionCompleted with merged 1 and
  // rejected 0 becomes "session_completed:1/0".
  std::vector<std::string> out;
  for (const auto& event : log.events()) {
    if (event.session_id != id || event.agent_id) continue;
    std::string text(event.type());
    if (const auto* s = std::get_if<event_bus::SessionStarted>(&event.kind)) text += ":" + s->goal;
    if (const auto* c = std::get_if<event_bus::AgentCompleted>(&event.kind)) text += ":" + c->name + ":" + c->summary;
    if (const auto* f = std::get_if<event_bus::AgentFailed>(&event.kind)) text += ":" + f->name + ":" + f->error;
    if (const auto* c = std::get_if<event_bus::SessionCompleted>(&event.kind)) {
      text += ":" + std::to_string(c->merged) + "/" + std::to_string(c->rejected);
    }
    out.push_back(text);
  }
  return out;
}

// True when any message's text contains `text` as a substring.
bool holds_text(const std::vector<model_client::ChatMessage>& messages, std::string_view text) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const model_client::ChatMessage& m) { return m.text.find(text) != std::string::npos; });
}

// One tool step listing the workspace root. It gives the agent a step between model calls, where
// steering or cancelling can take effect.
constexpr std::string_view kListDir = R"({"action":"tool","tool":"list_dir","args":{"path":"."},"intent":"Looking"})";

class FollowUp : public SessionTest {
 protected:
  // One agent "main" in mode "agent". `extra` goes before the closing brace, so it must begin with
  // a comma.
  static std::string prior_json(const std::string& extra = "") {
    return R"({"goal":"Build it","agents":[{"key":"main","name":"Main","role":"coder","goal":"build it",)"
           R"("mode":"agent"}])" +
           extra + "}";
  }

  //! A finished session created from `json`.
  asio::awaitable<platform::Uuid> finished_prior(std::shared_ptr<AppState> state, std::string json) {
    // The reply is pushed before create so the prior's only model call ends at once. The id is
    // dereferenced unchecked, so `json` must be accepted.
    model_->push_reply(done_reply("first pass"));
    const SessionIdResult id = co_await create(state, json);
    co_await runs_done(state);
    co_return *id;
  }
};

TEST_F(FollowUp, InheritsTheSessionAndContinuesItsTranscript) {
  auto state = make_state();
  EventLog log(state->bus);
  // Non-default settings and permission, so that inheriting them can be told apart from defaults.
  const std::string json = prior_json(
      R"(,"model_class":"velkor-quon-1.0","model_override":"m1","reasoning_effort":"high",)"
      R"("context_size":1000,"privacy_strict":true,"permission":"bypass-approvals","allow":["npm test"])");
  const std::string message = "now add tests";
  const std::string follow_up_text = std::string(kFollowUpPrefix) + message;
  platform::Uuid next_id;
  auto test = [&]() -> asio::awaitable<void> {
    const platform::Uuid prior = co_await finished_prior(state, json);
    const SessionEntry prior_entry = co_await entry_of(state, prior);
    const auto prior_transcript = co_await transcript_of(state, prior);
    EXPECT_FALSE(prior_transcript.empty());

    const platform::Uuid unknown = platform::new_uuid_v4();
    // A prior id the store does not know is refused with 400 "session not found".
    const SessionIdResult missing = co_await follow(state, unknown, message);
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_EQ(missing.error().status, 400u);
      EXPECT_EQ(missing.error().text, "session not found");
    }

    model_->push_reply(done_reply("tests added"));
    const SessionIdResult next = co_await follow(state, prior, message);
    EXPECT_TRUE(next.has_value());
    next_id = *next;
    co_await runs_done(state);

    const SessionEntry entry = co_await entry_of(state, next_id);
    // The goal is the new message itself, while agent name, role and mode come from the prior
    // entry.
    EXPECT_EQ(entry.goal, message);
    EXPECT_EQ(entry.agent_name, "Main");
    EXPECT_EQ(entry.agent_role, "coder");
    EXPECT_EQ(entry.agent_mode, "agent");
    EXPECT_EQ(entry.root, root_);
    EXPECT_EQ(entry.policy, prior_entry.policy);  // shared, not copied
    EXPECT_EQ(entry.settings.model_class, model_client::ModelClass::Quon);
    EXPECT_EQ(entry.settings.model_override, "m1");
    EXPECT_EQ(entry.settings.reasoning_effort, "high");
    EXPECT_EQ(entry.settings.context_window, 1000u);
    EXPECT_TRUE(entry.settings.privacy_strict);
    EXPECT_TRUE(entry.steer_inbox);
    // Each follow-up gets its own event log.
    EXPECT_NE(entry.event_log, prior_entry.event_log);
    const platform::Json status = co_await status_of(state, next_id);
    EXPECT_EQ(status["status"], "completed");
    // The follow-up reports its outcomes as an empty array, not null.
    EXPECT_EQ(status["outcomes"], platform::Json::array());

    // The stored transcript is the agent's whole conversation; the prior one is untouched.
    const auto transcript = co_await transcript_of(state, next_id);
    // The transcript grows from the prior one, and the prior's stored transcript is left
    // unchanged.
    EXPECT_GT(transcript.size(), prior_transcript.size());
    EXPECT_TRUE(holds_text(transcript, follow_up_text));
    const auto prior_after = co_await transcript_of(state, prior);
    EXPECT_EQ(prior_after, prior_transcript);
    const auto logged = logged_types(entry);
    EXPECT_FALSE(logged.empty());
    if (!logged.empty()) {
      EXPECT_EQ(logged.front(), "session_started");
    }
  };
  run_sync(test());

  EXPECT_TRUE(fs::exists(session_file(next_id)));
  // Only session-level events: the start carrying the message as goal, the agent's completion, and
  // one merged.
  EXPECT_EQ(session_events(log, next_id),
            (std::vector<std::string>{"session_started:now add tests", "agent_completed:Main:tests added",
                                      "session_completed:1/0"}));
  const auto requests = model_->requests();
  // The prior's call and the follow-up's call. The second carries the prior conversation and the
  // prefixed message.
  ASSERT_EQ(requests.size(), 2u);
  const auto& request = requests[1];
  EXPECT_EQ(request.model_class, model_client::ModelClass::Quon);
  EXPECT_EQ(request.model_override, "m1");
  EXPECT_EQ(request.reasoning_effort, "high");
  EXPECT_TRUE(request.privacy_strict);
  EXPECT_TRUE(holds_text(request.messages, "build it"));  // the prior conversation
  EXPECT_TRUE(holds_text(request.messages, follow_up_text));
}

TEST_F(FollowUp, BodyOverridesAndPolicyRebuiltWithTheSameApprovals) {
  auto state = make_state();
  const std::string json = prior_json(R"(,"model_class":"velkor-quon-1.0","allow":["npm test"],"deny":["rm"])");
  // The same level, however it is written: the policy itself is shared.
  ContinueSessionBody same;
  same.message = "again";
  // Spaces and capitals aside, this is the same level as the prior's default one, so the policy is
  // shared.
  same.permission = " Default-Approvals ";
  same.settings.model_class = "velkor-unknown";
  same.settings.model_override = "m2";
  same.settings.reasoning_effort = "low";
  same.settings.context_size = 2000;
  // Another level: a new policy with the same lists, hooks and approvals.
  ContinueSessionBody other;
  other.message = "on autopilot";
  other.permission = "full-auto";
  auto test = [&]() -> asio::awaitable<void> {
    const platform::Uuid prior = co_await finished_prior(state, json);
    const SessionEntry prior_entry = co_await entry_of(state, prior);

    model_->push_reply(done_reply("same"));
    const SessionIdResult shared = co_await continue_session(state, prior, same);
    model_->push_reply(done_reply("auto"));
    const SessionIdResult rebuilt = co_await continue_session(state, prior, other);
    co_await runs_done(state);

    const SessionEntry shared_entry = co_await entry_of(state, *shared);
    EXPECT_EQ(shared_entry.policy, prior_entry.policy);
    // An unknown model class id falls back to Vant instead of keeping the prior's Quon.
    EXPECT_EQ(shared_entry.settings.model_class, model_client::ModelClass::Vant);  // unknown ids give the default
    EXPECT_EQ(shared_entry.settings.model_override, "m2");
    EXPECT_EQ(shared_entry.settings.reasoning_effort, "low");
    EXPECT_EQ(shared_entry.settings.context_window, 2000u);

    const SessionEntry rebuilt_entry = co_await entry_of(state, *rebuilt);
    // A new policy object, yet it keeps the same allow and deny lists and the same approvals
    // object.
    EXPECT_NE(rebuilt_entry.policy, prior_entry.policy);
    EXPECT_EQ(rebuilt_entry.policy->level, tool_host::AutonomyLevel::FullAuto);
    EXPECT_EQ(rebuilt_entry.policy->allow, prior_entry.policy->allow);
    EXPECT_EQ(rebuilt_entry.policy->deny, prior_entry.policy->deny);
    EXPECT_EQ(rebuilt_entry.policy->approvals, prior_entry.policy->approvals);
    EXPECT_EQ(rebuilt_entry.settings.model_class, model_client::ModelClass::Quon);  // inherited
    // A command approved in one session counts in the other.
    prior_entry.policy->approvals->approve_command("make deploy");
    EXPECT_TRUE(rebuilt_entry.policy->approvals->is_command_approved("make deploy"));
  };
  run_sync(test());

  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].model_override, "m2");
  // requests[1] is the same-level follow-up, without autopilot; requests[2] is the full-auto one.
  EXPECT_EQ(requests[1].messages.front().text.find("You are running on autopilot"), std::string::npos);
  EXPECT_NE(requests[2].messages.front().text.find("You are running on autopilot"), std::string::npos);
}

TEST_F(FollowUp, NeedsATranscriptAndStoresWhatTheAgentEndedWith) {
  auto state = make_state();
  EventLog log(state->bus);
  const std::string json = prior_json();
  const std::string go_on = "go on";
  const std::string try_this = "try this";
  const std::string crash = "crash";
  const std::string follow_up_text = std::string(kFollowUpPrefix) + try_this;
  platform::Uuid failed_id;
  platform::Uuid crashed_id;
  auto test = [&]() -> asio::awaitable<void> {
    // A session whose run has not stored its transcript yet cannot be continued.
    auto open = std::make_shared<std::atomic<bool>>(false);
    // The prior's run stays held, so its transcript is not stored yet.
    model_->push(gated_done(open, "first pass"));
    const SessionIdResult prior = co_await create(state, json);
    const SessionIdResult early = co_await follow(state, *prior, go_on);
    EXPECT_FALSE(early.has_value());
    if (!early) {
      EXPECT_EQ(early.error().status, 400u);
      EXPECT_EQ(early.error().text, "prior session has no transcript to continue from (it may still be running)");
    }
    open->store(true);
    co_await runs_done(state);
    const auto prior_transcript = co_await transcript_of(state, *prior);

    // An agent error: reported, and the agent's final transcript is still stored.
    model_->push(ScriptedModel::status(400, "bad request"));
    const SessionIdResult failed = co_await follow(state, *prior, try_this);
    failed_id = *failed;
    co_await runs_done(state);
    const auto failed_transcript = co_await transcript_of(state, failed_id);
    EXPECT_TRUE(holds_text(failed_transcript, follow_up_text));
    const platform::Json failed_status = co_await status_of(state, failed_id);
    EXPECT_EQ(failed_status["status"], "completed");

    // A crash of the agent (the script has no step left): reported as such, and the
    // prior transcript is kept.
    const SessionIdResult crashed = co_await follow(state, *prior, crash);
    crashed_id = *crashed;
    co_await runs_done(state);
    const auto crashed_transcript = co_await transcript_of(state, crashed_id);
    EXPECT_EQ(crashed_transcript, prior_transcript);
    const platform::Json crashed_status = co_await status_of(state, crashed_id);
    EXPECT_EQ(crashed_status["status"], "completed");
  };
  run_sync(test());

  const auto failed_events = session_events(log, failed_id);
  ASSERT_EQ(failed_events.size(), 3u);
  // The failure text begins with "model error: ", and the run counts as zero merged and one
  // rejected.
  EXPECT_THAT(failed_events[1], ::testing::StartsWith("agent_failed:Main:model error: "));
  EXPECT_EQ(failed_events[2], "session_completed:0/1");
  EXPECT_EQ(session_events(log, crashed_id),
            (std::vector<std::string>{"session_started:crash", "agent_failed:Main:agent crashed unexpectedly",
                                      "session_completed:0/1"}));
}

TEST_F(FollowUp, RunningFollowUpCanBeSteeredAndCancelled) {
  auto state = make_state();
  EventLog log(state->bus);
  const std::string json = prior_json();
  const std::string work = "work";
  const std::string advice = "prefer small commits";
  const std::string long_job = "long job";
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  platform::Uuid steered_id;
  platform::Uuid cancelled_id;
  // Baseline call count. `asked` reads it by reference, so resetting it further down moves the
  // target.
  std::size_t calls = 0;
  std::function<bool()> asked = [&] { return model_->calls() == calls + 1; };
  auto test = [&]() -> asio::awaitable<void> {
    const platform::Uuid prior = co_await finished_prior(state, json);

    // The first call is held and then asks for list_dir; after the tool work the agent answers
    // done.
    model_->push(gated(open, std::string(kListDir)));
    model_->push_reply(done_reply("steered well"));
    model_->push_reply(done_reply("steered well"));  // confirming after tool work
    const SessionIdResult steered = co_await follow(state, prior, work);
    steered_id = *steered;
    // The steer is accepted with 202 while the first call is still held, so the advice waits for
    // the agent's next step.
    const HttpResponse accepted = co_await steer(state, *steered, advice);
    EXPECT_EQ(accepted.status, 202u);
    open->store(true);
    co_await runs_done(state);

    // Cancelling a follow-up stops its agent at its next step.
    calls = model_->calls();
    model_->push(gated(gate, std::string(kListDir)));
    const SessionIdResult cancelled = co_await follow(state, prior, long_job);
    cancelled_id = *cancelled;
    const bool started = co_await wait_until(asked);
    EXPECT_TRUE(started);
    const HttpResponse cancelling = co_await cancel_session(state, cancelled_id);
    EXPECT_EQ(cancelling.status, 202u);
    // Released only after the cancel: the list_dir answer arrives, but the agent stops before
    // asking the model again.
    gate->store(true);
    co_await runs_done(state);
  };
  run_sync(test());
  // Exactly one model call for the cancelled follow-up.
  EXPECT_EQ(model_->calls(), calls + 1);
  EXPECT_EQ(session_events(log, cancelled_id),
            (std::vector<std::string>{"session_started:long job", "agent_failed:Main:cancelled while running",
                                      "session_completed:0/1"}));
  EXPECT_EQ(session_events(log, steered_id).back(), "session_completed:1/0");
  // Exactly one Steered event, carrying the advice as sent.
  const auto steered = log.of<event_bus::Steered>();
  ASSERT_EQ(steered.size(), 1u);
  EXPECT_EQ(steered[0].message, advice);
}

}  // namespace
}  // namespace morvaine::api_gateway::testing
