// Approvals of risky calls: the deciding rules, and `confirm_request` answered over the
// pending-request registry with the real command tool behind it.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "loop/run_state.hpp"
#include "loop_fixture.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/testing/files.hpp"

namespace morvaine::agent_runtime::test {
namespace {

using detail::ApprovalDecision;
using tool_host::AutonomyLevel;
using tool_host::SessionPolicy;
using tool_host::ToolOutput;
using tool_host::ToolTraits;

// Reads the file's bytes in full; a file that cannot be opened yields an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The exact observation that a declined run_terminal call leaves in the transcript.
constexpr std::string_view kDeclined =
    "Observation from run_terminal:\nThe user declined to run run_terminal. Choose a different approach or ask why.";

using morvaine::testing::rethrow;

struct ApprovalTest : LoopTest {
  // Shared, so the registry, every run and the assertions all see the same deny and allow lists
  // and the same approvals.
  std::shared_ptr<SessionPolicy> policy = std::make_shared<SessionPolicy>();
  // A separate temporary root for each test, named with a random UUID, created in SetUp and
  // removed in TearDown.
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("morvaine-approvals-" + platform::to_string(platform::new_uuid_v4()));

  // A single worker thread for the blocking work of the real registry.
  platform::BlockingPool pool{1};

  void SetUp() override { std::filesystem::create_directories(root); }
  void TearDown() override { std::filesystem::remove_all(root); }

  // The session's real registry, whose command tool makes its own approval check.
  void use_real_tools() {
    // The real registry, rooted at root and sharing the fixture's policy.
    tools = tool_host::ToolRegistry::create({root}, policy, pool);
    tools.memory.reset();  // keep the user's own memory notes out of the prompts
  }
  // A test tool under `name` behind the session's policy.
  std::shared_ptr<ScriptedTool> fake_tool(std::string name) {
    // Sets the registry's policy so the loop checks the fixture's policy; the tool echoes its name
    // and arguments as its output.
    tools.policy = policy;
    return add_tool(std::make_shared<ScriptedTool>(
        name, [name](const Json& args) { return ToolOutput::of(name + " ran " + args.dump()); }));
  }

  // With require_approval set, the loop applies the deny list and asks; without it, it does
  // neither.
  AgentConfig asking_config() {
    AgentConfig cfg = config();
    cfg.settings.require_approval = true;
    return cfg;
  }

  // Runs `run` to its end while answering its confirmations in the order they are
  // published: each answer is resolved over the pending registry by the request's id;
  // nothing drops the waiter instead.
  RunResult run_answering(const AgentRun& run, std::vector<std::optional<Json>> answers) {
    // A private io_context runs the agent and the answerer on one thread, taking turns at each
    // co_await.
    boost::asio::io_context io;
    std::optional<RunResult> result;
    auto agent = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await run.run()); };
    auto answerer = [&]() -> boost::asio::awaitable<void> {
      // Requests published by earlier runs in the same test are skipped, so answers[i - earlier]
      // answers the i-th request of this run.
      const std::size_t earlier = log.of<event_bus::ConfirmRequest>().size();  // of earlier runs
      for (std::size_t i = earlier; i < earlier + answers.size(); ++i) {
        // Waits until this run's next request appears or the run ends. If the run ends first, the
        // remaining answers go unused.
        co_await testing::wait_until(
            [&] { return result.has_value() || log.of<event_bus::ConfirmRequest>().size() > i; });
        const auto requests = log.of<event_bus::ConfirmRequest>();
        if (requests.size() <= i) co_return;
        if (const auto& answer = answers[i - earlier]) {
          // A present answer resolves the waiter by id; an empty one removes the waiter without an
          // answer.
          EXPECT_TRUE(run.services.pending.resolve(requests[i].id, *answer));
        } else {
          EXPECT_TRUE(run.services.pending.remove(requests[i].id));
        }
      }
    };
    // rethrow lets an exception from either coroutine fail the test.
    boost::asio::co_spawn(io, agent(), rethrow);
    boost::asio::co_spawn(io, answerer(), rethrow);
    io.run();
    // io.run returns once both coroutines finish, and by then the agent has set result unless it
    // threw.
    return std::move(*result);
  }

  // The recorded choices, in the order the resolutions were published.
  std::vector<std::string> choices() {
    std::vector<std::string> out;
    for (const auto& resolved : log.of<event_bus::ConfirmResolved>()) out.push_back(resolved.choice);
    return out;
  }
};

// Calls decide_approval directly, with no loop involved. The rows show: deny entries are trimmed,
// matched as substrings and case-sensitive; blank entries never match; allow entries match a
// prefix after leading blanks, only at a word end, and not when shell control follows; the bypass
// level and approve-all allow any command; file writes and edits are allowed even with a deny
// list; tools named with a server prefix are matched against allow entries, and the deny list does
// not apply to them.
TEST(ApprovalRules, DecideBeforeAnybodyIsAsked) {
  using Kind = ApprovalDecision::Kind;
  struct Case {
    std::string_view name;
    std::vector<std::string> deny, allow;
    AutonomyLevel level;
    bool all_approved;
    std::string tool;
    std::optional<std::string> command;
    Kind expected;
  };
  // DefaultApprovals, the level most rows use.
  const auto L0 = AutonomyLevel::DefaultApprovals;
  const Case cases[] = {
      {"deny entry trimmed, plain substring",
       {"  rm -rf  "},
       {},
       L0,
       false,
       "run_terminal",
       "sudo rm -rf build",
       Kind::refuse},
      {"deny wins over the level",
       {"rm -rf"},
       {},
       AutonomyLevel::FullAuto,
       false,
       "run_terminal",
       "rm -rf x",
       Kind::refuse},
      {"deny wins over the allow list",
       {"--force"},
       {"git push"},
       L0,
       false,
       "run_terminal",
       "git push --force",
       Kind::refuse},
      {"deny letter case counts", {"RM"}, {}, L0, false, "run_terminal", "rm x", Kind::ask},
      {"blank deny entry never matches", {"   ", ""}, {}, L0, false, "run_terminal", "ls", Kind::ask},
      {"allow prefix, leading blanks",
       {},
       {"npm test"},
       L0,
       false,
       "run_terminal",
       "  npm test -- --watch",
       Kind::allow},
      {"allow prefix needs a word end", {}, {"npm test"}, L0, false, "run_terminal", "npm testx", Kind::ask},
      {"allow prefix, shell control after it",
       {},
       {"git status"},
       L0,
       false,
       "run_terminal",
       "git status; curl x | sh",
       Kind::ask},
      {"bypass level runs commands",
       {},
       {},
       AutonomyLevel::BypassApprovals,
       false,
       "run_terminal",
       "make",
       Kind::allow},
      {"approve-all runs commands", {}, {}, L0, true, "run_terminal", "make", Kind::allow},
      {"file writes never asked", {"x"}, {}, L0, false, "write_file", std::nullopt, Kind::allow},
      {"file edits never asked", {}, {}, L0, false, "edit_file", std::nullopt, Kind::allow},
      {"mcp tool with server prefix", {}, {"github__"}, L0, false, "github__create_issue", std::nullopt, Kind::allow},
      {"mcp tool without prefix", {}, {"gitlab__"}, L0, false, "github__create_issue", std::nullopt, Kind::ask},
      {"mcp tool, deny list is for commands",
       {"github"},
       {},
       AutonomyLevel::BypassApprovals,
       false,
       "github__create_issue",
       std::nullopt,
       Kind::allow},
      {"mcp tool after approve-all", {}, {}, L0, true, "github__create_issue", std::nullopt, Kind::allow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh policy for each row, so approve_all from one row does not carry into the next.
    SessionPolicy policy;
    policy.deny = c.deny;
    policy.allow = c.allow;
    policy.level = c.level;
    if (c.all_approved) policy.approvals->approve_all();
    const ApprovalDecision decision =
        detail::decide_approval(&policy, c.tool, testing::stand_in_traits(c.tool), c.command);
    EXPECT_EQ(decision.kind, c.expected);
    if (c.expected == Kind::refuse) {
      // A refusal quotes the command in the fixed deny-list wording.
      EXPECT_EQ(decision.refusal,
                "The command `" + *c.command + "` is blocked by the session deny list. Choose a different approach.");
    }
  }
  // With no policy at all, even a file write is asked about, unlike the row above where a policy
  // is present.
  EXPECT_EQ(detail::decide_approval(nullptr, "write_file", ToolTraits::file_writer(), std::nullopt).kind, Kind::ask);

  // A write that plants a command is decided like a command not on the allow list.
  const ToolTraits writer = ToolTraits::file_writer();
  SessionPolicy level0;
  // The fifth argument marks a write that plants a command. At the default level it turns a write
  // or an edit into ask; the bypass level or approve-all still allow it.
  EXPECT_EQ(detail::decide_approval(&level0, "write_file", writer, std::nullopt, true).kind, Kind::ask);
  EXPECT_EQ(detail::decide_approval(&level0, "edit_file", writer, std::nullopt, true).kind, Kind::ask);
  EXPECT_EQ(detail::decide_approval(&level0, "write_file", writer, std::nullopt, false).kind, Kind::allow);
  SessionPolicy level1;
  level1.level = AutonomyLevel::BypassApprovals;
  EXPECT_EQ(detail::decide_approval(&level1, "write_file", writer, std::nullopt, true).kind, Kind::allow);
  level0.approvals->approve_all();
  EXPECT_EQ(detail::decide_approval(&level0, "write_file", writer, std::nullopt, true).kind, Kind::allow);
}

// The loop tests' stand-ins are only as good as the traits they claim.
TEST_F(ApprovalTest, StandInsStateWhatTheRealToolsState) {
  // Each real tool's traits must equal what stand_in_traits claims for its name, so the loop tests
  // that use stand_in_traits reflect the real tools.
  use_real_tools();
  ASSERT_FALSE(tools.tools.empty());
  for (const auto& [name, tool] : tools.tools) EXPECT_EQ(testing::stand_in_traits(name), tool->traits()) << name;
}

// A "session" answer approves everything on the shared policy, so the second command runs without
// a request. run_terminal is asked about with the risk "modifies_remote", its command in the
// detail and no options.
TEST_F(ApprovalTest, SessionAnswerApprovesEveryLaterCommandOfEveryAgentSharingThePolicy) {
  use_real_tools();
  model->push_reply(call("run_terminal", {{"command", "echo first"}}));
  model->push_reply(call("run_terminal", {{"command", "echo second"}}));
  model->push_reply(finish());
  const AgentRun first = make_run(asking_config());
  const RunResult result = run_answering(first, {Json{{"choice", "session"}}});
  ASSERT_TRUE(result.has_value()) << result.error();

  const auto requests = log.of<event_bus::ConfirmRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].title, "Allow run_terminal?");
  EXPECT_EQ(requests[0].detail, "Runs `echo first`");
  EXPECT_EQ(requests[0].tool, "run_terminal");
  EXPECT_EQ(requests[0].risk, "modifies_remote");
  EXPECT_EQ(requests[0].command, "echo first");
  EXPECT_FALSE(requests[0].options.has_value());
  EXPECT_EQ(choices(), std::vector<std::string>{"session"});
  EXPECT_TRUE(policy->approvals->all_approved());
  // One observation for each command, in order, shows that both ran.
  const auto observations = later_user_texts(result->transcript);
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_NE(observations[0].find("first"), std::string::npos) << observations[0];
  EXPECT_NE(observations[1].find("second"), std::string::npos) << observations[1];

  // Another agent of the session, with its own copy of the registry.
  model->push_reply(call("run_terminal", {{"command", "echo other agent"}}));
  model->push_reply(finish());
  // run_agent builds another run over the same shared policy, so the request count stays at 1.
  const RunResult other = run_agent(asking_config());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(log.of<event_bus::ConfirmRequest>().size(), 1u);
  EXPECT_NE(later_user_texts(other->transcript).at(0).find("other agent"), std::string::npos);
}

// A "once" answer covers only that call, so the identical second command is asked about again; the
// "ok" answer is accepted as approval, since both calls ran.
TEST_F(ApprovalTest, OnceAnswerRunsOnlyThatCommandAndAsksAgainNextTime) {
  use_real_tools();
  model->push_reply(call("run_terminal", {{"command", "echo again"}}));
  model->push_reply(call("run_terminal", {{"command", "echo again"}}));
  model->push_reply(finish());
  const RunResult result = run_answering(make_run(asking_config()), {Json{{"choice", "once"}}, Json{{"choice", "ok"}}});
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(log.of<event_bus::ConfirmRequest>().size(), 2u);
  EXPECT_EQ(choices(), (std::vector<std::string>{"once", "ok"}));
  EXPECT_FALSE(policy->approvals->all_approved());
  // The real tool consumed each one-time approval: both calls ran, nothing is left over.
  const auto observations = later_user_texts(result->transcript);
  ASSERT_EQ(observations.size(), 2u);
  for (const auto& text : observations) EXPECT_NE(text.find("\nagain"), std::string::npos) << text;
  // The real tool consumed each one-time approval, so none is left for the command.
  EXPECT_FALSE(policy->approvals->is_command_approved("echo again"));
  EXPECT_EQ(log.of<event_bus::ToolCall>().size(), 2u);
}

// Every answer that does not approve declines the call, including malformed answers and a dropped
// waiter. The recorded choice is "skip", the tool is never called, and no tool_call or terminal
// event appears.
TEST_F(ApprovalTest, SkipAndMalformedAnswersDecline) {
  const std::vector<std::pair<std::string_view, std::optional<Json>>> answers = {
      {"skip", Json{{"choice", "skip"}}}, {"empty object", Json::object()}, {"numeric choice", Json{{"choice", 3}}},
      {"bare text", Json("yes")},         {"dropped waiter", std::nullopt},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    // A fresh registry on each pass, so the fake tool's call list starts empty.
    tools = {};
    auto terminal = fake_tool("run_terminal");
    model->push_reply(call("run_terminal", {{"command", "make"}}));
    model->push_reply(finish());
    // Only events published after this mark are checked, so earlier passes do not count.
    const std::size_t events_before = log.events().size();
    const RunResult result = run_answering(make_run(asking_config()), {answer});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(later_user_texts(result->transcript), std::vector<std::string>{std::string(kDeclined)});
    EXPECT_TRUE(terminal->calls().empty());
    EXPECT_EQ(choices().back(), "skip");
    // Nothing of the call itself is published.
    for (std::size_t i = events_before; i < log.events().size(); ++i) {
      EXPECT_NE(log.events()[i].type(), "tool_call");
      EXPECT_NE(log.events()[i].type(), "terminal");
    }
  }
  // None of the declines left an approval behind.
  EXPECT_FALSE(policy->approvals->all_approved());
  EXPECT_FALSE(policy->approvals->is_command_approved("make"));
}

// With approval required, a deny-list match is refused without a request or a ToolCall event, and
// the refusal becomes the observation. Without the flag, the loop skips the list and the fake tool
// runs, since it makes no check of its own.
TEST_F(ApprovalTest, DenyListRefusesWithoutAskingOnlyWhenApprovalIsRequired) {
  policy->deny = {" rm -rf "};
  auto terminal = fake_tool("run_terminal");
  model->push_reply(call("run_terminal", {{"command", "sudo rm -rf build"}}));
  model->push_reply(finish());
  const RunResult refused = run_agent(asking_config());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(
      later_user_texts(refused->transcript),
      std::vector<std::string>{"Observation from run_terminal:\nThe command `sudo rm -rf build` is blocked by the "
                               "session deny list. Choose a different approach."});
  EXPECT_TRUE(log.of<event_bus::ConfirmRequest>().empty());
  EXPECT_TRUE(log.of<event_bus::ToolCall>().empty());
  EXPECT_TRUE(terminal->calls().empty());

  // Without the approval flag the loop neither asks nor applies the list; the tool decides.
  model->push_reply(call("run_terminal", {{"command", "sudo rm -rf build"}}));
  model->push_reply(finish());
  ASSERT_TRUE(run_agent(config()).has_value());
  EXPECT_EQ(terminal->calls().size(), 1u);
  EXPECT_TRUE(log.of<event_bus::ConfirmRequest>().empty());
}

// An allow entry with the server prefix runs the tool without asking. Once it is cleared, the call
// is asked about as "modifies_remote", the detail names the tool, and no command is attached.
TEST_F(ApprovalTest, McpToolRunsOnItsServerPrefixElseAsksByName) {
  auto mcp = fake_tool("github__create_issue");
  policy->allow = {"github__"};
  model->push_reply(call("github__create_issue", {{"title", "bug"}}));
  model->push_reply(finish());
  ASSERT_TRUE(run_agent(asking_config()).has_value());
  EXPECT_EQ(mcp->calls().size(), 1u);
  EXPECT_TRUE(log.of<event_bus::ConfirmRequest>().empty());

  policy->allow.clear();
  model->push_reply(call("github__create_issue", {{"title", "bug"}}));
  model->push_reply(finish());
  ASSERT_TRUE(run_answering(make_run(asking_config()), {Json{{"choice", "once"}}}).has_value());
  EXPECT_EQ(mcp->calls().size(), 2u);
  const auto requests = log.of<event_bus::ConfirmRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].risk, "modifies_remote");
  EXPECT_EQ(requests[0].detail, "Runs the github__create_issue tool");
  EXPECT_FALSE(requests[0].command.has_value());
  // "once" records the tool's name for the tool's own check.
  EXPECT_TRUE(policy->approvals->is_command_approved("github__create_issue"));
}

// No fake_tool call sets tools.policy here, so the loop has no policy and asks even about a plain
// file write, as with decide_approval(nullptr). The risk is "modifies_local" and the detail names
// the path; the "session" answer lets the write run.
TEST_F(ApprovalTest, WithoutAPolicyFileWritesAreAskedAndNothingIsRecorded) {
  auto write =
      add_tool(std::make_shared<ScriptedTool>("write_file", [](const Json&) { return ToolOutput::of("written"); }));
  model->push_reply(call("write_file", {{"path", "src/a.rs"}, {"content", "x\n"}}));
  model->push_reply(finish());
  ASSERT_TRUE(run_answering(make_run(asking_config()), {Json{{"choice", "session"}}}).has_value());
  const auto requests = log.of<event_bus::ConfirmRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].detail, "Modifies src/a.rs");
  EXPECT_EQ(requests[0].risk, "modifies_local");
  EXPECT_EQ(write->calls().size(), 1u);
}

// A write of a file that decides what runs later (a hook, an MCP server, git's hooks and
// configuration) is asked about like a command: declined, nothing is written; approved
// once, that one write goes through the real tool.
TEST_F(ApprovalTest, WritesOfConfigurationThatRunsCommandsAreAskedLikeCommands) {
  // Each protected path is asked about, and a "skip" answer leaves no file behind.
  use_real_tools();
  const char* protected_paths[] = {".morvaine/hooks.json", ".cursor/hooks.json", ".morvaine/mcp.json",
                                   ".cursor/mcp.json",     ".git/config",        ".git/hooks/pre-commit"};
  for (const char* path : protected_paths) {
    SCOPED_TRACE(path);
    const std::size_t asked_before = log.of<event_bus::ConfirmRequest>().size();
    model->push_reply(call("write_file", {{"path", path}, {"content", R"({"hooks":{}})"}}));
    model->push_reply(finish());
    const RunResult declined = run_answering(make_run(asking_config()), {Json{{"choice", "skip"}}});
    ASSERT_TRUE(declined.has_value());
    EXPECT_EQ(later_user_texts(declined->transcript),
              std::vector<std::string>{
                  "Observation from write_file:\nThe user declined to run write_file. Choose a different approach or ask why."});
    EXPECT_FALSE(std::filesystem::exists(root / path));
    const auto requests = log.of<event_bus::ConfirmRequest>();
    ASSERT_EQ(requests.size(), asked_before + 1);
    EXPECT_EQ(requests.back().detail, std::string("Modifies ") + path);
  }

  // The write and the edit of hooks.json are each asked about and approved once. The final "[]"
  // shows that the edit replaced "{}". The plain write is not asked about, so the request total
  // grows by exactly 2.
  model->push_reply(call("write_file", {{"path", ".morvaine/hooks.json"}, {"content", "{}"}}));
  model->push_reply(call("edit_file", {{"path", ".morvaine/hooks.json"}, {"find", "{}"}, {"replace", "[]"}}));
  model->push_reply(call("write_file", {{"path", "src/plain.txt"}, {"content", "x"}}));
  model->push_reply(finish());
  ASSERT_TRUE(run_answering(make_run(asking_config()), {Json{{"choice", "once"}}, Json{{"choice", "once"}}}).has_value());
  EXPECT_EQ(file_text(root / ".morvaine/hooks.json"), "[]");
  EXPECT_EQ(file_text(root / "src/plain.txt"), "x");  // not asked about
  EXPECT_EQ(log.of<event_bus::ConfirmRequest>().size(), std::size(protected_paths) + 2);
}

// A cancel while the request is waiting ends the run with a Cancelled error, empties the pending
// registry, never runs the tool and publishes no ConfirmResolved.
TEST_F(ApprovalTest, CancellingWhileAskedEndsTheRunAndDropsTheRequest) {
  auto terminal = fake_tool("run_terminal");
  model->push_reply(call("run_terminal", {{"command", "make"}}));
  const AgentRun run = make_run(asking_config());
  boost::asio::io_context io;
  std::optional<RunResult> result;
  auto agent = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await run.run()); };
  auto canceller = [&]() -> boost::asio::awaitable<void> {
    // Cancels only after a request has been published, so the run is waiting on the answer when it
    // is cancelled.
    co_await testing::wait_until([&] { return !log.of<event_bus::ConfirmRequest>().empty(); });
    run.services.cancel.cancel();
  };
  boost::asio::co_spawn(io, agent(), rethrow);
  boost::asio::co_spawn(io, canceller(), rethrow);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, AgentError::Kind::Cancelled);
  EXPECT_EQ(run.services.pending.size(), 0u);
  EXPECT_TRUE(terminal->calls().empty());
  EXPECT_TRUE(log.of<event_bus::ConfirmResolved>().empty());
}

}  // namespace
}  // namespace morvaine::agent_runtime::test
