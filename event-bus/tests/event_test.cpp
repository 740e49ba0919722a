#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "morvaine/event_bus/event.hpp"
#include "morvaine/event_bus/event_parse.hpp"

namespace morvaine::event_bus {
namespace {

const Uuid kSession = *platform::parse_uuid("6f1c2a4e-0b7d-4c8e-9a1f-2b3c4d5e6f70");
const Uuid kAgent = *platform::parse_uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const Uuid kId = *platform::parse_uuid("11111111-2222-4333-8444-555555555555");
const platform::UtcTime kAt{std::chrono::nanoseconds(1'700'000'000'123'456'700)};

SessionEvent make(EventKind kind, bool with_agent = true) {
  return SessionEvent{std::move(kind), kId, kSession, kAt, with_agent ? std::optional(kAgent) : std::nullopt};
}

std::string envelope(std::string_view type, bool with_agent = true) {
  return std::string(R"({"id":"11111111-2222-4333-8444-555555555555","session_id":"6f1c2a4e-0b7d-4c8e-9a1f-2b3c4d5e6f70","agent_id":)") +
         (with_agent ? R"("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")" : "null") +
         R"(,"at":"2023-11-14T22:13:20.123456700Z","type":")" + std::string(type) + "\"";
}

// One row per kind, in the kinds' numbering order: the fields written after "type".
TEST(SessionEvent, EveryKindSerialisesItsFieldsInDeclaredOrder) {
  Usage usage;
  usage.model = "velkor-vant-1.0";
  usage.input_tokens = 1;
  usage.output_tokens = 2;
  usage.total_tokens = 3;
  usage.context_tokens = 4;
  usage.context_window = 5;
  usage.reserved_tokens = 6;
  usage.system_tokens = 7;
  usage.tool_def_tokens = 8;
  usage.message_tokens = 9;
  usage.tool_result_tokens = 10;
  usage.file_tokens = 11;
  usage.spend_usd = 0.25;

  Operation op{.verb = "Read", .tool = "read_file", .target = "a.rs", .path = "src/a.rs", .symbol = "f",
               .lines = "1-9", .results = 3, .add = 1, .del = 2, .ok = true, .inflight = false, .icon = "file"};

  struct Case { EventKind kind; std::string fields; };
  const Case cases[] = {
      {SessionStarted{.goal = "fix it"}, R"(,"goal":"fix it")"},
      {Steered{.message = "stop"}, R"(,"message":"stop")"},
      {AgentSpawned{.name = "coder", .role = "main"}, R"(,"name":"coder","role":"main")"},
      {Plan{.steps = {"a", "b"}}, R"(,"steps":["a","b"])"},
      {Token{.text = "hi\n"}, R"(,"text":"hi\n")"},
      {usage, R"(,"model":"velkor-vant-1.0","input_tokens":1,"output_tokens":2,"total_tokens":3,"context_tokens":4,"context_window":5,"reserved_tokens":6,"system_tokens":7,"tool_def_tokens":8,"message_tokens":9,"tool_result_tokens":10,"file_tokens":11,"spend_usd":0.25)"},
      {ToolCall{.tool = "grep", .args = Json::parse(R"({"z":1,"a":"x"})")}, R"(,"tool":"grep","args":{"a":"x","z":1})"},
      {ToolResult{.tool = "view_image", .ok = true, .output = "ok", .images = {{"image/png", "iVBO"}}},
       R"(,"tool":"view_image","ok":true,"output":"ok","images":[{"media_type":"image/png","data":"iVBO"}])"},
      {Diff{.path = "a.txt", .unified = "@@ -1 +1 @@\n-a\n+b\n"}, R"(,"path":"a.txt","unified":"@@ -1 +1 @@\n-a\n+b\n")"},
      {Handoff{.from = "a", .to = "b", .reason = "r"}, R"(,"from":"a","to":"b","reason":"r")"},
      {AgentCompleted{.name = "a", .summary = "done"}, R"(,"name":"a","summary":"done")"},
      {AgentFailed{.name = "a", .error = "boom"}, R"(,"name":"a","error":"boom")"},
      {SessionCompleted{.merged = 2, .rejected = 0}, R"(,"merged":2,"rejected":0)"},
      {Intent{.text = "look"}, R"(,"text":"look")"},
      {Status{.label = "Thinking"}, R"(,"label":"Thinking")"},
      {Thinking{.text = "hm", .done = true, .duration_ms = 1200}, R"(,"text":"hm","done":true,"duration_ms":1200)"},
      {RoundSummary{.text = "t", .reads = 1, .searches = 2, .add = 3, .del = 4}, R"(,"text":"t","reads":1,"searches":2,"add":3,"del":4)"},
      {ExploreStart{.id = "g1", .description = "d", .subagent = "s", .model = "m"}, R"(,"id":"g1","description":"d","subagent":"s","model":"m")"},
      {ExploreEnd{.id = "g1", .ok = false}, R"(,"id":"g1","ok":false)"},
      {op, R"(,"verb":"Read","tool":"read_file","target":"a.rs","path":"src/a.rs","symbol":"f","lines":"1-9","results":3,"add":1,"del":2,"ok":true,"inflight":false,"icon":"file")"},
      {ApplyState{.from_lines = 3, .to_lines = 5, .symbol = "s", .uri = "file:///a"}, R"(,"from_lines":3,"to_lines":5,"symbol":"s","uri":"file:///a")"},
      {Terminal{.id = "term-1", .command = "ls", .chunk = "x", .stream = "stdout", .exit_code = -1, .done = true},
       R"(,"id":"term-1","command":"ls","chunk":"x","stream":"stdout","exit_code":-1,"done":true)"},
      {Checkpoint{.id = "c", .label = "Turn start"}, R"(,"id":"c","label":"Turn start")"},
      {SectionTitle{.text = "Plan"}, R"(,"text":"Plan")"},
      {ConfirmRequest{.id = "r", .title = "Run?", .detail = "d", .tool = "run_terminal", .risk = "high", .command = "rm x",
                      .options = Json::array({"allow", "skip"})},
       R"(,"id":"r","title":"Run?","detail":"d","tool":"run_terminal","risk":"high","command":"rm x","options":["allow","skip"])"},
      {ConfirmResolved{.id = "r", .choice = "allow"}, R"(,"id":"r","choice":"allow")"},
      {Question{.id = "q", .prompts = Json::array({Json{{"question", "Why?"}}})}, R"(,"id":"q","prompts":[{"question":"Why?"}])"},
      {McpElicit{.id = "e", .server = "gh", .message = "m", .schema = Json::object()}, R"(,"id":"e","server":"gh","message":"m","schema":{})"},
      {McpElicitResolved{.id = "e", .action = "accept", .content = Json{{"a", 1}}}, R"(,"id":"e","action":"accept","content":{"a":1})"},
      {QuestionAnswered{.id = "q", .answers = Json::array({"yes"})}, R"(,"id":"q","answers":["yes"])"},
      {Todos{.items = Json::array(), .done = 1, .total = 2, .current = "c"}, R"(,"items":[],"done":1,"total":2,"current":"c")"},
      {IterateRequest{.id = "i", .reason = "budget"}, R"(,"id":"i","reason":"budget")"},
      {IterateResolved{.id = "i", .choice = "continue"}, R"(,"id":"i","choice":"continue")"},
  };
  static_assert(std::variant_size_v<EventKind> == 33);
  ASSERT_EQ(std::size(cases), 33u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(type_of(c.kind));
    EXPECT_EQ(c.kind.index(), i);
    EXPECT_EQ(make(c.kind).serialize(), envelope(type_of(c.kind)) + c.fields + "}");
  }
}

TEST(SessionEvent, AbsentOptionalsAndEmptyImagesAreLeftOut) {
  struct Case { EventKind kind; std::string fields; };
  const Case cases[] = {
      {Thinking{}, ""},
      {ToolResult{.tool = "t", .ok = false, .output = "o"}, R"(,"tool":"t","ok":false,"output":"o")"},
      {Usage{}, R"(,"input_tokens":0,"output_tokens":0,"total_tokens":0,"context_tokens":0,"context_window":0,"reserved_tokens":0,"system_tokens":0,"tool_def_tokens":0,"message_tokens":0,"tool_result_tokens":0,"file_tokens":0,"spend_usd":0.0)"},
      {Operation{.verb = "Edit"}, R"(,"verb":"Edit")"},
      {Terminal{.id = "term-2"}, R"(,"id":"term-2")"},
      {ConfirmRequest{.id = "r", .title = "t"}, R"(,"id":"r","title":"t")"},
      {McpElicitResolved{.id = "e", .action = "decline"}, R"(,"id":"e","action":"decline")"},
      {Todos{.items = Json::array({"a"})}, R"(,"items":["a"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(type_of(c.kind));
    EXPECT_EQ(make(c.kind).serialize(), envelope(type_of(c.kind)) + c.fields + "}");
  }
}

TEST(SessionEvent, SessionWideEventWritesNullAgentIdInThirdPlace) {
  EXPECT_EQ(make(SessionStarted{.goal = "g"}, false).serialize(),
            envelope("session_started", false) + R"(,"goal":"g"})");
}

TEST(SessionEvent, SpendThatIsNotFiniteIsWrittenAsNull) {
  for (double spend : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Usage u;
    u.spend_usd = spend;
    const auto text = make(u).serialize();
    EXPECT_TRUE(text.ends_with(R"("spend_usd":null})")) << text;
  }
}

TEST(SessionEvent, TextsEscapeOnlyWhatJsonRequires) {
  const auto text = make(Token{.text = "q\"b\\c\x01 é/😀"}).serialize();
  EXPECT_TRUE(text.ends_with(R"("text":"q\"b\\c\u0001 é/😀"})")) << text;
}

TEST(SessionEvent, CreateDrawsFreshIdsAndReadsTheClock) {
  const platform::UtcTime at{std::chrono::nanoseconds(1'700'000'000'250'000'000)};
  platform::ScopedUtcClock clock([&] { return at; });
  const auto a = SessionEvent::create(kSession, std::nullopt, Status{.label = "x"});
  const auto b = SessionEvent::create(kSession, kAgent, Status{.label = "x"});
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.at, at);
  EXPECT_FALSE(a.agent_id.has_value());
  EXPECT_EQ(b.agent_id, kAgent);
  EXPECT_NE(a.serialize().find(R"("at":"2023-11-14T22:13:20.250Z")"), std::string::npos);
}

// A log that keeps only the text gives its events back by reading that text: every
// kind, with each optional both present and absent, must come back as the same event.
TEST(SessionEvent, ReadsBackFromItsTextForEveryKind) {
  Usage usage{.model = "m", .input_tokens = 1, .output_tokens = 2, .total_tokens = 18446744073709551615u,
              .spend_usd = 0.1};
  Usage no_spend;
  no_spend.spend_usd = std::nan("");
  const EventKind kinds[] = {
      SessionStarted{.goal = "q\"b\\c\x01 é/😀"}, Steered{.message = "stop"},
      AgentSpawned{.name = "coder", .role = "main"}, Plan{.steps = {"a", "b"}}, Plan{}, Token{.text = "hi\n"},
      usage, no_spend, Usage{},
      ToolCall{.tool = "grep", .args = Json::parse(R"({"z":[1,-2,3.5,null,true],"a":{"x":"y"}})")},
      ToolResult{.tool = "view_image", .ok = true, .output = "ok", .images = {{"image/png", "iVBO"}}},
      ToolResult{.tool = "t", .output = "o"}, Diff{.path = "a.txt", .unified = "@@"},
      Handoff{.from = "a", .to = "b", .reason = "r"}, AgentCompleted{.name = "a", .summary = "done"},
      AgentFailed{.name = "a", .error = "boom"}, SessionCompleted{.merged = 2, .rejected = 1},
      Intent{.text = "look"}, Status{.label = "Thinking"},
      Thinking{.text = "hm", .done = false, .duration_ms = 1200}, Thinking{},
      RoundSummary{.text = "t", .reads = 1, .searches = 2, .add = 3, .del = 4}, RoundSummary{.text = "t"},
      ExploreStart{.id = "g1", .description = "d", .subagent = "s", .model = "m"},
      ExploreEnd{.id = "g1", .ok = false}, ExploreEnd{.id = "g1"},
      Operation{.verb = "Read", .tool = "read_file", .target = "a.rs", .path = "src/a.rs", .symbol = "f",
                .lines = "1-9", .results = 3, .add = 1, .del = 2, .ok = true, .inflight = false, .icon = "file"},
      Operation{.verb = "Edit"}, ApplyState{.from_lines = 3, .to_lines = 5, .symbol = "s", .uri = "file:///a"},
      Terminal{.id = "term-1", .command = "ls", .chunk = "x", .stream = "stdout", .exit_code = -1, .done = true},
      Terminal{.id = "term-2", .exit_code = 2147483647}, Checkpoint{.id = "c", .label = "Turn start"},
      SectionTitle{.text = "Plan"},
      ConfirmRequest{.id = "r", .title = "Run?", .detail = "d", .tool = "run_terminal", .risk = "high",
                     .command = "rm x", .options = Json::array({"allow", "skip"})},
      ConfirmRequest{.id = "r", .title = "t"}, ConfirmResolved{.id = "r", .choice = "allow"},
      Question{.id = "q", .prompts = Json::array({Json{{"question", "Why?"}}})},
      McpElicit{.id = "e", .server = "gh", .message = "m", .schema = Json::object()},
      McpElicitResolved{.id = "e", .action = "accept", .content = Json{{"a", 1}}},
      McpElicitResolved{.id = "e", .action = "decline"}, QuestionAnswered{.id = "q", .answers = Json::array({"yes"})},
      Todos{.items = Json::array(), .done = 1, .total = 2, .current = "c"}, Todos{.items = nullptr},
      IterateRequest{.id = "i", .reason = "budget"}, IterateRequest{.id = "i"},
      IterateResolved{.id = "i", .choice = "continue"},
  };
  std::set<std::size_t> seen;
  for (const auto& kind : kinds) {
    seen.insert(kind.index());
    for (bool with_agent : {true, false}) {
      SCOPED_TRACE(type_of(kind));
      const auto event = make(kind, with_agent);
      const auto text = event.serialize();
      const auto back = parse_session_event(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(back->serialize(), text);
      EXPECT_EQ(back->kind.index(), kind.index());
      EXPECT_EQ(back->at, event.at);
      EXPECT_EQ(back->agent_id, event.agent_id);
    }
  }
  EXPECT_EQ(seen.size(), std::variant_size_v<EventKind>);
  // Times as the clock gives them: whole seconds and each length of fraction.
  for (std::int64_t nanos : {1'700'000'000'000'000'000, 1'700'000'000'250'000'000, 1'700'000'000'000'250'000,
                             1'700'000'000'000'000'001}) {
    auto event = make(Status{.label = "x"});
    event.at = platform::UtcTime{std::chrono::nanoseconds(nanos)};
    const auto back = parse_session_event(event.serialize());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->at, event.at);
  }
}

TEST(SessionEvent, TextsItDidNotWriteAreNotRead) {
  const std::string good = make(SessionCompleted{.merged = 1}).serialize();
  ASSERT_TRUE(parse_session_event(good).has_value());
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const std::string& text : {std::string("not json"), std::string("[]"), replaced("session_completed", "nope"),
                                  replaced(R"("merged":1)", R"("merged":-1)"), replaced(R"(,"rejected":0)", ""),
                                  replaced(R"("at":"2023-11-14T22:13:20.123456700Z")", R"("at":"yesterday")"),
                                  replaced(R"("agent_id":"0a1b)", R"("agent_id":"zz1b)")}) {
    EXPECT_FALSE(parse_session_event(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace morvaine::event_bus
