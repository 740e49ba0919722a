/*
 * Checks StreamWatcher, which turns the model's answer and reasoning pieces into status, token and
 * thinking events passed to a callback, along with the string helpers it relies on. Each watcher
 * case feeds pieces to a fresh watcher in order and compares short descriptions of the events it
 * emitted. json_string_field is checked against a table of texts. Its incremental form,
 * StringFieldSearch, must agree with it on every prefix of one text. strip_tool_markup is checked
 * on its own.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvaine/agent_runtime/stream_watcher.hpp"
#include "string_field.hpp"

namespace morvaine::agent_runtime {
namespace {

// "status:Responding", "token:text", "thinking:text"
std::string describe(const event_bus::EventKind& kind) {
  if (const auto* s = std::get_if<event_bus::Status>(&kind)) return "status:" + s->label;
  if (const auto* t = std::get_if<event_bus::Token>(&kind)) return "token:" + t->text;
  if (const auto* t = std::get_if<event_bus::Thinking>(&kind)) {
    // The watcher's thinking events carry only text. Every case here checks that done and duration
    // are left unset.
    EXPECT_FALSE(t->done.has_value());
    EXPECT_FALSE(t->duration_ms.has_value());
    return "thinking:" + t->text.value_or("<none>");
  }
  // Any other event kind is described by its type name, so an unexpected event makes the
  // comparison fail.
  return "other:" + std::string(event_bus::type_of(kind));
}

struct Piece {
  bool reasoning;
  std::string text;
};

// Feeds the pieces to one watcher in order and records a description of each emitted event. When
// asked, it also collects the accumulated reasoning afterwards.
std::vector<std::string> watch(const std::vector<Piece>& pieces, std::string* reasoning = nullptr) {
  std::vector<std::string> events;
  StreamWatcher watcher([&](event_bus::EventKind kind) { events.push_back(describe(kind)); });
  for (const auto& p : pieces) {
    if (p.reasoning) {
      watcher.on_reasoning(p.text);
    } else {
      watcher.on_answer(p.text);
    }
  }
  if (reasoning != nullptr) *reasoning = watcher.take_reasoning_text();
  return events;
}

Piece answer(std::string t) { return {false, std::move(t)}; }
Piece thought(std::string t) { return {true, std::move(t)}; }

using Events = std::vector<std::string>;

TEST(StreamWatcher, NarrationThenAction) {
  struct Case {
    std::string_view name;
    std::vector<Piece> pieces;
    Events expected;
  };
  // Narration goes out as tokens, after one Responding status, up to the first '{'. A piece
  // holding both narration and action is cut at the '{', and prose after the action is dropped. A
  // piece that is only tool markup emits nothing. A markup token split across two pieces is not
  // recognised and passes through. Reasoning pieces become thinking events as received, and empty
  // ones are skipped.
  const std::vector<Case> cases = {
      {"reply starting with the object", {answer(R"({"action":"done","summary":"x"})")}, {}},
      {"narration in pieces, one Responding",
       {answer("I will "), answer("read it.\n"), answer(R"({"action":"tool","tool":"read_file"})")},
       {"status:Responding", "token:I will ", "token:read it.\n"}},
      {"piece holding the end of the narration and the start of the action",
       {answer("Done now. {\"action\":"), answer("\"done\"}"), answer(" more prose")},
       {"status:Responding", "token:Done now. "}},
      {"markup-only narration counts for nothing",
       {answer("<|tool_calls_section_begin|><|tool_sep|>"), answer("Hi<|tool_call_end|>")},
       {"status:Responding", "token:Hi"}},
      {"markup token split across pieces stays",
       {answer("a<|tool_"), answer("sep|>b")},
       {"status:Responding", "token:a<|tool_", "token:sep|>b"}},
      {"reasoning as received, empty pieces skipped",
       {thought(" think "), thought(""), answer("ok"), thought("more\n")},
       {"thinking: think ", "status:Responding", "token:ok", "thinking:more\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watch(c.pieces), c.expected);
  }
}

TEST(StreamWatcher, ReasoningTextIsTheResult) {
  std::string reasoning;
  // Reasoning pieces are concatenated with no separator. The answer piece and the empty piece
  // between them add nothing.
  watch({thought("a"), answer("x"), thought(""), thought("b")}, &reasoning);
  EXPECT_EQ(reasoning, "ab");
}

TEST(StreamWatcher, FileLabels) {
  struct Case {
    std::string_view name;
    std::vector<Piece> pieces;
    Events expected;
  };
  // Labels use the text after the last '/', so a backslash path stays whole and a trailing slash
  // leaves the verb alone. Once the tool name is complete but the path is still open, the
  // verb-only label is published and is not replaced when the path completes later. When "intent"
  // comes before "tool", the field search takes the value after the next colon, here "x", so no
  // label is published.
  const std::vector<Case> cases = {
      {"edit with directories",
       {answer(R"({"action":"tool","tool":"edit_file","args":{"path":"src/lib/parser.rs","old":"a"}})")},
       {"status:Editing parser.rs"}},
      {"write, path without a slash",
       {answer(R"({"action":"tool","tool":"write_file","args":{"path":"src\\main.rs"}})")},
       {"status:Writing src\\main.rs"}},
      {"path ending with a slash", {answer(R"({"action":"tool","tool":"edit_file","args":{"path":"src/"}})")},
       {"status:Editing"}},
      {"tool name still arriving, then complete",
       {answer(R"({"action":"tool","tool":"edit_fi)"), answer(R"(le","args":{"path":"a/b.txt"}})")},
       {"status:Editing b.txt"}},
      {"path incomplete when the tool is known: the verb alone for good",
       {answer(R"({"action":"tool","tool":"write_file","args":{"path":"a/b)"), answer(R"(.txt"}})")},
       {"status:Writing"}},
      {"other tools get no label", {answer(R"({"action":"tool","tool":"read_file","args":{"path":"a/b"}})")}, {}},
      {"intent between tag and tool hides the tool",
       {answer(R"({"action":"tool","intent":"x","tool":"edit_file","args":{"path":"a"}})")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watch(c.pieces), c.expected);
  }
}

// Size labels count the action text from its '{', not the narration before it.
TEST(StreamWatcher, SizeStatusEveryFourKib) {
  std::vector<Piece> pieces = {answer("Writing. "),
                               answer(R"({"action":"tool","tool":"write_file","args":{"path":"x/big.txt","content":")")};
  std::size_t length = pieces[1].text.size();
  Events expected = {"status:Responding", "token:Writing. ", "status:Writing big.txt"};
  // Grow in 100-byte pieces up to 10000 bytes of action text.
  while (length < 10000) {
    const std::size_t n = std::min<std::size_t>(100, 10000 - length);
    pieces.push_back(answer(std::string(n, 'a')));
    const std::size_t before = length / 1024;
    length += n;
    // Only crossings into 4 KiB and 8 KiB are expected. The action stops at 10000 bytes, which
    // never reaches 12 KiB.
    if (length / 1024 != before && (length / 1024 == 4 || length / 1024 == 8)) {
      expected.push_back("status:Writing big.txt \u00b7 " + std::to_string(length / 1024) + " KB");
    }
  }
  EXPECT_EQ(watch(pieces), expected);
}

TEST(JsonStringField, PrefixSearch) {
  struct Case {
    std::string_view name, text, key;
    std::optional<std::string> expected;
  };
  // The search finds the first occurrence of the quoted key and takes the string after the next
  // colon, whichever key that colon belongs to. A backslash keeps the following character as is,
  // so \n gives n. An unclosed value, a value that is not a string, or a missing key gives
  // nullopt.
  const Case cases[] = {
      {"value", R"({"tool": "grep"})", "tool", "grep"},
      {"first occurrence is a value; the next colon decides", R"({"action":"tool","intent":"i","tool":"x"})",
       "tool", "i"},
      {"escapes taken literally", R"({"path":"a\"b\\c\nd"})", "path", "a\"b\\cnd"},
      {"unicode white space after the colon", "{\"k\":\u00a0\u2003\"v\"}", "k", "v"},
      {"value not yet closed", R"({"path":"src/ma)", "path", std::nullopt},
      {"escape at the end", R"({"path":"a\)", "path", std::nullopt},
      {"not a string", R"({"tool":5})", "tool", std::nullopt},
      {"no colon yet", R"({"tool")", "tool", std::nullopt},
      {"ends after the colon", "{\"tool\": ", "tool", std::nullopt},
      {"absent", R"({"x":"y"})", "tool", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_string_field(c.text, c.key), c.expected);
  }
}

// The text holds an escaped "tool" inside a value, a space before one colon and U+2003 after it.
// Feeding every prefix in growing order must give the same answer as searching that prefix from
// scratch.
TEST(JsonStringField, IncrementalSearchAgreesOnEveryPrefix) {
  const std::string text =
      "{\"action\":\"tool\",\"args\":{\"a\":\"\\\"tool\\\"\"},\"tool\" :\u2003\"edit_\\\"file\",\"path\":\"p\"}";
  for (std::string key : {"tool", "path", "args", "a"}) {
    detail::StringFieldSearch search(key);
    for (std::size_t n = 0; n <= text.size(); ++n) {
      SCOPED_TRACE(key + " at " + std::to_string(n));
      EXPECT_EQ(search.update(std::string_view(text).substr(0, n)), json_string_field(text.substr(0, n), key));
    }
  }
}

// Only the known tool tokens are removed; "<|other|>" and a loose "< |" stay. For example,
// removing <|tool_sep|> from "<|tool_call_<|tool_sep|>end|>" forms <|tool_call_end|>, which
// survives because that kind was already handled.
TEST(StripToolMarkup, RemovesEveryToken) {
  EXPECT_EQ(strip_tool_markup("plain < | text"), "plain < | text");
  EXPECT_EQ(strip_tool_markup("a<|tool_call_begin|>b<|tool_sep|>c<|tool_call_begin|>"), "abc");
  EXPECT_EQ(strip_tool_markup("<|other|>"), "<|other|>");
  // Tokens are removed one kind after the other, in a fixed order.
  EXPECT_EQ(strip_tool_markup("<|tool_call_<|tool_sep|>end|>"), "<|tool_call_end|>");
}

}  // namespace
}  // namespace morvaine::agent_runtime
