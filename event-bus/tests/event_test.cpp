/*
 * Checks the wire text of SessionEvent. Each of the 33 kinds must serialise as a fixed envelope
 * (id, session_id, agent_id, at, type) followed by its own fields in declaration order. Absent
 * optionals and empty image lists are left out, non-finite spend becomes null, and strings escape
 * only what JSON requires. create must stamp a fresh id and the current clock. The helpers make
 * and envelope build the event and its expected prefix from the same constants, so each test
 * spells out only the fields after "type".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "morvaine/event_bus/event.hpp"

namespace morvaine::event_bus {
namespace {

// Fixed identities shared by make and envelope; the literal UUID text inside envelope must match
// these, or every comparison fails.
const Uuid kSession = *platform::parse_uuid("6f1c2a4e-0b7d-4c8e-9a1f-2b3c4d5e6f70");
const Uuid kAgent = *platform::parse_uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const Uuid kId = *platform::parse_uuid("11111111-2222-4333-8444-555555555555");
// This instant has a sub-millisecond part, so the expected "at" in envelope keeps all nine
// fraction digits, unlike the whole-millisecond instant of the create test.
const platform::UtcTime kAt{std::chrono::nanoseconds(1'700'000'000'123'456'700)};

// Uses the fixed id, session and time; with_agent false leaves agent_id empty, as for session-wide
// events.
SessionEvent make(EventKind kind, bool with_agent = true) {
  return SessionEvent{std::move(kind), kId, kSession, kAt, with_agent ? std::optional(kAgent) : std::nullopt};
}

// The expected text up to the "type" value, without the closing brace, so callers append the
// kind's fields and "}". Its key order is the order serialize must write: id, session_id,
// agent_id, at, type.
std::string envelope(std::string_view type, bool with_agent = true) {
  return std::string(R"({"id":"11111111-2222-4333-8444-555555555555","session_id":"6f1c2a4e-0b7d-4c8e-9a1f-2b3c4d5e6f70","agent_id":)") +
         (with_agent ? R"("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")" : "null") +
         R"(,"at":"2023-11-14T22:13:20.123456700Z","type":")" + std::string(type) + "\"";
}

// One row per kind, in the kinds' numbering order: the fields written after "type".
TEST(SessionEvent, EveryKindSerialisesItsFieldsInDeclaredOrder) {
  // Each count gets a distinct value 1 to 11, so two swapped fields show up as a mismatch in the
  // expected text.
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

  // ok true and inflight false both appear in the expected text, so these booleans are written
  // whatever their value.
  Operation op{.verb = "Read", .tool = "read_file", .target = "a.rs", .path = "src/a.rs", .symbol = "f",
               .lines = "1-9", .results = 3, .add = 1, .del = 2, .ok = true, .inflight = false, .icon = "file"};

  // fields is the text written after "type", starting with its comma.
  struct Case { EventKind kind; std::string fields; };
  // ToolCall expects its args keys sorted, so {"z":1,"a":"x"} comes out as {"a":"x","z":1};
  // Token's line feed comes out as the two characters \n.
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
  // Pins the count twice: a kind added to the variant fails compilation here, and the runtime
  // check makes sure the table has one row per kind.
  static_assert(std::variant_size_v<EventKind> == 33);
  ASSERT_EQ(std::size(cases), 33u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(type_of(c.kind));
    // A row's position must equal its variant index, so a reordered or inserted kind is caught by
    // the table order.
    EXPECT_EQ(c.kind.index(), i);
    // type_of supplies the "type" value, so this checks the kind's name and its field text
    // together.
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

// A session-wide event still writes agent_id, as null, between session_id and at rather than
// dropping the key.
TEST(SessionEvent, SessionWideEventWritesNullAgentIdInThirdPlace) {
  EXPECT_EQ(make(SessionStarted{.goal = "g"}, false).serialize(),
            envelope("session_started", false) + R"(,"goal":"g"})");
}

// NaN and infinity have no JSON number form; spend_usd is written as null for both.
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

// ScopedUtcClock replaces the clock for this scope, so create's timestamp is exactly at; two calls
// must still draw different ids.
TEST(SessionEvent, CreateDrawsFreshIdsAndReadsTheClock) {
  const platform::UtcTime at{std::chrono::nanoseconds(1'700'000'000'250'000'000)};
  platform::ScopedUtcClock clock([&] { return at; });
  const auto a = SessionEvent::create(kSession, std::nullopt, Status{.label = "x"});
  const auto b = SessionEvent::create(kSession, kAgent, Status{.label = "x"});
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.at, at);
  EXPECT_FALSE(a.agent_id.has_value());
  EXPECT_EQ(b.agent_id, kAgent);
  // A whole-millisecond instant is written with a three-digit fraction.
  EXPECT_NE(a.serialize().find(R"("at":"2023-11-14T22:13:20.250Z")"), std::string::npos);
}

}  // namespace
}  // namespace morvaine::event_bus
