// The functions that read an agent's run record, with a real registry, memory store,
// event bus and channels.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/agent_runtime/catalogue.hpp"
#include "morvaine/agent_runtime/limits.hpp"
#include "morvaine/agent_runtime/loop_tools.hpp"
#include "morvaine/agent_runtime/output.hpp"
#include "morvaine/agent_runtime/prompts.hpp"
#include "morvaine/agent_runtime/step_groups.hpp"
#include "morvaine/agent_runtime/stream_watcher.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/tool_host/memory_store.hpp"

namespace morvaine::agent_runtime {
namespace {

namespace fs = std::filesystem;
using event_bus::SessionEvent;
using model_client::ChatMessage;
using model_client::Role;

// A tool whose call echoes its own name and arguments, so tests can see which tool ran and with
// what input. Its description feeds the catalogue text.
class NamedTool final : public tool_host::Tool {
 public:
  NamedTool(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  boost::asio::awaitable<tool_host::ToolResult> call(Json args) override {
    // For example, grep called with {"pattern":"x"} returns grep:{"pattern":"x"}.
    co_return tool_host::ToolOutput::of(name_ + ":" + platform::to_compact(args));
  }

 private:
  std::string name_, description_;
};

// Builds a run named "lead"/"engineer" with goal "fix it" and a fresh UUID. By default its
// registry is empty.
AgentRun make_run(tool_host::ToolRegistry tools = {}) {
  AgentConfig config = AgentConfig::create("lead", "engineer", "fix it", platform::new_uuid_v4());
  // The bus holds up to 1024 events. Tests read what it published through a subscriber taken
  // before the call under test.
  AgentServices services(nullptr, event_bus::EventBus::create(1024), event_bus::PendingRequests(), CancelFlag());
  return AgentRun{std::move(config), std::move(services), std::move(tools)};
}

// Collects every event already queued for the receiver without waiting, and stops at the first
// empty poll.
std::vector<SessionEvent> drain(event_bus::EventReceiver& receiver) {
  std::vector<SessionEvent> out;
  while (auto got = receiver.try_recv()) {
    // Any status other than a delivered value also ends the loop, so only events received before
    // it are returned.
    if (got->status != event_bus::RecvStatus::value) break;
    out.push_back(std::move(*got->value));
  }
  return out;
}

// Runs a coroutine to completion on its own io_context and returns its value. An exception from
// the coroutine is rethrown inside the completion handler and so propagates out of io.run() into
// the test.
template <class T>
T run_to_end(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.run();
  // The result is filled once run() returns without throwing, because the completion handler is
  // the only place it is set.
  return std::move(*result);
}

// The same as above, for coroutines that return nothing.
void run_to_end(boost::asio::awaitable<void> body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

TEST(RunRecord, SystemPromptWithTheRegistryCatalogue) {
  tool_host::ToolRegistry tools;
  tools.register_tool(std::make_shared<NamedTool>("grep", "Search."));
  tools.register_tool(std::make_shared<NamedTool>("Zeta", "Last letter."));
  tools.register_tool(std::make_shared<NamedTool>("alpha", ""));
  AgentRun run = make_run(std::move(tools));
  run.config.mode = "debug";
  run.config.settings.autopilot = true;

  const std::string catalogue = tool_catalogue_text(run);
  // Tools are listed in byte order, so the capital "Zeta" comes before "alpha" and "grep". A tool
  // with an empty description still gets "- alpha: ". The three loop-tool lines follow, joined by
  // newlines, with no trailing newline.
  EXPECT_EQ(catalogue, "- Zeta: Last letter.\n- alpha: \n- grep: Search.\n" + std::string(ask_question_line()) + "\n" +
                           std::string(update_todos_line()) + "\n" + std::string(launch_subagent_line()));
  // The system prompt is compose_system_prompt given the run's names, its mode, its autopilot flag
  // and this same catalogue.
  EXPECT_EQ(build_system_prompt(run), compose_system_prompt("lead", "engineer", std::string("debug"), true, catalogue));
}

TEST(RunRecord, SubagentOfferFollowsDepthAndModel) {
  AgentRun run = make_run();
  EXPECT_TRUE(subagents_allowed(run));  // the default class, velkor-vant-1.0
  EXPECT_EQ(model_id_for(run.config.settings), "velkor-vant-1.0");

  // At depth 0, the Velto class alone turns subagents off.
  run.config.settings.model_class = model_client::ModelClass::Velto;
  EXPECT_FALSE(subagents_allowed(run));
  run.config.settings.model_class = model_client::ModelClass::Brisane;
  EXPECT_EQ(model_id_for(run.config.settings), "velkor-brisane-1.0");
  EXPECT_TRUE(subagents_allowed(run));

  // An empty override takes precedence over the class. The model id becomes empty, subagents are
  // refused and launch_subagent drops out of the catalogue.
  run.config.settings.model_override = "";
  EXPECT_EQ(model_id_for(run.config.settings), "");
  EXPECT_FALSE(subagents_allowed(run));
  EXPECT_EQ(tool_catalogue_text(run).find("launch_subagent"), std::string::npos);

  // Any non-empty override allows subagents again.
  run.config.settings.model_override = "claude-opus-4";
  EXPECT_TRUE(subagents_allowed(run));
  // At depth 1, subagents are refused even with a model that allows them.
  run.config.depth = 1;
  EXPECT_FALSE(subagents_allowed(run));
}

// Gives each test a fresh temporary directory, named with a random UUID so concurrent runs do not
// share it, and removes it with all its contents afterwards.
class MemoryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("memory-" + platform::to_string(platform::new_uuid_v4()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  // Handed to every MemoryStore that the tests create.
  platform::BlockingPool pool_{1};
};

TEST_F(MemoryRunTest, NotesGoInFrontOfTheFirstMessage) {
  AgentRun run = make_run();
  // Without a memory store, the first message comes back unchanged.
  EXPECT_EQ(memory_prompt_section(run, "Begin. Goal: x"), "Begin. Goal: x");  // no store

  run.tools.memory = std::make_shared<tool_host::MemoryStore>(dir_, "ws", pool_);
  // A store over an empty directory adds nothing either.
  EXPECT_EQ(memory_prompt_section(run, "Begin. Goal: x"), "Begin. Goal: x");  // no notes

  // Writing a file straight into the store's directory is enough for it to appear as a note.
  std::ofstream(dir_ / "prefs.md") << "Use tabs.";
  const std::string message = memory_prompt_section(run, "Begin. Goal: x");
  EXPECT_TRUE(message.starts_with("# Memory (persistent notes \u2014 always in context)\nThese are your saved notes"));
  // Each note is a "## /memories/<name>" heading over its text, and the original message follows
  // after a blank line.
  EXPECT_NE(message.find("\n\n## /memories/prefs.md\nUse tabs.\n\nBegin. Goal: x"), std::string::npos) << message;
}

TEST_F(MemoryRunTest, SpillGoesIntoTheRegistryRoot) {
  AgentRun run = make_run();
  const std::string output(200, 'x');
  // With no registry root, long output is only cut in the middle down to the 100-character limit.
  EXPECT_EQ(spill_tool_output(run, "grep", output, 100), truncate_middle(output, 100));  // no root
  run.tools.root = std::make_shared<const fs::path>(dir_);
  // With a root, the full 200 characters go to a file under <root>/.morvaine/tool-output, and the
  // returned text begins by stating the original size.
  EXPECT_TRUE(spill_tool_output(run, "grep", output, 100).starts_with("[This output was 200 characters"));
  EXPECT_TRUE(fs::exists(dir_ / ".morvaine" / "tool-output"));
}

TEST(RunRecord, TodosUpdateIsPublishedForTheAgent) {
  AgentRun run = make_run();
  auto receiver = run.services.bus.subscribe();
  const std::string text = apply_todos_update(run, Json::parse(R"({"items":[{"title":"A","status":"in_progress"}]})"));
  EXPECT_EQ(text, "Checklist updated (0/1 done). Now working on: A.");
  const auto events = drain(receiver);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session_id, run.config.session_id);
  EXPECT_EQ(events[0].agent_id, run.config.agent_id);
  const auto* todos = std::get_if<event_bus::Todos>(&events[0].kind);
  ASSERT_NE(todos, nullptr);
  EXPECT_EQ(todos->current, "A");
  EXPECT_EQ(todos->total, 1u);
}

// Clauses for reads, searches and commands are joined by commas and a final "and", the first is
// capitalised, and each noun is singular or plural to match its count. A single command reads "a
// command" after other clauses. A commands-only line says "Executed command" with no article and
// adds "checked terminal output".
TEST(RoundSummaryLine, Wording) {
  struct Case {
    std::uint32_t reads, searches, commands;
    std::string_view line;
  };
  const Case cases[] = {
      {3, 0, 0, "Read 3 files"},
      {1, 2, 0, "Read 1 file and ran 2 searches"},
      {2, 1, 1, "Read 2 files, ran 1 search and executed a command"},
      {0, 1, 3, "Ran 1 search and executed 3 commands"},
      {2, 0, 1, "Read 2 files and executed a command"},
      {0, 2, 1, "Ran 2 searches and executed a command"},
      {0, 0, 1, "Executed command and checked terminal output"},
      {0, 0, 3, "Executed 3 commands and checked terminal output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(round_summary_line(c.reads, c.searches, c.commands), c.line);
  }
}

TEST(ExploreGroup, OpensOnceCountsAndClosesOnce) {
  AgentRun run = make_run();
  auto receiver = run.services.bus.subscribe();
  ExploreGroup group;
  close_explore_group(run, group);  // nothing open: nothing published
  EXPECT_TRUE(drain(receiver).empty());

  // Only the first open publishes explore_start; later opens just add to the counts. run_terminal
  // counts as a command, and both Grep and grep_files count as reads, giving 2 reads, 0 searches
  // and 1 command.
  open_explore_group(run, group, "run_terminal");
  open_explore_group(run, group, "Grep");  // not "grep": a read
  open_explore_group(run, group, "grep_files");
  ASSERT_TRUE(group.id.has_value());
  const std::string id = *group.id;
  EXPECT_EQ(platform::parse_uuid(id).has_value(), true);
  close_explore_group(run, group);
  // The second close finds no id and publishes nothing, so there are three events in all: start,
  // summary and end.
  close_explore_group(run, group);
  EXPECT_FALSE(group.id.has_value());

  const auto events = drain(receiver);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.agent_id, run.config.agent_id);
    EXPECT_EQ(e.session_id, run.config.session_id);
  }
  // The start event serialises the group's id and a fixed description.
  EXPECT_EQ(events[0].serialize().substr(events[0].serialize().find("\"type\"")),
            R"("type":"explore_start","id":")" + id + R"(","description":"Exploring the codebase"})");
  const auto* summary = std::get_if<event_bus::RoundSummary>(&events[1].kind);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->text, "Read 2 files and executed a command");
  EXPECT_EQ(summary->reads, 2u);
  EXPECT_EQ(summary->searches, 0u);
  EXPECT_FALSE(summary->add.has_value());
  const auto* end = std::get_if<event_bus::ExploreEnd>(&events[2].kind);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->id, id);
  EXPECT_EQ(end->ok, true);

  // A commands-only group still writes reads and searches as 0.
  open_explore_group(run, group, "run_terminal");
  EXPECT_EQ(group.reads, 0u);  // counters start again
  close_explore_group(run, group);
  const auto second = drain(receiver);
  ASSERT_EQ(second.size(), 3u);
  // Zero counts are still written out explicitly.
  EXPECT_NE(second[1].serialize().find(R"("reads":0,"searches":0)"), std::string::npos);
}

// forward_events reads tool progress until the channel closes and republishes each item, in order,
// as a terminal event under the given id.
TEST(ForwardEvents, ProgressBecomesTerminalEvents) {
  auto bus = event_bus::EventBus::create(64);
  auto receiver = bus.subscribe();
  const auto session = platform::new_uuid_v4();
  const auto agent = platform::new_uuid_v4();
  {
    auto [sender, progress] = platform::make_channel<tool_host::ToolProgress>();
    sender.send(tool_host::ToolProgress::output("hello\n", "stdout"));
    sender.send(tool_host::ToolProgress::tick());
    sender.send(tool_host::ToolProgress::output("oops", "stderr"));
    sender = {};  // the call ended
    // The sender was reset, closing the channel before forward_events reads it, yet the three
    // queued items are still delivered.
    run_to_end(forward_events("term-1", std::move(progress), bus, session, agent));
  }
  const auto events = drain(receiver);
  ASSERT_EQ(events.size(), 3u);
  auto body = [](const SessionEvent& e) { return e.serialize().substr(e.serialize().find("\"type\"")); };
  EXPECT_EQ(body(events[0]), R"("type":"terminal","id":"term-1","chunk":"hello\n","stream":"stdout"})");
  // A tick becomes a terminal event carrying only the id, with no chunk or stream.
  EXPECT_EQ(body(events[1]), R"("type":"terminal","id":"term-1"})");
  EXPECT_EQ(body(events[2]), R"("type":"terminal","id":"term-1","chunk":"oops","stream":"stderr"})");
  EXPECT_EQ(events[0].agent_id, agent);

  auto [sender, progress] = platform::make_channel<tool_host::ToolProgress>();
  sender = {};
  // A channel closed with nothing sent publishes no events.
  run_to_end(forward_events("term-2", std::move(progress), bus, session, agent));
  EXPECT_TRUE(drain(receiver).empty());
}

TEST(RunToolStep, ResultOfTheRegistryCall) {
  tool_host::ToolRegistry tools;
  tools.register_tool(std::make_shared<NamedTool>("grep", "Search."));
  AgentRun run = make_run(std::move(tools));
  // A registered tool's result is NamedTool's echo of its name and compact arguments.
  auto found = run_to_end(run_tool_step(run, "grep", Json{{"pattern", "x"}}));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->text, R"(grep:{"pattern":"x"})");
  auto missing = run_to_end(run_tool_step(run, "nope", Json::object()));
  ASSERT_FALSE(missing.has_value());
  // An unregistered name yields an error value, not an exception.
  EXPECT_EQ(missing.error().to_string(), "tool not found: nope");
}

TEST(WatchModelStream, PublishesThroughTheBus) {
  auto bus = event_bus::EventBus::create(256);
  auto receiver = bus.subscribe();
  const auto session = platform::new_uuid_v4();
  const auto agent = platform::new_uuid_v4();
  auto [sender, pieces] = platform::make_channel<model_client::StreamPiece>();
  using model_client::StreamPiece;
  sender.send(StreamPiece::reasoning("Need the file."));
  sender.send(StreamPiece::answer("Editing the"));
  sender.send(StreamPiece::answer(" parser now. {\"action\":\"tool\",\"tool\":\"edit_"));
  sender.send(StreamPiece::answer("file\",\"args\":{\"path\":\"src/parse.rs\",\"new\":\""));
  // Counted from the '{', the action text is 30 + 43 bytes before this piece. These 4096 bytes
  // bring it to 4169, past 4 KiB, which triggers the size label.
  sender.send(StreamPiece::answer(std::string(4096, 'n')));
  sender.send(StreamPiece::answer("\"}}"));
  sender = {};
  const std::string reasoning =
      run_to_end(watch_model_stream(session, agent, std::move(pieces), bus));
  EXPECT_EQ(reasoning, "Need the file.");

  std::vector<std::string> got;
  for (const auto& e : drain(receiver)) {
    EXPECT_EQ(e.session_id, session);
    EXPECT_EQ(e.agent_id, agent);
    got.push_back(e.serialize().substr(e.serialize().find("\"type\"")));
  }
  // Tokens stop at the '{'. The file label uses the last path segment, and the closing piece adds
  // no event.
  const std::vector<std::string> expected = {
      R"("type":"thinking","text":"Need the file."})",
      R"("type":"status","label":"Responding"})",
      R"("type":"token","text":"Editing the"})",
      R"("type":"token","text":" parser now. "})",
      R"("type":"status","label":"Editing parse.rs"})",
      "\"type\":\"status\",\"label\":\"Editing parse.rs \u00b7 4 KB\"}",
  };
  EXPECT_EQ(got, expected);
}

TEST(LogAgentEvent, WarningWithItsFields) {
  auto& logger = platform::log::get("morvaine_agent_runtime");
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l %n: %v");
  // The sink is attached to the shared logger for this one call and removed right after the flush,
  // so later tests log as before.
  logger.sinks().push_back(sink);
  log_agent_event(3, "no action\nhere", std::string(700, 'r'));
  logger.flush();
  logger.sinks().pop_back();
  const std::string line = out.str();
  // content_len counts "no action\nhere" as 14 characters (9 + 1 + 4). Previews escape the
  // newline, and the 700-character reasoning preview is cut to 600 characters followed by
  // "\n…[truncated]".
  EXPECT_TRUE(line.starts_with("warning morvaine_agent_runtime: agent turn produced no usable action stalled_turns=3 "
                               "content_len=14 reasoning_len=700 content_preview=\"no action\\nhere\" "
                               "reasoning_preview=\"" + std::string(600, 'r') + "\\n\u2026[truncated]\""))
      << line;
}

TEST(IsOutputLimitError, StatusAndBody) {
  using model_client::ModelError;
  // Only status 400 or 422 with a body naming max_tokens, max_completion_tokens or
  // max_output_tokens, in either letter case, counts. The same body with status 500 does not, and
  // neither do transport or decode errors that mention max_tokens.
  EXPECT_TRUE(is_output_limit_error(ModelError::Status{400, R"({"error":"MAX_TOKENS too large"})"}));
  EXPECT_FALSE(is_output_limit_error(ModelError::Status{500, R"({"error":"MAX_TOKENS too large"})"}));
  EXPECT_TRUE(is_output_limit_error(ModelError::Status{422, "max_completion_tokens must be <= 4096"}));
  EXPECT_TRUE(is_output_limit_error(ModelError::Status{400, "bad max_output_tokens"}));
  EXPECT_FALSE(is_output_limit_error(ModelError::Status{400, "bad temperature"}));
  EXPECT_FALSE(is_output_limit_error(ModelError::Transport{"max_tokens"}));
  EXPECT_FALSE(is_output_limit_error(ModelError::Decode{"max_tokens"}));
}

TEST(BudgetObservationMessages, BytesByKind) {
  const std::vector<ChatMessage> messages = {
      {Role::System, std::string(100, 's'), {}},
      {Role::User, "Begin. Goal: fix the build", {}},
      {Role::Assistant, "short", {}},
      {Role::User, "Observation from read_file:\nabc", {}},
      {Role::User, "Observation from grep:\nabc", {}},
      {Role::User, "Observation from  edit_file :x", {}},
      {Role::User, "Observations from 2 parallel tool calls:\nab", {}},
      {Role::User, "Observation from write_file", {{"image/png", "AAAA"}}},
  };
  const auto b = budget_observation_messages(messages, 30);
  EXPECT_EQ(b.tool_definitions, 30u);
  // The 30 bytes of tool definitions are taken out of the 100-byte system message, leaving 70.
  EXPECT_EQ(b.system, 70u);
  // Conversation is the first user message plus the 5-byte assistant reply.
  EXPECT_EQ(b.conversation, messages[1].text.size() + 5);
  // Only the grep observation counts as a tool result. read_file, the spaced " edit_file ", the
  // parallel-call observation and write_file with its image all count as files.
  EXPECT_EQ(b.tool_results, messages[4].text.size());
  EXPECT_EQ(b.files, messages[3].text.size() + messages[5].text.size() + messages[6].text.size() +
                         messages[7].text.size());
  // Tool definitions cannot exceed the system message: asked for 10 with a 3-byte system message,
  // the function reports 3.
  EXPECT_EQ(budget_observation_messages({{Role::System, "abc", {}}}, 10).tool_definitions, 3u);
}

}  // namespace
}  // namespace morvaine::agent_runtime
