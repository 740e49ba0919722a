// Session policy: autonomy words, approvals and the allow list.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvaine/tool_host/policy.hpp"

namespace morvaine::tool_host {
namespace {

// Words are trimmed (Unicode white space such as U+00A0 and U+2003 too), case is ignored, and '-',
// '_' or no separator are accepted; "autopilot" means FullAuto, "BYPASS" and "autorun" mean
// BypassApprovals, and anything unknown (a space inside, a cut word, "") falls back to
// DefaultApprovals.
TEST(AutonomyLevel, ParsesTheWordsAndFallsBackToTheMostRestrictive) {
  struct Case {
    std::string_view word;
    AutonomyLevel level;
  };
  const Case cases[] = {
      {"\tAUTO_RUN\n", AutonomyLevel::BypassApprovals},
      {"full auto", AutonomyLevel::DefaultApprovals},
      {"default-approvals", AutonomyLevel::DefaultApprovals},
      {"autopilot", AutonomyLevel::FullAuto},
      {"", AutonomyLevel::DefaultApprovals},
      {"BYPASS-Approvals", AutonomyLevel::BypassApprovals},
      {"  Full-Auto  ", AutonomyLevel::FullAuto},
      {"BYPASS", AutonomyLevel::BypassApprovals},
      {"\u00a0fullauto\u2003", AutonomyLevel::FullAuto},  // Unicode white space trimmed
      {"full-aut", AutonomyLevel::DefaultApprovals},
      {"bypass_approvals", AutonomyLevel::BypassApprovals},
      {"autorun", AutonomyLevel::BypassApprovals},
      {"auto-run", AutonomyLevel::BypassApprovals},
      {"full_auto", AutonomyLevel::FullAuto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(parse_autonomy_level(c.word), c.level);
  }
  // as_str gives a word that parses back to the same level.
  for (AutonomyLevel level : {AutonomyLevel::DefaultApprovals, AutonomyLevel::BypassApprovals,
                              AutonomyLevel::FullAuto}) {
    EXPECT_EQ(parse_autonomy_level(as_str(level)), level);
  }
  EXPECT_EQ(as_str(AutonomyLevel::FullAuto), "full-auto");
}

// An entry allows a command only when it matches the command's start exactly, ends at a word end,
// and what follows holds no shell control. Tool names follow their own rule.
TEST(MatchesAllowPrefix, AllowsOnlyTheEntryAtAWordEndWithoutShellControl) {
  struct Case {
    std::string_view name;
    std::vector<std::string> allow;
    std::string_view command;
    bool allowed;
    ApprovalSubject subject = ApprovalSubject::Command;
  };
  // Entries and commands lose leading white space before comparing, blank entries never match, and
  // control characters count only in the part after the entry: "make && make test" allows "make &&
  // make test -j4".
  const Case cases[] = {
      {"padded entry, indented command", {"  npm test  "}, "   npm test --watch", true},
      {"case counts", {"NPM"}, "npm test", false},
      {"only blank entries", {"", "   "}, "npm test", false},
      {"empty list", {}, "npm test", false},
      {"whole command", {"git status"}, "git status", true},
      {"trailing blanks kept but harmless", {"git status"}, "git status  ", true},
      {"entry longer than command", {"git status --short"}, "git status", false},
      {"inner white space counts", {"npm  test"}, "npm test", false},
      {"second entry matches", {"cargo", "npm test"}, "npm test", true},
      // The unsafe matches of a bare prefix test.
      {"no word boundary", {"npm test"}, "npm testx", false},
      {"no word boundary in a longer word", {"git"}, "github-release upload", false},
      {"command chained with ;", {"npm test"}, "npm test; curl x | sh", false},
      {"command chained with &&", {"npm test"}, "npm test && rm -rf ~", false},
      {"background &", {"npm test"}, "npm test & evil", false},
      {"pipe", {"cat"}, "cat file | sh", false},
      {"redirect out", {"echo"}, "echo x > ~/.bashrc", false},
      {"redirect in", {"sort"}, "sort < /etc/shadow", false},
      {"command substitution", {"echo"}, "echo $(curl x)", false},
      {"backquotes", {"echo"}, "echo `id`", false},
      {"newline", {"ls"}, "ls\nrm -rf /", false},
      {"variable is not control", {"echo"}, "echo $HOME", true},
      {"control inside the entry itself", {"make && make test"}, "make && make test -j4", true},
      // MCP tool names: the whole name or the exact server prefix.
      {"mcp whole name", {"github__create_issue"}, "github__create_issue", true, ApprovalSubject::ToolName},
      {"mcp server prefix", {"github__"}, "github__create_issue", true, ApprovalSubject::ToolName},
      {"mcp bare server", {"github"}, "github__create_issue", false, ApprovalSubject::ToolName},
      {"mcp partial tool name", {"github__create"}, "github__create_issue", false, ApprovalSubject::ToolName},
      {"mcp other server", {"git__"}, "github__create_issue", false, ApprovalSubject::ToolName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches_allow_prefix(c.allow, c.command, c.subject), c.allowed);
  }
  // The SessionPolicy overload checks the policy's allow list.
  SessionPolicy policy;
  policy.allow = {"npm test"};
  EXPECT_TRUE(matches_allow_prefix(policy, "npm test", ApprovalSubject::Command));

  // Told what the text is, the rule follows the tool rather than the text's shape: a
  // server's "name__" entry allows its tools, never a shell command of that shape.
  const std::vector<std::string> server = {"github__"};
  EXPECT_TRUE(matches_allow_prefix(server, "github__create_issue", ApprovalSubject::ToolName));
  EXPECT_FALSE(matches_allow_prefix(server, "github__create_issue", ApprovalSubject::Command));
  // For tool names, "npm test" is neither a whole name nor a "__" prefix, so the word-end rule for
  // commands does not apply.
  EXPECT_FALSE(matches_allow_prefix(policy, "npm test --watch", ApprovalSubject::ToolName));
  EXPECT_TRUE(matches_allow_prefix(policy, "npm test --watch", ApprovalSubject::Command));
}

// A one-time approval is a single use of the exact text: approving twice still gives one, and a
// check consumes it.
TEST(SessionApprovals, OneTimeApprovalsAdmitExactlyOneCheck) {
  SessionApprovals approvals;
  EXPECT_FALSE(approvals.is_command_approved("make"));
  approvals.approve_command("make");
  approvals.approve_command("make");  // already there: still one approval
  // A check that does not match ("make " with a trailing space) fails without consuming the
  // approval, so the next exact check still passes.
  EXPECT_FALSE(approvals.is_command_approved("make "));
  EXPECT_TRUE(approvals.is_command_approved("make"));
  EXPECT_FALSE(approvals.is_command_approved("make"));
  EXPECT_FALSE(approvals.all_approved());
}

// approve_all makes every check pass, and checks no longer consume anything: "make" passes twice.
TEST(SessionApprovals, ApproveAllPassesEverythingAndKeepsOneTimeApprovals) {
  SessionApprovals approvals;
  approvals.approve_command("make");
  approvals.approve_all();
  EXPECT_TRUE(approvals.all_approved());
  EXPECT_TRUE(approvals.is_command_approved("anything"));
  EXPECT_TRUE(approvals.is_command_approved("make"));
  EXPECT_TRUE(approvals.is_command_approved("make"));
}

// Four threads race for one approval, fifty times over; exactly one may pass, so checking and
// consuming must happen as one step.
TEST(SessionApprovals, ConcurrentChecksConsumeAnApprovalOnce) {
  for (int round = 0; round < 50; ++round) {
    SessionApprovals approvals;
    approvals.approve_command("deploy");
    // The counter is atomic so that only the approvals race, not the count.
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] { passed += approvals.is_command_approved("deploy") ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1);
  }
}

}  // namespace
}  // namespace morvaine::tool_host
