// The tool registry and the dispatch path, with real hooks and a real terminal manager.
#include <algorithm>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/tool_host/host.hpp"
#include "morvaine/tool_host/memory_store.hpp"
#include "morvaine/tool_host/terminal_manager.hpp"

namespace morvaine::tool_host {
namespace {

using testing::append_text;
using testing::FakeTool;
using testing::read_text;
using morvaine::testing::TempDir;

// Builds a FakeTool. With no body it answers "done"; with no traits it states none, so traits_of
// falls back to judging by name.
std::shared_ptr<Tool> fake(std::string name, std::string description = "d",
                           std::function<ToolResult(Json)> body = nullptr,
                           std::optional<ToolTraits> traits = std::nullopt) {
  if (!body) body = [](Json) -> ToolResult { return ToolOutput::of("done"); };
  return std::make_shared<FakeTool>(std::move(name), std::move(description), std::move(body), traits);
}

//! A tool with progress of its own: sends one output item, then answers.
class ChattyTool final : public Tool {
 public:
  std::string_view name() const override { return "run_terminal"; }
  std::string_view description() const override { return ""; }
  boost::asio::awaitable<ToolResult> call(Json) override { co_return ToolOutput::of("quiet"); }
  // Overrides the progress path, so dispatch with a sender must pick this method and dispatch
  // without one the plain call. The two answers differ so a test can tell which ran.
  boost::asio::awaitable<ToolResult> call_with_progress(Json, ProgressSender progress) override {
    progress.send(ToolProgress::output("hello", "stdout"));
    co_return ToolOutput::of("chatty");
  }
};

// Rebuilds the notice text for a finished background command. The exit 0 and "0s" match
// finish_background below, which marks the command exited with status 0 right after registering
// it.
std::string notice(std::string_view id, std::string_view command) {
  return "Background command " + std::string(id) + " finished (exit 0) after 0s: " +
         std::string(command) + ". Call check_terminal with this id to read its output.";
}

// The registry's tools map is copied by value, while each tool, the policy and the root are shared
// pointers. So a tool registered on the copy stays out of the original, but approving everything
// through the copy's policy shows in the original.
TEST(ToolRegistry, CopiesShareTheirPartsButNotTheirMaps) {
  ToolRegistry original =
      ToolRegistry::create({"/work/space"}, std::make_shared<SessionPolicy>(), testing::blocking_pool());
  ASSERT_TRUE(original.root);
  EXPECT_EQ(*original.root, "/work/space");
  original.register_tool(fake("grep"));

  ToolRegistry copy = original;
  copy.register_tool(fake("get_errors"));
  EXPECT_TRUE(copy.tools.contains("grep"));
  EXPECT_TRUE(copy.tools.contains("get_errors"));
  EXPECT_FALSE(original.tools.contains("get_errors"));
  // The same pointer, not an equal copy of the tool.
  EXPECT_EQ(copy.tools.at("grep"), original.tools.at("grep"));
  EXPECT_EQ(copy.policy, original.policy);
  EXPECT_EQ(copy.root, original.root);
  copy.policy->approvals->approve_all();
  EXPECT_TRUE(original.policy->approvals->all_approved());
}

TEST(ToolRegistry, EachToolStatesWhatItIs) {
  ToolRegistry host =
      ToolRegistry::create({"/work/space"}, std::make_shared<SessionPolicy>(), testing::blocking_pool());
  // Each local tool with the traits it declares; the size check below catches any registered tool
  // missing from this list.
  const std::pair<std::string_view, ToolTraits> local[] = {
      {"read_file", ToolTraits::inspector()},         {"list_dir", ToolTraits::inspector()},
      {"grep", ToolTraits::inspector()},              {"file_search", ToolTraits::inspector()},
      {"web_fetch", ToolTraits::inspector()},         {"write_file", ToolTraits::file_writer()},
      {"edit_file", ToolTraits::file_writer()},       {"run_terminal", ToolTraits::command_runner()},
      {"check_terminal", ToolTraits::command_watcher()}, {"view_image", ToolTraits{}},
      {"open_browser", ToolTraits{}},                 {"memory", ToolTraits{}},
  };
  for (const auto& [name, traits] : local) EXPECT_EQ(host.traits_of(name), traits) << name;
  EXPECT_EQ(std::size(local), host.tools.size());

  // A tool that states nothing, and a name no tool has: MCP by the shape of the name.
  host.register_tool(fake("github__create-issue"));
  host.register_tool(fake("odd.name__x"));
  EXPECT_EQ(host.traits_of("github__create-issue"), ToolTraits::mcp());
  EXPECT_EQ(host.traits_of("odd.name__x"), ToolTraits{});
  EXPECT_EQ(host.traits_of("gitlab__search"), ToolTraits::mcp());
  EXPECT_EQ(host.traits_of("Grep"), ToolTraits{});
  // Inspectors count as read-only; MCP tools are treated as possibly changing something.
  EXPECT_FALSE(ToolTraits::inspector().changes_something());
  EXPECT_TRUE(ToolTraits::mcp().changes_something());
}

TEST(ToolRegistry, CreateRegistersLocalToolsAndKeepsTheSharedParts) {
  const ToolRegistry host =
      ToolRegistry::create({"/work/space"}, std::make_shared<SessionPolicy>(), testing::blocking_pool());
  const std::vector<std::string> local = {"check_terminal", "edit_file",    "file_search",
                                          "grep",           "list_dir",     "memory",
                                          "open_browser",   "read_file",    "run_terminal",
                                          "view_image",     "web_fetch",    "write_file"};
  std::vector<std::string> names;
  // list_tools yields name/description pairs in name order; each listed name must be a local tool,
  // and none has a title.
  for (const auto& [name, description] : host.list_tools()) {
    EXPECT_NE(std::find(local.begin(), local.end(), name), local.end()) << name;
    EXPECT_FALSE(host.tools.at(name)->title()) << name;
    names.push_back(name);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The memory store is itself the `memory` tool; the terminal manager is kept.
  ASSERT_TRUE(host.memory);
  // Compared as Tool pointers: the registered memory tool is the very object held in host.memory.
  EXPECT_EQ(host.tools.at("memory").get(), static_cast<Tool*>(host.memory.get()));
  EXPECT_TRUE(host.terminals);
}

TEST(ToolRegistry, ListsToolsByTheBytesOfTheirNames) {
  // A default-constructed registry starts with no tools.
  ToolRegistry host;
  EXPECT_TRUE(host.list_tools().empty());
  for (const char* name : {"write_file", "grep", "get_errors", "Zeta__lookup", "find_references",
                           "file_search", "github__search", "check_terminal"}) {
    host.register_tool(fake(name, std::string("about ") + name));
  }
  std::vector<std::string> names;
  for (const auto& [name, description] : host.list_tools()) {
    EXPECT_EQ(description, "about " + name);
    names.push_back(name);
  }
  // Sorting is by byte value, so the capital Z of "Zeta__lookup" comes before every lowercase
  // name.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta__lookup", "check_terminal", "file_search",
                                             "find_references", "get_errors", "github__search",
                                             "grep", "write_file"}));
}

class DispatchTest : public ::testing::Test {
 protected:
  // Hook commands are spawned as child processes; every test here must end with none of them still
  // running.
  void TearDown() override { EXPECT_TRUE(morvaine::testing::no_children_left()); }

  //! A registry whose policy has the given hooks (commands run in the temp folder).
  ToolRegistry host_with(HookTable hooks) {
    // Each registry gets a fresh policy, so hooks set for one registry never leak into another.
    auto policy = std::make_shared<SessionPolicy>();
    policy->hooks.root = dir_.path();
    policy->hooks.hooks = std::move(hooks);
    ToolRegistry host;
    host.policy = policy;
    host.terminals = terminals_;
    // echo writes "tool" to the same log the test hooks append to, so the log shows hooks and tool
    // in the order they ran. It answers with its arguments dumped as JSON.
    host.register_tool(fake("echo", "", [this](Json args) -> ToolResult {
      append_text(dir_.path() / "log", "tool\n");
      return ToolOutput::of("echo " + args.dump());
    }));
    // refuse returns an output marked not ok, and broken returns a ToolError; the tests below show
    // how dispatch treats each kind.
    host.register_tool(fake("refuse", "", [](Json) -> ToolResult {
      return ToolOutput::of("refused", false);
    }));
    host.register_tool(fake("broken", "", [](Json) -> ToolResult {
      return ToolError::io("disk on fire");
    }));
    // Declares command-watcher traits, so dispatch treats it as the terminal checker, which must
    // not take finished-command notices.
    host.register_tool(fake("check_terminal", "d", nullptr, ToolTraits::command_watcher()));
    return host;
  }

  // A hook with only a command; every other field keeps its default.
  static HookDef hook(std::string command) {
    HookDef def;
    def.command = std::move(command);
    return def;
  }

  ToolResult execute(const ToolRegistry& host, std::string name, Json args = Json::object(),
                     std::optional<ProgressSender> progress = std::nullopt) {
    // Drives host.execute on the fixture's io_context until it completes.
    return morvaine::testing::run_sync(io_, host.execute(std::move(name), std::move(args), std::move(progress)));
  }

  boost::asio::awaitable<void> progress_checks(const ToolRegistry& host) {
    {
      // A tool without progress of its own: the same result, nothing sent, channel closed.
      auto channel = platform::make_channel<ToolProgress>();
      // The sender is moved into execute, so once the call ends the receiver finds the channel
      // closed and recv yields nothing.
      ToolResult result = co_await host.execute("echo", Json::object(), std::move(channel.first));
      EXPECT_EQ(result->text, "echo {}");
      EXPECT_FALSE(co_await channel.second.recv());
    }
    {
      auto channel = platform::make_channel<ToolProgress>();
      ToolResult result =
          co_await host.execute("run_terminal", Json::object(), std::move(channel.first));
      EXPECT_EQ(result->text, "chatty");
      auto item = co_await channel.second.recv();
      const auto* output = item ? std::get_if<ToolProgress::Output>(&item->item) : nullptr;
      EXPECT_TRUE(output);
      if (output) {
        EXPECT_EQ(output->chunk, "hello");
        EXPECT_EQ(output->stream, "stdout");
      }
      // After the one output item the channel is closed as well.
      EXPECT_FALSE(co_await channel.second.recv());
    }
    // Without a sender the plain call runs.
    ToolResult quiet = co_await host.execute("run_terminal", Json::object());
    EXPECT_EQ(quiet->text, "quiet");
  }

  // Reads the shared log written by the echo tool and by hook commands.
  std::string log() { return read_text(dir_.path() / "log"); }

  void finish_background(std::string id, std::string command) {
    // Registers a terminal under the given id and command and marks it exited with status 0, so
    // its notice waits for the next call that takes notices.
    terminals_->mark_exited(terminals_->register_terminal(std::move(id), std::move(command), 1), 0);
  }

  boost::asio::io_context io_;
  // dir_ holds the log and is the hooks' working directory.
  TempDir dir_;
  // Shared into every registry the fixture builds, so notices accumulate across the calls of one
  // test.
  std::shared_ptr<TerminalManager> terminals_ = TerminalManager::create();
};

TEST_F(DispatchTest, RunsPreToolHooksTheToolAndPostToolHooksInOrder) {
  const ToolRegistry host = host_with({
      {"preToolUse", {hook("cat > pre.json; echo pre >> log")}},
      {"postToolUse", {hook("cat > post.json; echo post >> log")}},
      {"postToolUseFailure", {hook("echo failure-hook >> log")}},
  });
  // The argument keys are given out of order. Both the tool's dump and the hook input show them
  // sorted, so dispatch hands on the arguments with sorted keys.
  const ToolResult result = execute(host, "echo", Json::parse(R"({"b":"x","a":{"d":1,"c":2}})"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, R"(echo {"a":{"c":2,"d":1},"b":"x"})");
  // Pre-tool hooks, then the tool, then post-tool hooks; the failure hook stays silent on success.
  EXPECT_EQ(log(), "pre\ntool\npost\n");
  // The pre-tool hook gets on stdin the event name, the tool input and the tool name. The
  // post-tool input carries ok in place of the input.
  EXPECT_EQ(read_text(dir_.path() / "pre.json"),
            R"({"hook_event_name":"preToolUse","tool_input":{"a":{"c":2,"d":1},"b":"x"},"tool_name":"echo"})");
  EXPECT_EQ(read_text(dir_.path() / "post.json"),
            R"({"hook_event_name":"postToolUse","ok":true,"tool_name":"echo"})");
}

TEST_F(DispatchTest, UnknownToolIsNotFoundAndRunsNoHook) {
  const ToolRegistry host = host_with({{"preToolUse", {hook("echo pre >> log")}},
                                        {"postToolUseFailure", {hook("echo post >> log")}}});
  auto [sender, receiver] = platform::make_channel<ToolProgress>();
  // "Echo" differs from the registered "echo" only in case, and lookup is exact.
  const ToolResult result = execute(host, "Echo", Json::object(), std::move(sender));
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().to_string(), "tool not found: Echo");
  EXPECT_EQ(log(), "");
  // Even when no tool runs, the sender is dropped and the channel closes.
  EXPECT_TRUE(receiver.is_closed());
}

TEST_F(DispatchTest, ARefusedCallIsNotRunAndComesBackWithTheReason) {
  // A notice is pending before the refused calls; the count at the end shows none of them took it.
  finish_background("term-1", "make");
  struct Case {
    std::string name;
    HookDef pre;
    std::string text;
  };
  const Case cases[] = {
      {"reason on stderr", hook("echo 'not now' >&2; exit 2"), "not now"},
      {"no reason", hook(R"(echo '{"decision":"block"}')"), "blocked by hook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRegistry host = host_with({{"preToolUse", {c.pre}},
                                          {"postToolUse", {hook("echo post >> log")}},
                                          {"postToolUseFailure", {hook("echo post >> log")}}});
    auto [sender, receiver] = platform::make_channel<ToolProgress>();
    const ToolResult result = execute(host, "echo", Json::object(), std::move(sender));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, c.text);
    EXPECT_FALSE(result->ok);
    EXPECT_FALSE(result->running);
    EXPECT_TRUE(result->images.empty());
    EXPECT_FALSE(result->diff);
    EXPECT_EQ(log(), "");  // neither the tool nor a post-tool hook ran
    EXPECT_TRUE(receiver.is_closed());
  }
  // No notice was taken by the refused calls.
  EXPECT_EQ(terminals_->take_finished_notices().size(), 1U);
}

TEST_F(DispatchTest, FailClosedPreToolHookThatCannotStartBlocks) {
  // The fixture policy is replaced with one whose hooks root is a folder that does not exist. The
  // hook command cannot start there, and with fail_closed set that failure blocks the call with a
  // message naming the event.
  ToolRegistry host = host_with({});
  auto policy = std::make_shared<SessionPolicy>();
  HookDef pre = hook("exit 0");
  pre.fail_closed = true;
  policy->hooks.root = dir_.path() / "missing";
  policy->hooks.hooks["preToolUse"].push_back(pre);
  host.policy = policy;
  const ToolResult result = execute(host, "echo");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "hook failed (failClosed): preToolUse");
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(log(), "");
}

TEST_F(DispatchTest, FailedCallsRunTheFailureHooksWhoseVerdictChangesNothing) {
  const ToolRegistry host = host_with({
      {"postToolUse", {hook("echo success >> log; exit 2")}},
      {"postToolUseFailure", {hook("cat >> log; echo >> log; echo blocked >&2; exit 2")}},
  });
  const ToolResult refused = execute(host, "refuse");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text, "refused");
  EXPECT_FALSE(refused->ok);
  const ToolResult broken = execute(host, "broken");
  ASSERT_TRUE(broken.has_error());
  EXPECT_EQ(broken.error(), ToolError::io("disk on fire"));
  const ToolResult fine = execute(host, "echo");
  ASSERT_TRUE(fine.has_value());
  EXPECT_TRUE(fine->ok);
  const std::string failure_input =
      R"({"hook_event_name":"postToolUseFailure","ok":false,"tool_name":)";
  // Both a not-ok output and a ToolError run the failure hooks, whose input has ok false and the
  // tool name but no tool input. The log follows the three calls in order.
  EXPECT_EQ(log(), failure_input + "\"refuse\"}\n" + failure_input + "\"broken\"}\ntool\nsuccess\n");
}

TEST_F(DispatchTest, FinishedBackgroundCommandsAreNoticedOnce) {
  // Hooks configured only for "stop": the call still goes through the hook step.
  const ToolRegistry host = host_with({{"stop", {hook("exit 2")}}});
  finish_background("term-2", "npm test");

  // Neither a ToolError nor check_terminal takes the notices.
  EXPECT_TRUE(execute(host, "broken").has_error());
  ToolResult checked = execute(host, "check_terminal");
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->text, "done");

  finish_background("term-1", "make");
  ToolResult first = execute(host, "refuse");
  ASSERT_TRUE(first.has_value());
  // Notices go after kFinishedCommandsHeading, joined by newlines, even on a not-ok output.
  // term-1's notice comes first although term-2 finished earlier.
  EXPECT_EQ(first->text, "refused" + std::string(kFinishedCommandsHeading) + notice("term-1", "make") +
                             "\n" + notice("term-2", "npm test"));
  // The notices were taken by the previous call, so this output carries none.
  ToolResult second = execute(host, "echo");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text, "echo {}");
}

TEST_F(DispatchTest, ProgressGoesToTheToolAndTheChannelClosesWithTheCall) {
  ToolRegistry host = host_with({});
  host.register_tool(std::make_shared<ChattyTool>());
  // progress_checks is a coroutine so it can await the receiver between calls; run_sync drives it
  // to the end.
  morvaine::testing::run_sync(io_, progress_checks(host));
}

TEST_F(DispatchTest, ARegisteredToolOfTheSameNameReplacesTheEarlierOne) {
  ToolRegistry host = host_with({});
  host.register_tool(fake("grep", "first"));
  // register_tool replaces the entry of the same name. The listing shows grep once, and the call
  // reaches the second body.
  host.register_tool(fake("grep", "second", [](Json) -> ToolResult { return ToolOutput::of("2"); }));
  const auto listing = host.list_tools();
  EXPECT_EQ(std::count_if(listing.begin(), listing.end(),
                          [](const auto& entry) { return entry.first == "grep"; }),
            1);
  EXPECT_EQ(execute(host, "grep")->text, "2");
}

}  // namespace
}  // namespace morvaine::tool_host
