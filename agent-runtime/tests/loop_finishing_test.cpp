// Finishing checks: the re-check against the request, the hold while background
// commands run, and the project's "stop" hooks run through a real /bin/sh.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "loop_fixture.hpp"

#include "morvaine/tool_host/hooks.hpp"
#include "morvaine/tool_host/policy.hpp"
#include "morvaine/tool_host/terminal_manager.hpp"
#include "morvaine/tool_host/terminal_tools.hpp"
#include "morvaine/testing/files.hpp"

namespace morvaine::agent_runtime::test {
namespace {

namespace fs = std::filesystem;

using morvaine::testing::read_file;
using morvaine::testing::write_file;

// Builds the exact text the loop sends back when it re-checks a proposed finish against the
// request. The tests compare transcripts to it character for character, so any change to the
// runtime's wording must be made here as well.
std::string recheck_text(std::string_view goal, std::string_view summary) {
  return "Before this is accepted as finished, re-read the original request and check it part by part.\n\nOriginal "
         "request:\n" +
         std::string(goal) + "\n\nYou proposed to finish with: " + std::string(summary) +
         "\n\nIf EVERY part of that request is implemented and verified, reply with the `done` action again. If any "
         "part is missing, incomplete, unverified, or was dropped along the way, do NOT finish \u2014 keep working "
         "on it now with the next tool call.";
}

// Builds the message sent back when a stop hook refuses a finish. The hook's reason sits between
// fixed text, so cases that differ only in their reason are compared through this one builder.
std::string stop_hook_text(std::string_view reason) {
  return "This project's stop hook will not accept the work as finished yet:\n\n" + std::string(reason) +
         "\n\nThis is a check configured by the project, not a suggestion, and it ran just now. Do not reply that you "
         "are done, and do not explain why you believe you are. Fix what it is objecting to, verify the fix, and only "
         "then finish.";
}

// This fixed ending follows the list of running commands in the background hold message. The test
// compares that message only after `without_durations` has stripped its variable parts.
constexpr std::string_view kBackgroundTail =
    "\n\nYou cannot report work as done on the strength of a command that has not finished. Await each one \u2014 "
    "`check_terminal` with a generous `wait_s` blocks in the orchestrator, returns the moment it exits and costs no "
    "tokens, so waiting is free. Never use sleep. Then read the real exit status and output, fix anything it reveals, "
    "and only then finish. If a command is meant to keep running (a dev server you started for the user), say so "
    "explicitly in your summary and finish.";

// Running times change while a test runs; the lines are compared without them.
std::string without_durations(std::string text) {
  // Only the text inside "(running …)" is replaced. For example, "t1 (running 3.2s): x" becomes
  // "t1 (running _): x", so two holds that differ only in elapsed time compare equal.
  constexpr std::string_view kOpen = "(running ";
  // The next search starts one past the current match. Because the replaced span now holds only
  // "_", the same opening cannot be found again, and the loop always moves forward.
  for (std::size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
    const std::size_t from = at + kOpen.size();
    const std::size_t close = text.find(')', from);
    // An opening with no closing parenthesis ends the scan. The rest of the text is left as it is,
    // rather than being replaced up to `npos`.
    if (close == std::string::npos) break;
    text.replace(from, close - from, "_");
  }
  return text;
}

// A run whose registry has a workspace, a session policy with the workspace's hooks
// files, and a terminal manager.
struct FinishingTest : LoopTest {
  // Each fixture instance gets its own directory named with a fresh UUID, so hook side files such
  // as `seen.jsonl` and `refused` never leak between tests.
  fs::path root = fs::temp_directory_path() / ("loop-finishing-" + platform::to_string(platform::new_uuid_v4()));
  // This one manager is handed to the tool registry and is also used directly by the tests.
  // Terminals registered here are exactly the ones the finishing check sees as running.
  std::shared_ptr<tool_host::TerminalManager> terminals = tool_host::TerminalManager::create();

  FinishingTest() { fs::create_directories(root); }
  // Removal uses an error code, so a directory that cannot be deleted does not throw from the
  // destructor.
  ~FinishingTest() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Loads the hooks as a session does when it starts.
  void use_workspace(std::optional<std::string_view> hooks_file) {
    // The hooks file must be written before `load_hooks` runs, because the hooks are loaded into
    // the policy at this call. With no file given, nothing is written and whatever is on disk is
    // loaded.
    if (hooks_file) write_file(root / ".morvaine/hooks.json", *hooks_file);
    auto policy = std::make_shared<tool_host::SessionPolicy>();
    policy->hooks = tool_host::load_hooks(root);
    policy->level = tool_host::AutonomyLevel::FullAuto;
    tools.policy = policy;
    tools.root = std::make_shared<const fs::path>(root);
    tools.terminals = terminals;
  }

  // Wraps one shell command as the only entry under "stop". The result is text like
  // {"hooks":{"stop":[{"command":"…"}]}}.
  static std::string stop_hook(std::string_view command) {
    return Json{{"hooks", {{"stop", Json::array({Json{{"command", command}}})}}}}.dump();
  }

  // "Thinking" and "Responding" are dropped because they appear on every turn. What remains is the
  // sequence of labels published by the finishing checks.
  std::vector<std::string> status_labels() {
    std::vector<std::string> out;
    for (const auto& status : log.of<event_bus::Status>()) {
      if (status.label != "Thinking" && status.label != "Responding") out.push_back(status.label);
    }
    return out;
  }
};

// The hook records its stdin in `seen.jsonl` and refuses with exit code 2. The first three
// proposals are refused, and the fourth is accepted without running the hook, so a stop hook can
// hold a finish at most three times.
TEST_F(FinishingTest, StopHookThatAlwaysRefusesIsPassedOnTheFourthProposalAndSeesTheExactInput) {
  use_workspace(stop_hook("cat >> seen.jsonl; echo >> seen.jsonl; echo 'tests still fail' >&2; exit 2"));
  // The marker path has no re-check, so every proposal reaches the hooks.
  for (int i = 0; i < 4; ++i) model->push_reply("Work finished.\n<<DONE>>");
  // The goal contains quotes, non-ASCII characters and a newline. This checks how they are escaped
  // in the JSON the hook reads.
  const RunResult result = run_agent(config("fix the \"quoted\" bug \u2014 \u00fcber\nthen ship"));
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(result->summary, "Work finished.");
  EXPECT_EQ(model->calls(), 4u);
  EXPECT_EQ(later_user_texts(result->transcript), std::vector<std::string>(3, stop_hook_text("tests still fail")));
  EXPECT_EQ(status_labels(), std::vector<std::string>(3, "A project stop hook is holding this open"));
  // Three runs of the hook, each with the same compact input; the fourth proposal ran none.
  const std::string input =
      R"({"agent":"Ada","goal":"fix the \"quoted\" bug — über\nthen ship","hook_event_name":"stop",)"
      R"("summary":"Work finished."})";
  // Exactly three lines appear, which proves that the fourth proposal never reached the hook. The
  // expected input has sorted keys, keeps non-ASCII characters unescaped and escapes the quotes
  // and the newline.
  EXPECT_EQ(read_file(root / "seen.jsonl"), input + "\n" + input + "\n" + input + "\n");
}

// Each case either passes on its first proposal or names the reason that a refusal carries.
// Commands without a "command" field, prompt-type hooks, unmatched matchers, other events and
// timeouts without failClosed all let the finish through.
TEST_F(FinishingTest, StopHookVerdicts) {
  struct Case {
    std::string_view name;
    std::optional<std::string> hooks_file;
    std::optional<std::string_view> reason;  // none: the finish passes at once
  };
  const Case cases[] = {
      {"no hooks file", std::nullopt, std::nullopt},
      {"stop hook without a command", R"({"hooks":{"stop":[{"matcher":"x"}]}})", std::nullopt},
      {"prompt hook", R"({"hooks":{"stop":[{"type":"prompt","command":"exit 2"}]}})", std::nullopt},
      {"matcher not in the summary", R"({"hooks":{"stop":[{"matcher":"deploy","command":"exit 2"}]}})",
       std::nullopt},
      {"hook of another event", R"({"hooks":{"preToolUse":[{"command":"exit 2"}]}})", std::nullopt},
      {"hook that allows", stop_hook("cat > /dev/null; exit 0"), std::nullopt},
      {"reason on standard error", stop_hook("echo '  lint: 3 errors ' >&2; exit 2"), "lint: 3 errors"},
      {"reason in a JSON answer", stop_hook(R"(echo '{"decision":"block","reason":"coverage dropped"}')"),
       "coverage dropped"},
      {"matcher in the summary", R"({"hooks":{"stop":[{"matcher":"finished","command":"exit 2"}]}})",
       "blocked by hook"},  // the hook runner's own word for a block without a reason
      {"failing fail-closed hook", R"({"hooks":{"stop":[{"command":"sleep 5","timeout":1,"failClosed":true}]}})",
       "hook failed (failClosed): stop"},
      {"failing hook that is not fail-closed", R"({"hooks":{"stop":[{"command":"sleep 5","timeout":1}]}})",
       std::nullopt},
  };
  // All cases share one fixture, so the model's reply queue and call counter carry over from case
  // to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This removal is needed because `use_workspace` writes only when given a file. Without it,
    // the "no hooks file" case would load the previous case's hooks.
    fs::remove(root / ".morvaine/hooks.json");
    use_workspace(c.hooks_file);
    const std::size_t calls_before = model->calls();
    // A refusing hook is overridden only on the fourth proposal, which gives 4 replies. A passing
    // case uses exactly 1.
    const int proposals = c.reason ? 4 : 1;
    for (int i = 0; i < proposals; ++i) model->push_reply("Work finished.\n<<DONE>>");
    const RunResult result = run_agent(config());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->summary, "Work finished.");
    // The call count is taken as a difference because `model->calls()` keeps counting across
    // cases.
    EXPECT_EQ(model->calls() - calls_before, static_cast<std::size_t>(proposals));
    const auto texts = later_user_texts(result->transcript);
    if (c.reason) {
      // Three refusals are expected, one for each of the first three proposals. Only the first is
      // compared, since the same hook gives the same reason each time.
      ASSERT_EQ(texts.size(), 3u);
      EXPECT_EQ(texts[0], stop_hook_text(*c.reason));
    } else {
      EXPECT_TRUE(texts.empty());
    }
  }
}

// The order of checks is: re-check (skipped on turn 1), then the background hold, then the hooks.
// Turn 1 passes the background check with nothing running, and the hook refuses. Turn 2 is
// re-checked, and turn 3 is accepted even though a terminal is running by then.
TEST_F(FinishingTest, DoneActionsPassTheReCheckTheBackgroundHoldAndTheHooksInOrder) {
  // Refuses the first proposal only.
  use_workspace(stop_hook("[ -e refused ] && exit 0; touch refused; echo 'lint fails' >&2; exit 2"));
  model->push_reply(done("first"));  // turn 1: no re-check; nothing runs, which uses up the background check
  auto second = ScriptedModel::reply(done("second"));
  // The `before` action runs before the model yields its second reply.
  second.before = [this]() -> boost::asio::awaitable<void> {
    terminals->register_terminal("t9", "npm run dev", 4242);  // starts running after that check
    co_return;
  };
  model->push(std::move(second));
  model->push_reply(done("third"));
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(result->summary, "third");
  // The transcript shows the hook refusal from turn 1 first, then the re-check from turn 2. This
  // is the turn-by-turn order of the checks.
  EXPECT_EQ(later_user_texts(result->transcript),
            (std::vector<std::string>{stop_hook_text("lint fails"), recheck_text("fix the failing test", "second")}));
  EXPECT_EQ(status_labels(), (std::vector<std::string>{"A project stop hook is holding this open",
                                                       "Checking the whole request is covered"}));
  EXPECT_EQ(terminals->running().size(), 1u);  // still running, and the finish was accepted
}

// Every send-back of a finish grants exactly one answering turn, even beyond `max_steps`. If that
// answering turn is a tool call rather than a finish, the budget still ends the run.
TEST_F(FinishingTest, AFinishSentBackInTheLastAllowedTurnGetsItsAnsweringTurn) {
  // Refuses the first proposal only.
  use_workspace(stop_hook("[ -e refused ] && exit 0; touch refused; echo 'lint fails' >&2; exit 2"));
  add_tool(ScriptedTool::ok("echo"));
  struct Case {
    std::string_view name;
    std::uint64_t max_steps;
    std::vector<std::string> replies;
    bool finishes;  // else the step budget ends the run after every reply
  };
  const std::vector<Case> cases = {
      // The re-check, then the hook, each send the finish back past the budget.
      {"re-check and stop hook in the last turns", 2,
       {call("echo", Json::object()), done("first"), done("second"), done("last")}, true},
      {"stop hook in the last turn", 1, {finish("first"), finish("last")}, true},
      {"the answering turn is not a further budget", 2,
       {call("echo", Json::object()), done("first"), call("echo", {{"again", true}})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The marker is deleted so that the hook refuses the first proposal again in each case. The
    // error code covers the first case, where the file does not yet exist.
    fs::remove(root / "refused", ignored);
    const std::size_t calls_before = model->calls();
    for (const auto& reply : c.replies) model->push_reply(reply);
    auto cfg = config();
    cfg.max_steps = c.max_steps;
    const RunResult result = run_agent(std::move(cfg));
    // Every case consumes all of its scripted replies. In the first case, for example, those are
    // echo, the re-checked done, the hook-refused done and the accepted done.
    EXPECT_EQ(model->calls() - calls_before, c.replies.size());
    if (c.finishes) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->summary, "last");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, AgentError::Kind::StepBudget);
    }
  }
}

// Two terminals are running before the first turn. Turn 1 is held by the background check, turn 2
// is re-checked, and turn 3 is accepted with both terminals still running. The hold is given only
// once per run.
TEST_F(FinishingTest, RunningBackgroundCommandsHoldTheFirstDoneOnly) {
  use_workspace(std::nullopt);
  terminals->register_terminal("t1", "cargo watch -x test", 101);
  terminals->register_terminal("t2", "npm run dev", 102);
  model->push_reply(done("first"));
  model->push_reply(done("second"));  // the re-check
  model->push_reply(done("third"));   // commands still run, and the hold is not repeated
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(result->summary, "third");
  const auto texts = later_user_texts(result->transcript);
  ASSERT_EQ(texts.size(), 2u);
  // Both terminals are listed in the order they were registered, with their elapsed times reduced
  // to "_".
  EXPECT_EQ(without_durations(texts[0]),
            "Not finished yet: 2 background command(s) you started are STILL RUNNING, and you have not read the "
            "outcome:\nt1 (running _): cargo watch -x test\nt2 (running _): npm run dev" +
                std::string(kBackgroundTail));
  EXPECT_EQ(texts[1], recheck_text("fix the failing test", "second"));
  EXPECT_EQ(status_labels(), (std::vector<std::string>{"Waiting on a background command to finish",
                                                       "Checking the whole request is covered"}));
}

// The short background wait and poll period let the real `run_terminal` return its observation
// quickly while `sleep 60` keeps running.
TEST_F(FinishingTest, RealBackgroundCommandHoldsTheFinishUntilChecked) {
  use_workspace(std::nullopt);
  tool_host::TerminalTimings timings;
  timings.background_wait = std::chrono::milliseconds(100);
  timings.poll_period = std::chrono::milliseconds(10);
  tools.register_tool(std::make_shared<tool_host::RunTerminalTool>(tools.root, tools.policy, terminals, timings));

  // `$$` writes the shell's PID, and `exec` makes `sleep` take over that same PID. This lets the
  // test signal the command later.
  const std::string command = "echo $$ > pid; exec sleep 60";
  model->push_reply(call("run_terminal", {{"command", command}, {"background", true}}));
  model->push_reply(done());  // the re-check
  model->push_reply(done());  // held: the command still runs
  auto last = ScriptedModel::reply(done());
  last.before = [this]() -> boost::asio::awaitable<void> {
    // The test ends the command it started; its reader task then ends with the run.
    const fs::path pid_file = root / "pid";
    // The test waits for the trailing newline so that `stoi` never reads a partly written PID.
    co_await testing::wait_until([&] { return read_file(pid_file).ends_with('\n'); });
    const std::string pid = read_file(pid_file);
    // A negative PID sends the signal to the process group with that number, which ends the
    // command while the fourth reply is being produced.
    if (!pid.empty()) ::kill(-std::stoi(pid), SIGKILL);
    co_return;
  };
  model->push(std::move(last));
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  // The summary is "all done" because `done()` without an argument uses that default.
  EXPECT_EQ(result->summary, "all done");
  const auto texts = later_user_texts(result->transcript);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_TRUE(texts[0].starts_with("Observation from run_terminal:\n")) << texts[0];
  // The second user text is the re-check of turn 2. Only then does the background hold of turn 3
  // appear.
  EXPECT_EQ(texts[1], recheck_text("fix the failing test", "all done"));
  EXPECT_TRUE(texts[2].starts_with("Not finished yet: 1 background command(s) you started are STILL RUNNING, and "
                                   "you have not read the outcome:\n"))
      << texts[2];
  // The command is the last thing on its listing line, followed directly by the blank line that
  // opens the fixed ending.
  EXPECT_NE(texts[2].find("): " + command + "\n\n"), std::string::npos) << texts[2];
  EXPECT_EQ(status_labels().back(), "Waiting on a background command to finish");
}

// Four prose replies bring the stall count to four, so a fifth would stop the run. The re-checked
// done on turn 5 resets the count, and the later prose gets only the mild nudge.
TEST_F(FinishingTest, EachRefusalResetsTheUnusableReplyCount) {
  use_workspace(std::nullopt);
  for (int i = 0; i < 4; ++i) model->push_reply("Almost there.");
  model->push_reply(done("proposed"));  // turn 5: the re-check, which resets the count
  model->push_reply("Checking the request again.");
  model->push_reply(done("accepted"));
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(result->summary, "accepted");
  const auto texts = later_user_texts(result->transcript);
  // The six texts are four nudges, the re-check and one more nudge.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[4], recheck_text("fix the failing test", "proposed"));
  // This is the mild nudge rather than the sharp one, which proves that the count restarted at one
  // after the re-check.
  EXPECT_EQ(texts[5],
            "Your last message was not a single valid JSON action object. Reply with exactly one JSON object as "
            "instructed.");
}

}  // namespace
}  // namespace morvaine::agent_runtime::test
