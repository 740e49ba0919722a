// The hook runner with real hooks run by a real /bin/sh.
#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "morvaine/tool_host/hook_runner.hpp"

namespace morvaine::tool_host {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using morvaine::testing::TempDir;

// Short enough that the cases sleeping 300 s are killed quickly.
constexpr std::uint64_t kShortLimitMs = 300;

class HookRunnerTest : public ::testing::Test {
 protected:
  // Each test must leave no hook process behind, including grandchildren of hooks that were
  // killed.
  void TearDown() override { EXPECT_TRUE(morvaine::testing::no_children_left()); }

  // Drives the run_hooks coroutine to completion on io_.
  HookVerdict run(const HookSet& set, std::string_view event, std::string_view target,
                  std::string_view input) {
    return morvaine::testing::run_sync(io_, run_hooks(set, event, target, input));
  }

  // The hook runs with the temporary folder as its root, which HookGetsItsInputAndRunsInTheRoot
  // shows is also its working folder.
  HookSet one_hook(HookDef hook, std::string event = "preToolUse") {
    HookSet set;
    set.root = dir_.path();
    set.hooks[event].push_back(std::move(hook));
    return set;
  }

  static HookDef command(std::string text) {
    HookDef hook;
    hook.command = std::move(text);
    return hook;
  }

  boost::asio::io_context io_;
  TempDir dir_;
};

const HookVerdict kAllowed{true, std::nullopt};
HookVerdict blocked(std::string reason) { return {false, std::move(reason)}; }

// Rules shown by the cases: an exit code other than 2 with no answer allows. Exit 2 blocks with
// the trimmed stderr, or the default reason when stderr is blank, even when stdout allows. An
// answer counts only as exactly one JSON object with keys of the right type, each key once, and
// matching is case-sensitive. A blank reason gives the default instead of falling through to
// userMessage. Timeouts and signals allow, unless the hook is fail-closed and timed out.
TEST_F(HookRunnerTest, RealHooksGiveTheirVerdicts) {
  // A 1 MiB input is larger than a pipe buffer, so these cases show that a hook that never reads
  // its input does not stall the runner. Echoing it back with cat shows that output that large is
  // read and parsed.
  const std::string big_input =
      R"({"decision":"block","padding":")" + std::string(1 << 20, 'x') + R"(","reason":"echoed"})";
  struct Case {
    std::string name;
    std::string command;
    std::string input;
    HookVerdict verdict;
    std::optional<std::uint64_t> timeout = std::nullopt;
    bool fail_closed = false;
  };
  const Case cases[] = {
      {"exit 0, no answer", "exit 0", "{}", kAllowed},
      {"exit 1, no answer", "exit 1", "{}", kAllowed},
      {"exit 0 with an allowing answer", R"(echo '{"permission":"allow"}')", "{}", kAllowed},
      {"exit 7 with a denying answer", R"(echo '{"permission":"deny","reason":"no way"}'; exit 7)",
       "{}", blocked("no way")},
      {"exit 2 with a reason", R"(echo '{"permission":"allow"}'; printf '  not now \n' >&2; exit 2)",
       "{}", blocked("not now")},
      {"exit 2 without a reason", "printf ' \\n' >&2; exit 2", "{}", blocked("blocked by hook")},
      {"decision block alone", R"(echo '{"decision":"block"}')", "{}", blocked("blocked by hook")},
      {"decision deny", R"(echo '{"decision":"deny","systemMessage":"sys"}')", "{}", blocked("sys")},
      {"continue false with a padded message",
       R"(echo '{"continue":false,"userMessage":"  stop here  "}')", "{}", blocked("stop here")},
      {"blank reason does not fall through",
       R"(echo '{"permission":"deny","reason":"   ","userMessage":"other"}')", "{}",
       blocked("blocked by hook")},
      {"Deny is not deny", R"(echo '{"permission":"Deny"}')", "{}", kAllowed},
      {"continue as a string is unreadable", R"(echo '{"continue":"false","decision":"block"}')",
       "{}", kAllowed},
      {"two objects are unreadable", R"(echo '{"decision":"block"}'; echo '{"decision":"block"}')",
       "{}", kAllowed},
      {"a key twice is unreadable", R"(echo '{"decision":"block","decision":"block"}')", "{}",
       kAllowed},
      {"killed by a signal, no answer", "kill -9 $$", "{}", kAllowed},
      {"sleeps past its limit", "sleep 300", "{}", kAllowed, kShortLimitMs},
      {"sleeps past its limit, fail-closed", "sleep 300", "{}",
       blocked("hook failed (failClosed): preToolUse"), kShortLimitMs, true},
      {"fails fast while fail-closed: no answer is not a failure", "exit 1", "{}", kAllowed,
       std::nullopt, true},
      {"never reads a 1 MiB input, answers", R"(echo '{"permission":"deny","reason":"r"}')",
       big_input, blocked("r")},
      {"never reads a 1 MiB input, never exits", "sleep 300", big_input, kAllowed, kShortLimitMs},
      {"echoes a 1 MiB input back", "cat", big_input, blocked("echoed")},
      {"limit beyond any clock", "exit 0", "{}", kAllowed,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookDef hook = command(c.command);
    hook.timeout = c.timeout;
    hook.fail_closed = c.fail_closed;
    // No matcher is set, so the hook runs for the target "grep".
    EXPECT_EQ(run(one_hook(hook), "preToolUse", "grep", c.input), c.verdict);
  }
}

// The hook gets the input byte for byte on stdin. Its pwd is compared with the canonical root
// because the temporary path may pass through a symlink.
TEST_F(HookRunnerTest, HookGetsItsInputAndRunsInTheRoot) {
  const HookSet set = one_hook(command("cat > seen.json; pwd > where"));
  EXPECT_EQ(run(set, "preToolUse", "grep", R"({"tool_name":"grep"})"), kAllowed);
  EXPECT_EQ(read_text(dir_.path() / "seen.json"), R"({"tool_name":"grep"})");
  EXPECT_EQ(read_text(dir_.path() / "where"),
            std::filesystem::canonical(dir_.path()).string() + "\n");
}

// The shell starts a background sleep and waits for it. When the limit hits, the whole process
// group must die, so the grandchild whose pid was written to the file must stop running.
// fail_closed makes the timeout show as a block.
TEST_F(HookRunnerTest, TimeLimitKillsTheHooksWholeGroup) {
  HookDef hook = command("sleep 300 & echo $! > grandchild; wait");
  hook.timeout = 2000;  // long enough for the shell to write the pid on a loaded machine
  hook.fail_closed = true;
  EXPECT_EQ(run(one_hook(hook, "stop"), "stop", "done", "{}"),
            blocked("hook failed (failClosed): stop"));
  const std::string pid_text = read_text(dir_.path() / "grandchild");
  ASSERT_FALSE(pid_text.empty());
  const int pid = std::stoi(pid_text);
  EXPECT_TRUE(morvaine::testing::eventually([&] { return !morvaine::testing::is_running(pid); }));
}

// The second hook times out but is not fail-closed, so the run goes on. The third blocks with exit
// 2, so the fourth never runs and the file holds only "first" and "third".
TEST_F(HookRunnerTest, HooksRunInOrderAndTheFirstBlockEndsTheRun) {
  HookSet set;
  set.root = dir_.path();
  auto& list = set.hooks["preToolUse"];
  list.push_back(command("echo first >> order"));
  HookDef failing = command("sleep 300");
  failing.timeout = kShortLimitMs;  // fails, not fail-closed: the next hook runs
  list.push_back(failing);
  list.push_back(command("echo third >> order; echo third-blocks >&2; exit 2"));
  list.push_back(command("echo fourth >> order"));
  EXPECT_EQ(run(set, "preToolUse", "grep", "{}"), blocked("third-blocks"));
  EXPECT_EQ(read_text(dir_.path() / "order"), "first\nthird\n");
}

// Skipped hooks: one with no command (even when fail-closed), a prompt-type hook, and a command
// hook whose matcher does not match. The matcher is a case-sensitive substring, so "pytest -q"
// matches "test" and "npm TEST" does not.
TEST_F(HookRunnerTest, SkipsHooksWithoutCommandPromptHooksAndUnmatchedTargets) {
  HookSet set;
  set.root = dir_.path();
  auto& list = set.hooks["beforeShellExecution"];
  HookDef no_command;
  no_command.fail_closed = true;
  list.push_back(no_command);
  HookDef prompt = command("exit 2");
  prompt.type = "prompt";
  list.push_back(prompt);
  HookDef matched = command("echo ran >&2; exit 2");
  matched.matcher = "test";
  list.push_back(matched);

  struct Case {
    std::string_view target;
    bool runs;
  };
  const Case cases[] = {{"npm test", true},
                        {"pytest -q", true},  // inside a longer word
                        {"npm run build", false},
                        {"npm TEST", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(run(set, "beforeShellExecution", c.target, "{}"),
              c.runs ? blocked("ran") : kAllowed);
  }
  // An empty matcher matches every target.
  set.hooks["beforeShellExecution"].back().matcher = "";
  EXPECT_EQ(run(set, "beforeShellExecution", "anything", "{}"), blocked("ran"));
  // Event names are case-sensitive: "BeforeShellExecution" finds no hooks.
  EXPECT_EQ(run(set, "BeforeShellExecution", "anything", "{}"), kAllowed);
}

TEST_F(HookRunnerTest, AHookThatCannotStartFails) {
  // The same road as a missing /bin/sh: the process cannot be started.
  HookSet set = one_hook(command("exit 2"));
  // A root that does not exist makes the spawn fail. That failure allows, unless the hook is
  // fail-closed, in which case it blocks with a reason naming the event.
  set.root = dir_.path() / "missing";
  EXPECT_EQ(run(set, "preToolUse", "grep", "{}"), kAllowed);
  set.hooks["preToolUse"][0].fail_closed = true;
  EXPECT_EQ(run(set, "preToolUse", "grep", "{}"), blocked("hook failed (failClosed): preToolUse"));
}

TEST(HookOutput, ReadsOnlyOneObjectWithTypedKeys) {
  // A null permission reads as absent, and an unknown key such as "other" is ignored. A wrong
  // type, anything that is not an object, trailing text, empty input or a repeated key makes the
  // answer unreadable.
  const auto answer = parse_hook_output(
      R"({"permission":null,"continue":false,"decision":"deny","reason":"r","userMessage":"u","systemMessage":"s","other":[1]})");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->permission);
  EXPECT_EQ(answer->continue_, false);
  EXPECT_EQ(answer->decision, "deny");
  EXPECT_EQ(answer->reason, "r");
  EXPECT_EQ(answer->user_message, "u");
  EXPECT_EQ(answer->system_message, "s");
  for (std::string_view unreadable :
       {R"({"permission":5})", R"([])", R"("deny")", R"({"a":1} x)", "", R"({"reason":"a","reason":"b"})"}) {
    SCOPED_TRACE(unreadable);
    EXPECT_FALSE(parse_hook_output(unreadable));
  }
}

// Surrounding whitespace is trimmed, including a no-break space, and a blank reason becomes
// nullopt. default_block_reason fills in "blocked by hook" only when there is no reason.
TEST(HookBlockReason, TrimsAndDefaults) {
  EXPECT_EQ(hook_block_reason(std::nullopt), std::nullopt);
  EXPECT_EQ(hook_block_reason(" \t\n"), std::nullopt);
  EXPECT_EQ(hook_block_reason("\u00a0why\n"), "why");
  EXPECT_EQ(default_block_reason(std::nullopt), "blocked by hook");
  EXPECT_EQ(default_block_reason("because"), "because");
}

}  // namespace
}  // namespace morvaine::tool_host
