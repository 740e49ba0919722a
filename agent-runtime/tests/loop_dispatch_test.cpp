// Action dispatch: single calls with their events and observations, terminal ids and
// progress, failures, spilling, and parallel batches of inspect-only calls.
#include <filesystem>
#include <fstream>

#include "loop_fixture.hpp"

#include "morvaine/agent_runtime/output.hpp"

namespace morvaine::agent_runtime::test {
namespace {

using tool_host::ToolError;
using tool_host::ToolOutput;
using tool_host::ToolResult;

// Returns a failed `ToolOutput` (the `false` flag) rather than a `ToolError`. The loop phrases
// these two kinds of failure differently in observations.
std::shared_ptr<ScriptedTool> failing(std::string name, std::string text) {
  return std::make_shared<ScriptedTool>(std::move(name), [text](const Json&) { return ToolOutput::of(text, false); });
}

// The observation of the run's first action: the user message after the first reply.
std::string first_observation(const RunResult& result) {
  // Index 3 is the first observation, after the first reply. It is read from the error's
  // transcript when the run failed, and `at` throws if the run stopped sooner.
  const auto& transcript = result.has_value() ? result->transcript : result.error().transcript;
  return transcript.at(3).text;
}

TEST_F(LoopTest, SingleCallEventsAndObservation) {
  auto echo = add_tool(std::make_shared<ScriptedTool>("echo", [](const Json& args) {
    return ToolOutput::of("got " + args.dump()).with_diff("src/a.rs", "@@ -1 +1 @@");
  }));
  model->push_reply(call("echo", {{"b", 2}, {"a", 1}}, "Echoing it"));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  // The keys appear in sorted order, "a" before "b", although the model wrote "b" first; the
  // `ToolCall` event shows the same order.
  EXPECT_EQ(first_observation(result), R"(Observation from echo:
got {"a":1,"b":2})");
  const auto types = log.types();
  // Events 6 to 9 are the first action's turn. The six events before it come from the start of the
  // run.
  const std::vector<std::string> turn(types.begin() + 6, types.begin() + 10);
  EXPECT_EQ(turn, (std::vector<std::string>{"intent", "tool_call", "tool_result", "diff"}));
  EXPECT_EQ(log.of<event_bus::Intent>()[0].text, "Echoing it");
  EXPECT_EQ(log.of<event_bus::ToolCall>()[0].args, (Json{{"a", 1}, {"b", 2}}));
  const auto tool_result = log.of<event_bus::ToolResult>()[0];
  EXPECT_TRUE(tool_result.ok);
  EXPECT_EQ(tool_result.output, R"(got {"a":1,"b":2})");
  EXPECT_EQ(log.of<event_bus::Diff>()[0].path, "src/a.rs");
  EXPECT_EQ(echo->calls().size(), 1u);
}

// An intent of only whitespace publishes no `Intent` event.
TEST_F(LoopTest, BlankIntentIsNotPublished) {
  add_tool(ScriptedTool::ok("echo"));
  model->push_reply(call("echo", Json::object(), "   "));
  model->push_reply(finish());
  ASSERT_TRUE(run_agent(config()).has_value());
  EXPECT_TRUE(log.of<event_bus::Intent>().empty());
}

// A `run_terminal` call gets a fresh UUID terminal id. It then publishes an opening terminal event
// carrying the command, one event per progress item (a tick has no chunk), and a closing event
// after `tool_result` with exit code 0.
TEST_F(LoopTest, RunTerminalGetsATerminalIdAndForwardsProgress) {
  auto terminal = add_tool(std::make_shared<ScriptedTool>(
      "run_terminal", [](const Json&) { return ToolOutput::of("exit 0"); },
      std::vector<tool_host::ToolProgress>{tool_host::ToolProgress::output("building\n", "stdout"),
                                           tool_host::ToolProgress::tick(),
                                           tool_host::ToolProgress::output("warn\n", "stderr")}));
  model->push_reply(call("run_terminal", {{"command", "make"}}));
  model->push_reply(finish());
  ASSERT_TRUE(run_agent(config()).has_value());

  const auto types = log.types();
  const std::vector<std::string> turn(types.begin() + 6, types.begin() + 13);
  EXPECT_EQ(turn, (std::vector<std::string>{"explore_start", "tool_call", "terminal", "terminal", "terminal",
                                            "terminal", "tool_result"}));
  EXPECT_EQ(types.at(13), "terminal");

  const auto terminals = log.of<event_bus::Terminal>();
  ASSERT_EQ(terminals.size(), 5u);
  const std::string id = terminals[0].id;
  EXPECT_TRUE(platform::parse_uuid(id).has_value());
  for (const auto& t : terminals) EXPECT_EQ(t.id, id);
  EXPECT_EQ(terminals[0].command, "make");
  EXPECT_EQ(terminals[1].chunk, "building\n");
  EXPECT_EQ(terminals[1].stream, "stdout");
  EXPECT_FALSE(terminals[2].chunk.has_value());  // a keep-alive tick
  EXPECT_EQ(terminals[3].stream, "stderr");
  EXPECT_EQ(terminals[4].exit_code, 0);
  EXPECT_EQ(terminals[4].done, true);

  // The tool sees the id; the event shows the arguments as the model wrote them.
  EXPECT_EQ(terminal->calls().at(0), (Json{{"command", "make"}, {"terminal_id", id}}));
  EXPECT_EQ(log.of<event_bus::ToolCall>()[0].args, (Json{{"command", "make"}}));
}

// An output marked `running` leaves the terminal open, so only the opening event is published and
// no closing event follows.
TEST_F(LoopTest, BackgroundCommandGetsNoClosingTerminalEvent) {
  add_tool(std::make_shared<ScriptedTool>("run_terminal", [](const Json&) {
    ToolOutput out = ToolOutput::of("moved to the background");
    out.running = true;
    return out;
  }));
  model->push_reply(call("run_terminal", {{"command", "npm run dev"}}));
  model->push_reply(finish());
  ASSERT_TRUE(run_agent(config()).has_value());
  const auto terminals = log.of<event_bus::Terminal>();
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals[0].command, "npm run dev");
}

// A `ToolError` becomes an observation prefixed with "ERROR: ". The terminal is then closed with
// the error text on stderr, exit code 1, and `done` set. Index 1 is the closing event because the
// tool reports no progress.
TEST_F(LoopTest, ToolErrorOfRunTerminalClosesTheTerminalOnStderr) {
  // The command tool fails with the error the registry gives for a missing tool.
  add_tool(std::make_shared<ScriptedTool>("run_terminal", [](const Json&) -> tool_host::ToolResult {
    return tool_host::ToolError::not_found("run_terminal");
  }));
  model->push_reply(call("run_terminal", {{"command", "ls"}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(first_observation(result), "Observation from run_terminal:\nERROR: tool not found: run_terminal");
  const auto tool_result = log.of<event_bus::ToolResult>().at(0);
  EXPECT_FALSE(tool_result.ok);
  EXPECT_EQ(tool_result.output, "tool not found: run_terminal");
  const auto closing = log.of<event_bus::Terminal>().at(1);
  EXPECT_EQ(closing.chunk, "tool not found: run_terminal");
  EXPECT_EQ(closing.stream, "stderr");
  EXPECT_EQ(closing.exit_code, 1);
  EXPECT_EQ(closing.done, true);
}

// `check_terminal` publishes no opening event. Its progress and closing events use the `id`
// argument, and the closing exit code is 1 because the output is marked failed.
TEST_F(LoopTest, CheckTerminalTakesTheIdFromItsArguments) {
  add_tool(std::make_shared<ScriptedTool>(
      "check_terminal", [](const Json&) { return ToolOutput::of("still going", false); },
      std::vector<tool_host::ToolProgress>{tool_host::ToolProgress::output("tick\n", "stdout")}));
  model->push_reply(call("check_terminal", {{"id", "t-1"}}));
  model->push_reply(finish());
  ASSERT_TRUE(run_agent(config()).has_value());
  const auto terminals = log.of<event_bus::Terminal>();
  ASSERT_EQ(terminals.size(), 2u);
  EXPECT_EQ(terminals[0].id, "t-1");
  EXPECT_EQ(terminals[0].chunk, "tick\n");
  EXPECT_EQ(terminals[1].exit_code, 1);
}

// A failed `edit_file` gets the write-failure wording with its reason cut to 2000 characters. A
// failed `grep` gets the generic failure wording with the full reason. The `ToolResult` event
// output is cut separately, at 4000.
TEST_F(LoopTest, FailureTexts) {
  const std::string long_reason(3000, 'x');
  add_tool(failing("edit_file", long_reason));
  add_tool(failing("grep", "pattern error: " + long_reason));
  model->push_reply(call("edit_file", {{"path", "a.rs"}, {"find", "a\nb"}, {"replace", ""}}));
  model->push_reply(call("grep", {{"pattern", "("}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  const auto texts = later_user_texts(result->transcript);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "Observation from edit_file:\nWRITE FAILED \u2014 the file was NOT created or modified; nothing was written "
            "to disk. Do NOT report this change as done or claim success. Reason: " +
                truncate_chars(long_reason, 2000) +
                "\nFix the cause (e.g. the path or workspace root) and retry, or call ask_question if you need the "
                "user.");
  EXPECT_EQ(texts[1],
            "Observation from grep:\n`grep` FAILED \u2014 it did not do what was asked and the text below is the "
            "failure, NOT a result. Do not quote it as data, and do not report this step as done. Either fix the "
            "cause and retry, or say plainly that it failed.\npattern error: " +
                long_reason);
  // The event output is cut at 4000 characters.
  EXPECT_EQ(log.of<event_bus::ToolResult>()[1].output, truncate_chars("pattern error: " + long_reason, 4000));
}

// The previews count lines with no extra line for a trailing newline: "one\ntwo" and "one\ntwo\n"
// both give 2, "x\n" gives 1, and "" gives 0. A non-string path such as 7 gives no `uri`, and
// `symbol` is passed through.
TEST_F(LoopTest, EditPreviewCountsLines) {
  add_tool(ScriptedTool::ok("write_file"));
  add_tool(ScriptedTool::ok("edit_file"));
  model->push_reply(call("write_file", {{"path", "a.txt"}, {"content", "one\ntwo"}}));
  model->push_reply(call("write_file", {{"path", "b.txt"}, {"content", "one\ntwo\n"}}));
  model->push_reply(call("edit_file", {{"path", 7}, {"find", "x\n"}, {"replace", ""}, {"symbol", "main"}}));
  model->push_reply(finish());
  ASSERT_TRUE(run_agent(config()).has_value());
  const auto previews = log.of<event_bus::ApplyState>();
  ASSERT_EQ(previews.size(), 3u);
  EXPECT_EQ(previews[0].from_lines, 0u);
  EXPECT_EQ(previews[0].to_lines, 2u);
  EXPECT_EQ(previews[0].uri, "a.txt");
  EXPECT_EQ(previews[1].to_lines, 2u);
  EXPECT_EQ(previews[2].from_lines, 1u);
  EXPECT_EQ(previews[2].to_lines, 0u);
  EXPECT_EQ(previews[2].symbol, "main");
  EXPECT_FALSE(previews[2].uri.has_value());
  // A changing call closes nothing that is not open; the preview comes before the call.
  const auto types = log.types();
  // The `apply_state` preview is published before `tool_call`, with no `explore_start` before it.
  EXPECT_EQ(std::vector<std::string>(types.begin() + 6, types.begin() + 9),
            (std::vector<std::string>{"apply_state", "tool_call", "tool_result"}));
}

// The observation keeps both images for the model. The `ToolResult` event drops the
// 1,500,001-character image and keeps only the small one.
TEST_F(LoopTest, ImagesReachTheModelWhileTheEventCarriesOnlyAttachableOnes) {
  const std::string big(1'500'001, 'A');
  add_tool(std::make_shared<ScriptedTool>("view_image", [&](const Json&) {
    ToolOutput out = ToolOutput::of("two images");
    out.images = {{"image/png", big}, {"image/png", "small"}};
    return out;
  }));
  model->push_reply(call("view_image", Json::object()));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  const auto& observation = result->transcript.at(3);
  ASSERT_EQ(observation.images.size(), 2u);
  EXPECT_EQ(observation.images[0].data.size(), big.size());
  const auto event = log.of<event_bus::ToolResult>().at(0);
  ASSERT_EQ(event.images.size(), 1u);
  EXPECT_EQ(event.images[0].data, "small");
}

// Output of 8000 characters goes into the observation whole. At 8001 it is written to a file under
// `.morvaine/tool-output` in the workspace root, and the observation names that file instead of
// carrying the text.
TEST_F(LoopTest, LongOutputIsSpilledIntoTheWorkspace) {
  const auto root = std::filesystem::temp_directory_path() / ("loop-spill-" + platform::to_string(session_id));
  std::filesystem::create_directories(root);
  tools.root = std::make_shared<const std::filesystem::path>(root);
  const std::string fits(8000, 'a');
  const std::string spills(8001, 'b');
  add_tool(std::make_shared<ScriptedTool>("cat", [&](const Json& args) {
    return ToolOutput::of(args.at("n") == 1 ? fits : spills);
  }));
  model->push_reply(call("cat", {{"n", 1}}));
  model->push_reply(call("cat", {{"n", 2}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  const auto texts = later_user_texts(result->transcript);
  EXPECT_EQ(texts[0], "Observation from cat:\n" + fits);
  EXPECT_TRUE(texts[1].starts_with("Observation from cat:\n[This output was 8001 characters")) << texts[1].substr(0, 200);
  std::vector<std::filesystem::path> spilled;
  for (const auto& entry : std::filesystem::directory_iterator(root / ".morvaine" / "tool-output")) {
    spilled.push_back(entry.path());
  }
  ASSERT_EQ(spilled.size(), 1u);
  EXPECT_NE(texts[1].find(spilled[0].filename().string()), std::string::npos);
  std::ifstream saved(spilled[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), spills);
  std::filesystem::remove_all(root);
}

// ---- batches ----

std::shared_ptr<ScriptedTool> reader(std::string name) {
  // Each result is "content of " plus the `path` argument as JSON text, so a string path keeps its
  // quotes; "?" marks a missing path.
  return std::make_shared<ScriptedTool>(std::move(name), [](const Json& args) {
    return ToolOutput::of("content of " + (args.contains("path") ? args["path"].dump() : std::string("?")));
  });
}

// Only the first eight calls of a ten-call batch run. The observation header reports 8, and all
// eight `tool_call` events come before the first `tool_result`.
TEST_F(LoopTest, BatchOfTenRunsTheFirstEight) {
  auto read = add_tool(reader("read_file"));
  std::vector<std::pair<std::string, Json>> calls;
  for (int i = 0; i < 10; ++i) calls.emplace_back("read_file", Json{{"path", "f" + std::to_string(i)}});
  model->push_reply(batch(calls));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(read->calls().size(), 8u);
  EXPECT_EQ(log.of<event_bus::ToolCall>().size(), 8u);
  EXPECT_EQ(log.of<event_bus::ToolResult>().size(), 8u);
  std::string expected = "Observations from 8 parallel tool calls:\n";
  for (int i = 0; i < 8; ++i) {
    const std::string path = "f" + std::to_string(i);
    expected += "\u2500\u2500 read_file " + path + " \u2500\u2500\ncontent of \"" + path + "\"\n\n";
  }
  EXPECT_EQ(first_observation(result), expected);
  // Every call of the batch is announced before any runs.
  const auto types = log.types();
  const auto first_result = std::find(types.begin(), types.end(), "tool_result");
  EXPECT_EQ(std::count(types.begin(), first_result, "tool_call"), 8);
}

// One member that is not inspect-only, here `write_file`, rejects the whole batch before anything
// runs, including the read. The second reply shows that an empty batch is rejected with its own
// error.
TEST_F(LoopTest, BatchWithAChangingCallRunsNothing) {
  auto read = add_tool(reader("read_file"));
  add_tool(ScriptedTool::ok("write_file"));
  model->push_reply(batch({{"read_file", {{"path", "a"}}}, {"write_file", {{"path", "b"}}}, {"run_terminal", {}}}));
  model->push_reply(batch({}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  const auto texts = later_user_texts(result->transcript);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "Observation from tools:\nERROR: `write_file` cannot run in a parallel `tools` batch. Only read_file, "
            "list_dir, grep, file_search and web_fetch may be batched. Anything that writes, edits, runs a command or "
            "calls an MCP server must be a single `tool` action so it can be confirmed and applied in order. Re-issue "
            "this step as one `tool` action.");
  EXPECT_EQ(texts[1],
            "Observation from tools:\nERROR: the `tools` array was empty. Include 1-8 inspect-only calls, or use a "
            "single `tool` action.");
  EXPECT_TRUE(read->calls().empty());
  EXPECT_TRUE(log.of<event_bus::ToolCall>().empty());
}

// With four members, each keeps 8000 / 4 + 2000 = 4000 characters, and longer output is spilled
// with that limit. A section label adds the path only when it is a string, so the path 3 is left
// out. A failed output gets the "FAILED" line, while a `ToolError` gets "ERROR: ".
TEST_F(LoopTest, BatchSectionsLabelsBudgetsAndFailures) {
  add_tool(std::make_shared<ScriptedTool>("read_file", [](const Json& args) {
    return ToolOutput::of(std::string(args.at("size").get<std::size_t>(), 'r'));
  }));
  add_tool(failing("grep", "bad pattern"));
  add_tool(std::make_shared<ScriptedTool>(
      "list_dir", [](const Json&) -> tool_host::ToolResult { return tool_host::ToolError::not_found("list_dir"); }));
  model->push_reply(batch({{"read_file", {{"path", "a.rs"}, {"size", 6000}}},
                           {"read_file", {{"path", 3}, {"size", 6001}}},
                           {"grep", {{"pattern", "("}}},
                           {"list_dir", {{"path", "src"}}}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  const std::string observation = first_observation(result);
  // Four members: each may keep 8000 / 4 + 2000 = 4000 characters.
  const std::string expected =
      "Observations from 4 parallel tool calls:\n"
      "\u2500\u2500 read_file a.rs \u2500\u2500\n" + spill_tool_output_at(nullptr, "read_file", std::string(6000, 'r'), 4000) +
      "\n\n\u2500\u2500 read_file \u2500\u2500\n" + spill_tool_output_at(nullptr, "read_file", std::string(6001, 'r'), 4000) +
      "\n\n\u2500\u2500 grep \u2500\u2500\nFAILED \u2014 this call did not succeed; what follows is the failure, not a "
      "result.\nbad pattern\n\n"
      "\u2500\u2500 list_dir src \u2500\u2500\nERROR: tool not found: list_dir\n\n";
  EXPECT_EQ(observation, expected);
  const auto results = log.of<event_bus::ToolResult>();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_FALSE(results[2].ok);
  EXPECT_EQ(results[3].output, "tool not found: list_dir");
}

// With two members the share is 8000 / 2 + 2000 = 6000. The 6000-character output fits whole,
// while the 6001-character output is spilled and does not appear in the observation.
TEST_F(LoopTest, BatchOfTwoKeepsSixThousandCharactersEach) {
  add_tool(std::make_shared<ScriptedTool>("read_file", [](const Json& args) {
    return ToolOutput::of(std::string(args.at("size").get<std::size_t>(), 'r'));
  }));
  model->push_reply(batch({{"read_file", {{"size", 6000}}}, {"read_file", {{"size", 6001}}}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  const std::string observation = first_observation(result);
  EXPECT_NE(observation.find("\n" + std::string(6000, 'r') + "\n\n"), std::string::npos);
  EXPECT_EQ(observation.find(std::string(6001, 'r')), std::string::npos);
  EXPECT_NE(observation.find(spill_tool_output_at(nullptr, "read_file", std::string(6001, 'r'), 6000)),
            std::string::npos);
}

TEST_F(LoopTest, BatchCallsRunAtTheSameTime) {
  // Each call waits until the other has started: run one after the other, both would
  // give up and fail.
  std::atomic<int> started{0};
  struct Meeting final : tool_host::Tool {
    std::string tool_name;
    std::atomic<int>* started;
    Meeting(std::string n, std::atomic<int>* s) : tool_name(std::move(n)), started(s) {}
    std::string_view name() const override { return tool_name; }
    std::string_view description() const override { return "waits for the other call"; }
    // Inspector traits make the tool eligible for a batch under the two batchable names it is
    // registered with.
    tool_host::ToolTraits traits() const override { return tool_host::ToolTraits::inspector(); }
    boost::asio::awaitable<ToolResult> call(Json) override {
      started->fetch_add(1);
      const bool met = co_await testing::wait_until([s = started] { return s->load() >= 2; },
                                                    std::chrono::seconds(10));
      co_return ToolOutput::of(met ? "met" : "alone", met);
    }
  };
  tools.register_tool(std::make_shared<Meeting>("grep", &started));
  tools.register_tool(std::make_shared<Meeting>("file_search", &started));
  model->push_reply(batch({{"grep", {{"pattern", "a"}}}, {"file_search", {{"query", "b"}}}}));
  model->push_reply(finish());
  ASSERT_TRUE(run_agent(config()).has_value());
  const auto results = log.of<event_bus::ToolResult>();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].output, "met");
  EXPECT_EQ(results[1].output, "met");
}

// Images attached across a batch stop at four: the first call's three, then only the first of the
// second call's.
TEST_F(LoopTest, BatchAttachesAtMostFourImages) {
  add_tool(std::make_shared<ScriptedTool>("read_file", [](const Json&) {
    ToolOutput out = ToolOutput::of("pictures");
    out.images = {{"image/png", "1"}, {"image/png", "2"}, {"image/png", "3"}};
    return out;
  }));
  model->push_reply(batch({{"read_file", {{"path", "a"}}}, {"read_file", {{"path", "b"}}}}));
  model->push_reply(finish());
  const RunResult result = run_agent(config());
  ASSERT_TRUE(result.has_value());
  const auto& images = result->transcript.at(3).images;
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[3].data, "1");  // the second call's first image
}

}  // namespace
}  // namespace morvaine::agent_runtime::test
