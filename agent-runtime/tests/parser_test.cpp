/*
 * Tests how a model reply is turned into an action. A corpus of .case files under the test data
 * folder drives parse_agent_reply, the truncation check and the discarded-call lookup. Further
 * tests cover the JSON object scanners, the done marker, action normalisation and call signatures.
 * action_json turns each parsed AgentAction variant into JSON, so it can be compared with the
 * expected JSON in a case file. A randomised test checks find_json_objects against a naive
 * reference that rescans from every brace.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvaine/agent_runtime/protocol.hpp"
#include "morvaine/testing/agent_loop.hpp"
#include "morvaine/testing/files.hpp"

namespace morvaine::agent_runtime {
namespace {

namespace fs = std::filesystem;

// Every variant alternative carries an optional intent, which is written only when set; the final
// branch covers the multi-call alternative and writes its calls in order as a "tools" array.
Json action_json(const AgentAction& action) {
  Json out = Json::object();
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, AgentAction::Tool>) {
          out["action"] = "tool";
          out["tool"] = a.tool;
          out["args"] = a.args;
        } else if constexpr (std::is_same_v<T, AgentAction::Done>) {
          out["action"] = "done";
          out["summary"] = a.summary;
        } else {
          out["action"] = "tools";
          out["tools"] = Json::array();
          for (const auto& call : a.tools) out["tools"].push_back({{"tool", call.tool}, {"args", call.args}});
        }
        if (a.intent) out["intent"] = *a.intent;
      },
      action.value);
  return out;
}

using morvaine::testing::read_file;

// A case file: the reply, a line "----", the expected action as JSON (or "none"), then
// optional "truncated: true|false" and "discarded: <name>|none" lines.
struct ParserCase {
  std::string name, input, expected;
  std::optional<bool> truncated;
  std::optional<std::string> discarded;
};

// Cases are split at the first "\n----\n", which is 6 bytes, so the rest starts at sep + 6. A file
// that starts with "----\n" has empty input and its rest starts at 5.
ParserCase load_case(const fs::path& path) {
  const std::string text = read_file(path);
  ParserCase c;
  c.name = path.stem().string();
  std::size_t sep;
  std::size_t rest;
  if (text.starts_with("----\n")) {
    sep = 0;
    rest = 5;
  } else {
    sep = text.find("\n----\n");
    EXPECT_NE(sep, std::string::npos) << c.name;
    rest = sep + 6;
  }
  c.input = text.substr(0, sep);
  std::istringstream lines(text.substr(rest));
  std::string line;
  // Only the first line after the separator is the expected action, so the expected JSON must fit
  // on one line.
  std::getline(lines, c.expected);
  while (std::getline(lines, line)) {
    // 11 is the length of "truncated: "; any value other than "true" means false.
    if (line.starts_with("truncated: ")) c.truncated = line.substr(11) == "true";
    if (line.starts_with("discarded: ")) c.discarded = line.substr(11);
  }
  return c;
}

TEST(ParseAgentReply, Corpus) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(MORVAINE_TEST_DATA_DIR) / "action_parser")) {
    if (e.path().extension() == ".case") files.push_back(e.path());
  }
  // Sorting fixes the order of the cases, and the minimum count catches a missing or wrong data
  // folder.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 40u);
  for (const auto& file : files) {
    const ParserCase c = load_case(file);
    SCOPED_TRACE(c.name);
    const auto action = parse_agent_reply(c.input, testing::stand_in_traits);
    if (c.expected == "none") {
      // The streamed message is built only when the expectation fails, that is when an action was
      // parsed, so it is only dereferenced then.
      EXPECT_FALSE(action.has_value()) << action_json(*action).dump();
    } else {
      ASSERT_TRUE(action.has_value());
      EXPECT_EQ(action_json(*action), Json::parse(c.expected));
    }
    if (c.truncated) {
      EXPECT_EQ(json_action_looks_truncated(c.input), *c.truncated);
    }
    if (c.discarded) {
      // A discarded-call check needs the parse to yield a single tool call; a result of nothing is
      // compared as "none".
      ASSERT_TRUE(action && action->as_tool());
      const auto name = find_discarded_tool_call(c.input, *action->as_tool(), testing::stand_in_traits);
      EXPECT_EQ(name.value_or("none"), *c.discarded);
    }
  }
}

TEST(ScanJsonObjects, NestedObjectsBelongToTheirParent) {
  // Only top-level objects come back, in order; the "}" inside a string does not close anything,
  // and the trailing unclosed "{" yields nothing.
  const std::string text = R"(a {"x":{"y":1}} b {"z":"}"} {)";
  const auto objects = scan_json_objects(text);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], R"({"x":{"y":1}})");
  EXPECT_EQ(objects[1], R"({"z":"}"})");
}

TEST(FindJsonObjects, RescansFromTheFirstBraceWhoseScanFindsAnObject) {
  // The stray quote keeps the one-pass scan inside a string; the scan from the first
  // "{" never closes its object, the one from the second does.
  const std::string text = R"(say "hi { then {"action":"done","summary":"a"} and {"b":1})";
  EXPECT_TRUE(scan_json_objects(text).empty());
  const auto objects = find_json_objects(text);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], R"({"action":"done","summary":"a"})");
  EXPECT_EQ(objects[1], R"({"b":1})");
}

// The rescan as written: one scan per "{" from the first to the last.
std::vector<std::string_view> find_json_objects_by_rescans(std::string_view text) {
  auto out = scan_json_objects(text);
  if (!out.empty()) return out;
  for (std::size_t i = text.find('{'); i != std::string_view::npos; i = text.find('{', i + 1)) {
    out = scan_json_objects(text.substr(i));
    if (!out.empty()) return out;
  }
  return {};
}

TEST(FindJsonObjects, OnePassRescanAgreesWithRescanningFromEveryBrace) {
  // Texts over the characters the scanner reacts to, where scans from different braces
  // diverge, merge and close at different places.
  std::mt19937 rng(20240611);
  // Braces and quotes are listed twice, so they turn up more often than the letters.
  const std::string alphabet = "{}{}\"\"\\ax";
  int with_objects = 0;
  for (int n = 0; n < 40000; ++n) {
    std::string text;
    // Even and odd rounds use different maximum lengths, mixing short and longer texts.
    const std::size_t len = rng() % (n % 2 == 0 ? 24 : 64);
    for (std::size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    const auto expected = find_json_objects_by_rescans(text);
    const auto got = find_json_objects(text);
    ASSERT_EQ(got, expected) << text;
    // Counts texts where only the rescan found objects, so the fallback path is known to have run.
    if (!got.empty() && scan_json_objects(text).empty()) ++with_objects;
  }
  EXPECT_GT(with_objects, 100);  // the rescan path was really exercised
}

TEST(ReplyHasDoneMarker, EndOrOwnLine) {
  struct Case {
    std::string_view name, text;
    bool expected;
  };
  // The marker counts at the end of the reply, even with trailing whitespace, or alone on a line
  // with blanks around it; any text after it on its line disqualifies it.
  const Case cases[] = {
      {"ends the reply after text", "All finished. <<DONE>>", true},
      {"ends the reply on its own line", "All finished.\n<<DONE>>\n\n", true},
      {"own line in the middle, blanks around", "Summary\n  <<DONE>>\t\r\nmore text", true},
      {"followed by text on its line", "<<DONE>> but wait\nmore", false},
      {"absent", "done", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_has_done_marker(c.text), c.expected);
  }
}

TEST(JsonActionLooksTruncated, OpenBracesAndStrings) {
  struct Case {
    std::string_view name, text;
    bool expected;
  };
  // A reply looks cut off when a brace stays open or a string is unterminated. Extra closing
  // braces never push the depth below zero, and a stray quote after a complete object still counts
  // as an open string.
  const Case cases[] = {
      {"no brace", "just \"prose", false},
      {"complete", R"({"a":{"b":"}"}})", false},
      {"open object", R"({"a":{"b":1})", true},
      {"inside a string", R"({"a":"b)", true},
      {"escape at the end", "{\"a\":\"b\\", true},
      {"closing braces never go below zero", "}} {\"a\":1}", false},
      {"stray quote after the object", R"({"a":1} it's "x)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_action_looks_truncated(c.text), c.expected);
  }
}

TEST(NormalizeActionObject, NeedsAnObjectWithKeys) {
  // Arrays, strings and an empty object are all rejected.
  EXPECT_FALSE(normalize_action_object(Json::array({1})));
  EXPECT_FALSE(normalize_action_object(Json("read_file")));
  EXPECT_FALSE(normalize_action_object(Json::object()));
  // An empty tool name is still a name.
  const auto action = normalize_action_object(Json{{"tool", ""}});
  ASSERT_TRUE(action && action->as_tool());
  EXPECT_EQ(action->as_tool()->tool, "");
  EXPECT_EQ(action->as_tool()->args, Json::object());
}

TEST(CallSignature, KeyOrderDoesNotCount) {
  // The signature is the tool name, "|", then the arguments with their keys sorted, so the same
  // call always gives the same text whatever its key order.
  EXPECT_EQ(call_signature("grep", Json::parse(R"({"b":1,"a":[true]})")), R"(grep|{"a":[true],"b":1})");
}

}  // namespace
}  // namespace morvaine::agent_runtime
