// Session creation and its run, driven through the creation function with a real state,
// a real tool registry over a temporary workspace and a scripted model.
#include <gmock/gmock.h>
#include <signal.h>

#include <fstream>

#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/testing/eventually.hpp"
#include "session_fixture.hpp"

namespace morvaine::api_gateway::testing {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using morvaine::testing::run_sync;
using morvaine::testing::wait_until;

// Builds one agent object of a plan. An empty depends_on gives "[]" and any other value a
// one-element list, so each agent depends on at most one other. Values are spliced in unescaped,
// so they must hold no quotes. For example, agent_json("b", "a") gives key "b", name "Agent b",
// goal "goal of b" and depends_on ["a"].
std::string agent_json(const std::string& key, const std::string& depends_on = "") {
  const std::string deps = depends_on.empty() ? "[]" : "[\"" + depends_on + "\"]";
  return R"({"key":")" + key + R"(","name":"Agent )" + key + R"(","role":"coder","goal":"goal of )" + key +
         R"(","depends_on":)" + deps + "}";
}

//! {"goal":"G","agents":[...]} plus `rest` (",\"key\":value..." or empty).
std::string session_json(const std::vector<std::string>& agents, const std::string& rest = "") {
  std::string out = R"({"goal":"G","agents":[)";
  // The comma goes before every element but the first, so an empty list gives "agents":[], the
  // plan the refusal cases use. `rest` follows the closing bracket, so it must begin with a comma.
  for (std::size_t i = 0; i < agents.size(); ++i) out += (i ? "," : "") + agents[i];
  return out + "]" + rest + "}";
}

// Returns the text of the earliest User message, or an empty string when there is none. The tests
// match agent goals against it.
std::string first_user_text(const std::vector<model_client::ChatMessage>& messages) {
  for (const auto& message : messages) {
    if (message.role == model_client::Role::User) return message.text;
  }
  return {};
}

using CreateSession = SessionTest;

TEST_F(CreateSession, OneAgentSessionRunsToCompletionWithItsSettings) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  // The only scripted step holds its "done" answer until `open` turns true, so the session can be
  // inspected while its run is still going.
  model_->push(gated_done(open, "all done"));
  auto state = make_state();
  EventLog log(state->bus);
  // No permission is given here, so the policy below keeps the default level. Each other field is
  // checked against the stored entry.
  const std::string json =
      R"({"goal":"Fix the bug","agents":[{"key":"main","name":"Main","role":"coder","goal":"fix it","mode":"plan"}],)"
      R"("privacy_strict":true,"model_class":"velkor-quon-1.0","model_override":"custom-model",)"
      R"("reasoning_effort":"high","context_size":50000,"allow":["npm test"],"deny":["rm -rf"]})";

  platform::Uuid id;
  auto test = [&]() -> asio::awaitable<void> {
    // create returns once the session is registered, before its run ends: the status read just
    // below is still "running".
    const SessionIdResult created = co_await create(state, json);
    EXPECT_TRUE(created.has_value());
    id = *created;

    const SessionEntry entry = co_await entry_of(state, id);
    EXPECT_EQ(entry.goal, "Fix the bug");
    EXPECT_EQ(entry.agent_name, "Main");
    EXPECT_EQ(entry.agent_role, "coder");
    EXPECT_EQ(entry.agent_mode, "plan");
    EXPECT_EQ(entry.root, root_);
    // "velkor-quon-1.0" is read as ModelClass::Quon, and the body's context_size lands in
    // settings.context_window.
    EXPECT_EQ(entry.settings.model_class, model_client::ModelClass::Quon);
    EXPECT_EQ(entry.settings.model_override, "custom-model");
    EXPECT_EQ(entry.settings.context_window, 50000u);
    EXPECT_TRUE(entry.settings.privacy_strict);
    // A one-agent session gets a steer inbox; the two-agent test below expects none.
    EXPECT_TRUE(entry.steer_inbox);
    EXPECT_EQ(entry.policy->level, tool_host::AutonomyLevel::DefaultApprovals);
    EXPECT_EQ(entry.policy->allow, std::vector<std::string>{"npm test"});
    EXPECT_EQ(entry.policy->deny, std::vector<std::string>{"rm -rf"});
    const platform::Json running = co_await status_of(state, id);
    EXPECT_EQ(running["status"], "running");
    // While the model call is held there are no outcomes yet (null) and no stored transcript. The
    // transcript is only filled when the run ends.
    EXPECT_TRUE(running["outcomes"].is_null());
    const auto empty = co_await transcript_of(state, id);
    EXPECT_TRUE(empty.empty());

    // Releasing the gate lets the single model call answer "done". runs_done then waits until the
    // report is stored and the session file is written.
    open->store(true);
    co_await runs_done(state);

    const platform::Json done = co_await status_of(state, id);
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["goal"], "Fix the bug");
    EXPECT_EQ(done["id"], platform::to_string(id));
    // One outcome per agent, named by the agent's key and carrying the summary from the done
    // reply.
    EXPECT_EQ(done["outcomes"].size(), 1u);
    EXPECT_EQ(done["outcomes"][0]["key"], "main");
    EXPECT_EQ(done["outcomes"][0]["ok"], true);
    EXPECT_EQ(done["outcomes"][0]["summary"], "all done");
    const auto transcript = co_await transcript_of(state, id);
    // The agent's own goal ("fix it"), not the session goal, reaches the first user message.
    EXPECT_THAT(first_user_text(transcript), HasSubstr("fix it"));
    // Every event of the run went into the session's log, ending with its completion.
    const auto logged = logged_types(entry);
    EXPECT_FALSE(logged.empty());
    if (!logged.empty()) {
      EXPECT_EQ(logged.back(), "session_completed");
    }
  };
  run_sync(test());

  // The file lies under the state directory that SetUp points MORVAINE_STATE_DIR at.
  EXPECT_TRUE(fs::exists(session_file(id)));
  // One call is enough because the first reply is already "done". The model class, override,
  // effort and privacy settings all travel on that request.
  ASSERT_EQ(model_->calls(), 1u);
  const auto request = model_->requests()[0];
  EXPECT_EQ(request.model_class, model_client::ModelClass::Quon);
  EXPECT_EQ(request.model_override, "custom-model");
  EXPECT_EQ(request.reasoning_effort, "high");
  EXPECT_TRUE(request.privacy_strict);
  // The bus log was attached before create, so it sees the whole run, from start to completion.
  const auto types = log.types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "session_started");
  EXPECT_EQ(types.back(), "session_completed");
  const auto completed = log.of<event_bus::SessionCompleted>();
  ASSERT_EQ(completed.size(), 1u);
  // The single successful agent counts as one merged and zero rejected.
  EXPECT_EQ(completed[0].merged, 1u);
  EXPECT_EQ(completed[0].rejected, 0u);
}

TEST_F(CreateSession, PermissionWordsSetLevelAndAutopilot) {
  struct Case {
    std::string permission;  // "" for none
    tool_host::AutonomyLevel level;
    bool autopilot;
  };
  // An absent word and an unknown word both fall back to DefaultApprovals. Only "full-auto" turns
  // on the autopilot text; "bypass-approvals" changes the level without it.
  const Case cases[] = {
      {"", tool_host::AutonomyLevel::DefaultApprovals, false},
      {"full-auto", tool_host::AutonomyLevel::FullAuto, true},
      {"bypass-approvals", tool_host::AutonomyLevel::BypassApprovals, false},
      {"whatever", tool_host::AutonomyLevel::DefaultApprovals, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permission);
    // A fresh model and state for each case, so the call count and the requests start from zero
    // every time.
    model_ = std::make_shared<ScriptedModel>();
    model_->push_reply(done_reply("ok"));
    auto state = make_state();
    const std::string json =
        session_json({agent_json("a")}, c.permission.empty() ? "" : R"(,"permission":")" + c.permission + "\"");
    auto test = [&]() -> asio::awaitable<void> {
      const SessionIdResult id = co_await create(state, json);
      EXPECT_TRUE(id.has_value());
      co_await runs_done(state);
      const SessionEntry entry = co_await entry_of(state, *id);
      EXPECT_EQ(entry.policy->level, c.level);
    };
    run_sync(test());
    ASSERT_EQ(model_->calls(), 1u);
    // Autopilot is detected by its sentence in the first message of the only request.
    EXPECT_EQ(model_->requests()[0].messages.front().text.find("You are running on autopilot") != std::string::npos,
              c.autopilot);
  }
}

TEST_F(CreateSession, RefusalsLeaveNoSession) {
  const fs::path good = tmp_ / "good";
  fs::create_directories(good);
  // Only root_ and `good` are registered. other_ exists but is not registered, and `missing` is
  // never created.
  auto state = make_state({good});
  EventLog log(state->bus);
  const std::string missing = (tmp_ / "missing").string();
  const std::string agent = agent_json("a");
  struct Case {
    std::string body;
    std::string text;
  };
  // Each case must be refused with status 400 and exactly this text. In the plan cases, 'a'
  // appears at the first and third places; b→c→b is a cycle; and an agent depending on itself also
  // counts as a cycle.
  const Case cases[] = {
      {session_json({}), "at least one agent is required"},
      {session_json({agent}, R"(,"root":")" + other_.string() + "\""), "root not allowed (register it first)"},
      {session_json({agent}, R"(,"root":")" + missing + "\""), "unknown root"},
      // A good extra root before a refused one: nothing of the list is registered.
      {session_json({agent}, R"(,"extra_roots":[")" + good.string() + R"(",")" + other_.string() + "\"]"),
       "root not allowed (register it first)"},
      {session_json({agent}, R"(,"root":")" + missing + R"(","extra_roots":[""])"), "unknown root"},
      // Plans that cannot be scheduled, told in the plan's own words.
      {session_json({agent, agent_json("b"), agent}),
       "invalid plan: agent key 'a' is used more than once"},
      {session_json({agent, agent_json("b", "c")}),
       "invalid plan: agent 'b' depends on 'c', which is not in the plan"},
      {session_json({agent, agent_json("b", "c"), agent_json("c", "b")}),
       "invalid plan: the dependencies of agent 'b' form a cycle"},
      {session_json({agent_json("a", "a")}), "invalid plan: the dependencies of agent 'a' form a cycle"},
  };
  auto test = [&]() -> asio::awaitable<void> {
    // All cases run against one state, so the checks after the loop cover every refusal together.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      const SessionIdResult result = co_await create(state, c.body);
      EXPECT_FALSE(result.has_value());
      if (!result) {
        EXPECT_EQ(result.error().status, 400u);
        EXPECT_EQ(result.error().text, c.text);
      }
    }
  };
  run_sync(test());
  // No entry, no event and no model call: each refusal happens before anything is registered or
  // run.
  EXPECT_EQ(state->sessions().store().size(), 0u);
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(model_->calls(), 0u);
}

TEST_F(CreateSession, ExtraRootsExtendTheGoalsAndBelongToTheirSession) {
  const std::string sentence(kExtraRootsSentence);
  const fs::path third = tmp_ / "third";
  const fs::path fourth = tmp_ / "fourth";
  fs::create_directories(third);
  fs::create_directories(fourth);
  // Besides root_, other_, third and fourth are registered, so every extra root used below is
  // allowed.
  auto state = make_state({other_, third, fourth});
  // Four replies, one per agent of the three accepted sessions, in run order: a, b, t, c. The
  // no-agents session uses none.
  model_->push_reply(done_reply("a"));
  model_->push_reply(done_reply("b"));
  model_->push_reply(done_reply("t"));
  model_->push_reply(done_reply("c"));

  // Two agents, b after a, so the model's requests come in a known order; the folder
  // named twice (once with a trailing separator) and the session root are left out.
  const std::string two_agents =
      session_json({agent_json("a"), agent_json("b", "a")}, R"(,"extra_roots":[")" + other_.string() + R"(",")" +
                                                                root_.string() + R"(",")" + other_.string() + "/\"]");
  // The session root named twice: both skipped, the sentence still ends the goal.
  const std::string root_twice = session_json(
      {agent_json("t")},
      R"(,"root":")" + third.string() + R"(","extra_roots":[")" + third.string() + R"(",")" + third.string() + "\"]");
  // An empty text stands for the default root.
  const std::string default_as_extra =
      session_json({agent_json("c")}, R"(,"root":")" + other_.string() + R"(","extra_roots":[""])");
  // Without agents the session is refused after its extra roots were checked.
  const std::string no_agents =
      session_json({}, R"(,"root":")" + fourth.string() + R"(","extra_roots":[")" + third.string() + "\"]");

  auto test = [&]() -> asio::awaitable<void> {
    const SessionIdResult first = co_await create(state, two_agents);
    co_await runs_done(state);
    const SessionEntry first_entry = co_await entry_of(state, *first);
    // Of [other, ws, other/], the session root and the copy with a trailing separator are dropped.
    // That leaves other_ once, both in the list and after the sentence in the goal.
    EXPECT_EQ(first_entry.goal, "G" + sentence + other_.string());
    EXPECT_EQ(first_entry.extra_roots, std::vector<fs::path>{other_});

    const SessionIdResult twice = co_await create(state, root_twice);
    co_await runs_done(state);
    const SessionEntry twice_entry = co_await entry_of(state, *twice);
    // With every extra root skipped, the goal still gets the sentence, but no path follows it.
    EXPECT_EQ(twice_entry.goal, "G" + sentence);
    EXPECT_TRUE(twice_entry.extra_roots.empty());

    const SessionIdResult from_other = co_await create(state, default_as_extra);
    co_await runs_done(state);
    const SessionEntry other_entry = co_await entry_of(state, *from_other);
    // The empty text resolves to root_. Since this session's root is other_, root_ counts as an
    // extra root.
    EXPECT_EQ(other_entry.goal, "G" + sentence + root_.string());
    EXPECT_EQ(other_entry.extra_roots, std::vector<fs::path>{root_});

    const SessionIdResult none = co_await create(state, no_agents);
    // Refused even though fourth and third are both registered.
    EXPECT_FALSE(none.has_value());
  };
  run_sync(test());

  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 4u);
  // Agent a's goal carries the sentence and the path. Agent b, which runs second because it
  // depends on a, gets its goal without the sentence.
  EXPECT_THAT(first_user_text(requests[0].messages), HasSubstr("goal of a" + sentence + other_.string()));
  EXPECT_THAT(first_user_text(requests[1].messages), HasSubstr("goal of b"));
  EXPECT_THAT(first_user_text(requests[1].messages), ::testing::Not(HasSubstr(sentence)));
}

TEST_F(CreateSession, TwoAgentsShareNoInboxAndOnlyTheFirstGetsTheImages) {
  auto state = make_state();
  model_->push_reply(done_reply("a"));
  model_->push_reply(done_reply("b"));
  // A concurrency far beyond any semaphore's range runs like any other.
  const std::string json =
      session_json({agent_json("a"), agent_json("b", "a")},
                   R"(,"images":[{"media_type":"image/png","data":"iVBORw0KGgo="}],"max_concurrency":18446744073709551615)");
  auto test = [&]() -> asio::awaitable<void> {
    const SessionIdResult id = co_await create(state, json);
    EXPECT_TRUE(id.has_value());
    const SessionEntry entry = co_await entry_of(state, *id);
    // With two agents the entry has no steer inbox.
    EXPECT_FALSE(entry.steer_inbox);
    co_await runs_done(state);
    const platform::Json status = co_await status_of(state, *id);
    EXPECT_EQ(status["status"], "completed");
    EXPECT_EQ(status["outcomes"].size(), 2u);
  };
  run_sync(test());
  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  auto images_of = [](const model_client::ChatRequest& request) {
    std::size_t count = 0;
    for (const auto& message : request.messages) count += message.images.size();
    return count;
  };
  // Only the first request, agent a's (b waits for a), carries the image.
  EXPECT_EQ(images_of(requests[0]), 1u);
  EXPECT_EQ(images_of(requests[1]), 0u);
}

TEST_F(CreateSession, StoredTranscriptIsTheLastSuccessfulAgentsElseTheLastOne) {
  struct Case {
    const char* name;
    bool a_ok;
    std::string expected_goal;
  };
  // a succeeds and b fails, so a's transcript is stored. When both fail, the last one, b's, is
  // stored.
  const Case cases[] = {
      {"success then failure", true, "goal of a"},
      {"both fail", false, "goal of b"},
  };
  const std::string json = session_json({agent_json("a"), agent_json("b", "a")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = std::make_shared<ScriptedModel>();
    // A status step makes that model call fail, and with it that agent.
    model_->push(c.a_ok ? ScriptedModel::reply(done_reply("a")) : ScriptedModel::status(400, "bad request"));
    model_->push(ScriptedModel::status(400, "bad request"));
    auto state = make_state();
    auto test = [&]() -> asio::awaitable<void> {
      const SessionIdResult id = co_await create(state, json);
      co_await runs_done(state);
      const auto transcript = co_await transcript_of(state, *id);
      // The stored transcript's first user text names the goal of the agent it came from.
      EXPECT_THAT(first_user_text(transcript), HasSubstr(c.expected_goal));
      const platform::Json status = co_await status_of(state, *id);
      // Failed agents still report an outcome, so there are two either way.
      EXPECT_EQ(status["outcomes"].size(), 2u);
    };
    run_sync(test());
  }
}

TEST_F(CreateSession, CancelStopsTheAgentsNotYetStarted) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  model_->push(gated_done(open, "a"));
  model_->push_reply(done_reply("b"));
  auto state = make_state();
  const std::string json = session_json({agent_json("a"), agent_json("b", "a")});
  // True once the first model call has begun; that call is held by the gate.
  std::function<bool()> a_asked = [&] { return model_->calls() == 1; };
  auto test = [&]() -> asio::awaitable<void> {
    const SessionIdResult id = co_await create(state, json);
    const bool asked = co_await wait_until(a_asked);
    EXPECT_TRUE(asked);
    // Cancelling is accepted with 202 "cancelling" while agent a is still waiting on its model
    // call.
    const HttpResponse cancelled = co_await cancel_session(state, *id);
    EXPECT_EQ(cancelled.status, 202u);
    EXPECT_EQ(cancelled.body, "cancelling");
    // a is released only after the cancel. It finishes, but b, which depends on it, is never
    // started.
    open->store(true);
    co_await runs_done(state);
    const platform::Json status = co_await status_of(state, *id);
    // A cancelled run still ends as "completed", with the cancellation recorded in its outcomes.
    EXPECT_EQ(status["status"], "completed");
    const SessionEntry entry = co_await entry_of(state, *id);
    EXPECT_TRUE(entry.outcomes && entry.outcomes->cancelled);
  };
  run_sync(test());
  EXPECT_EQ(model_->calls(), 1u);  // b never started
}

// Background commands outlive the runs that started them; the state stops the terminals
// of every session it built, and with them each command and what it started.
TEST_F(CreateSession, StoppingTheTerminalsEndsEverySessionsBackgroundCommands) {
  auto state = make_state();
  std::vector<fs::path> pid_files;
  for (const std::string name : {"one", "two"}) {
    // The shell puts a sleep in the background and writes that child's pid ($!) and its own pid
    // ($$) to files, then waits, so the shell lives as long as the sleep. The relative paths put
    // both files in root_, where pid_files expects them.
    const std::string command = "sleep 300 & echo $! > " + name + "-child.pid; echo $$ > " + name + ".pid; wait";
    // A reply asking for run_terminal in the background, so the command outlives the run.
    model_->push_reply(platform::Json{{"action", "tool"},
                                      {"tool", "run_terminal"},
                                      {"args", {{"command", command}, {"background", true}}},
                                      {"intent", "start"}}
                           .dump());
    // The finish is refused twice: once to recheck the request, once for the command
    // still running.
    for (int i = 0; i < 3; ++i) model_->push_reply(done_reply(name));
    pid_files.push_back(root_ / (name + ".pid"));
    pid_files.push_back(root_ / (name + "-child.pid"));
  }
  // With full-auto the command runs without waiting for an approval.
  const std::string body = session_json({agent_json("a")}, R"(,"permission":"full-auto")");
  std::vector<pid_t> pids;
  auto test = [&]() -> asio::awaitable<void> {
    // The two sessions run one after another, each using its name's four replies in the order they
    // were pushed.
    for (int i = 0; i < 2; ++i) {
      const SessionIdResult id = co_await create(state, body);
      EXPECT_TRUE(id.has_value());
      co_await runs_done(state);
    }
    std::function<bool()> written = [&] {
      return std::all_of(pid_files.begin(), pid_files.end(), [](const fs::path& f) {
        std::error_code ec;
        // Size above 1 means the pid line has been written, not just the file created by the
        // redirect. The ec check is needed because on error file_size returns the all-ones value,
        // which would also pass > 1.
        return fs::file_size(f, ec) > 1 && !ec;
      });
    };
    auto all_written = wait_until(std::move(written));
    EXPECT_TRUE(co_await std::move(all_written));
    for (const auto& file : pid_files) {
      pid_t pid = 0;
      std::ifstream(file) >> pid;
      // A failed read leaves 0, which is skipped, so the count check below catches it.
      if (pid > 0) pids.push_back(pid);
    }
    // Two shells and two sleeps, all alive before the stop.
    EXPECT_EQ(pids.size(), 4u);
    for (const pid_t pid : pids) EXPECT_TRUE(morvaine::testing::is_running(pid)) << pid;

    // stop_terminals must end the shells of both sessions and the sleeps they started.
    auto stopping = state->stop_terminals();
    co_await std::move(stopping);
    std::function<bool()> gone = [&] {
      return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return morvaine::testing::is_running(pid); });
    };
    auto all_gone = wait_until(std::move(gone));
    EXPECT_TRUE(co_await std::move(all_gone));
    // Whatever is left of a failed run is ended here, so that its reader lets the test end.
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  };
  run_sync(test());
}

}  // namespace
}  // namespace morvaine::api_gateway::testing
