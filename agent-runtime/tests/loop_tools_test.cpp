/*
 * Tests the lenient argument and result helpers the agent loop uses for its built-in tools:
 * question arguments and answers, checklist updates, subagent specs, and the risk label and
 * command text of a tool call. Each test feeds hand-written JSON through one helper and compares
 * it with exact JSON, strings or structs, so every fallback text, default and cap is pinned down.
 * No test shares state with another.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvaine/agent_runtime/loop_tools.hpp"

namespace morvaine::agent_runtime {
namespace {

// Thin wrapper so every case can be written as a raw JSON literal.
Json parse(std::string_view text) { return Json::parse(text); }

TEST(ParseQuestionArgs, LenientFields) {
  // A non-string question becomes "(no question)", and allow_custom defaults to true. String
  // options and objects with a label keep their text, an object without a label gets an empty
  // label, and any other scalar becomes its JSON text, so 3 gives "3" and null gives "null".
  EXPECT_EQ(parse_question_args(parse(R"j({"question":5,"options":["Yes",{"label":"No"},{"x":1},3,true,null]})j")),
            parse(R"j({"question":"(no question)","allow_custom":true,
                      "options":[{"label":"Yes"},{"label":"No"},{"label":""},{"label":"3"},{"label":"true"},
                                 {"label":"null"}]})j"));
  // An empty question string is kept rather than replaced, an explicit allow_custom false is kept,
  // and options that are not an array become an empty list.
  EXPECT_EQ(parse_question_args(parse(R"j({"question":"","options":"a","allow_custom":false})j")),
            parse(R"j({"question":"","options":[],"allow_custom":false})j"));
  // Arguments that are not an object fall back to every default at once.
  EXPECT_EQ(parse_question_args(parse(R"j(["q"])j")),
            parse(R"j({"question":"(no question)","options":[],"allow_custom":true})j"));
}

TEST(QuestionAnswers, NormalizedAndAsText) {
  // Two questions of two options each; the answer at index i is looked up in labels[i].
  const std::vector<std::vector<std::string>> labels = {{"a", "b"}, {"c", "d"}};
  struct Case {
    std::string_view name, reply;
    std::vector<std::string> texts;
  };
  // Traces: choice 1 on question 0 gives "b"; 5 and -1 are out of range; 1.0 is rejected as not an
  // integer while 0 on question 1 gives "c"; an empty custom falls back to its choice; a reply
  // shorter than the question count pads with "(no response)".
  const Case cases[] = {
      {"choice and custom", R"j({"answers":[{"choice":1},{"custom":"blue"}]})j", {"b", "blue"}},
      {"choice out of range or negative", R"j({"answers":[{"choice":5},{"choice":-1}]})j",
       {"(no response)", "(no response)"}},
      {"fractional choice", R"j({"answers":[{"choice":1.0},{"choice":0}]})j", {"(no response)", "c"}},
      {"empty custom falls back to the choice", R"j({"answers":[{"custom":"","choice":0}]})j", {"a", "(no response)"}},
      {"empty answer object, bare answer", R"j({"answers":[{}],"answer":"x"})j", {"x", "(no response)"}},
      {"bare empty answer", R"j({"answer":""})j", {"", "(no response)"}},
      {"not an object", R"j("go")j", {"(no response)", "(no response)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answers_as_text(parse(c.reply), labels), c.texts);
  }

  // A bare "answer" fills slot 0 as a custom answer with choice -1, and the other slots up to the
  // count of 3 are null.
  EXPECT_EQ(normalize_question_answers(parse(R"j({"answer":"go"})j"), 3),
            parse(R"j([{"choice":-1,"custom":"go"},null,null])j"));
  EXPECT_EQ(answers_as_text(parse(R"j({"answer":"go"})j"), {{}, {}, {}}),
            (std::vector<std::string>{"go", "(no response)", "(no response)"}));
  // When "answers" is a list with a usable entry the bare "answer" is ignored, and a non-object
  // entry ("x") becomes null.
  EXPECT_EQ(normalize_question_answers(parse(R"j({"answers":[{"choice":0},"x"],"answer":"y"})j"), 2),
            parse(R"j([{"choice":0},null])j"));
}

TEST(TodosUpdate, CountsAndCurrentItem) {
  // done counts "completed" entries, total counts every entry including the bare string, and
  // current is the title of the first "in_progress" entry.
  const Json items = parse(R"j([{"title":"A","status":"completed"},{"title":"B","status":"in_progress"},"bare"])j");
  auto update = todos_update(Json{{"items", items}});
  EXPECT_EQ(update.text, "Checklist updated (1/3 done). Now working on: B.");
  // The event carries the items exactly as given.
  EXPECT_EQ(update.event.items, items);
  EXPECT_EQ(update.event.done, 1u);
  EXPECT_EQ(update.event.total, 3u);
  EXPECT_EQ(update.event.current, "B");

  // The first in-progress item decides, even without a title.
  update = todos_update(parse(R"j({"items":[{"status":"in_progress"},{"title":"C","status":"in_progress"}]})j"));
  EXPECT_EQ(update.text, "Checklist updated (0/2 done).");
  EXPECT_FALSE(update.event.current.has_value());

  // Items that are not a list count as 0/0, yet the event still keeps the raw value.
  update = todos_update(parse(R"j({"items":"not a list"})j"));
  EXPECT_EQ(update.text, "Checklist updated (0/0 done).");
  EXPECT_EQ(update.event.items, Json("not a list"));

  // Null arguments give an empty items array.
  update = todos_update(Json(nullptr));
  EXPECT_EQ(update.event.items, Json::array());
  EXPECT_EQ(update.event.total, 0u);
}

TEST(ParseSubagentSpecs, AtMostFourWithGoals) {
  // A top-level goal is trimmed and makes one spec, named "Subagent 1".
  EXPECT_EQ(parse_subagent_specs(parse(R"j({"goal":"  audit the parser  "})j")),
            (std::vector<SubagentSpec>{{"Subagent 1", "audit the parser"}}));
  const std::string long_name(70, 'n');
  // Trace: the blank goal is dropped, "First" is trimmed, the 70-character name is cut to 60, a
  // non-string name gets "Subagent 3", the non-object entry is dropped, g4 gets "Subagent 4"
  // (numbered by position in the result, not in the input), and g5 falls past the cap of four.
  const Json args = {{"agents",
                      Json::array({Json{{"goal", "   "}}, Json{{"name", "  First  "}, {"goal", "g1"}},
                                   Json{{"name", long_name}, {"goal", "g2"}}, Json{{"name", 5}, {"goal", "g3"}},
                                   Json("not an object"), Json{{"goal", "g4"}}, Json{{"goal", "g5"}}})}};
  EXPECT_EQ(parse_subagent_specs(args), (std::vector<SubagentSpec>{{"First", "g1"},
                                                                   {std::string(60, 'n'), "g2"},
                                                                   {"Subagent 3", "g3"},
                                                                   {"Subagent 4", "g4"}}));
  EXPECT_TRUE(parse_subagent_specs(parse(R"j({"agents":[]})j")).empty());
}

TEST(ToolClassifiers, RiskAndCommandText) {
  using tool_host::ToolTraits;
  // Command runners and MCP tools rate as remote changes and file writers as local ones;
  // inspectors and command watchers get no label.
  EXPECT_EQ(tool_risk_label(ToolTraits::command_runner()), "modifies_remote");
  EXPECT_EQ(tool_risk_label(ToolTraits::file_writer()), "modifies_local");
  EXPECT_EQ(tool_risk_label(ToolTraits::mcp()), "modifies_remote");
  EXPECT_FALSE(tool_risk_label(ToolTraits::inspector()).has_value());
  EXPECT_FALSE(tool_risk_label(ToolTraits::command_watcher()).has_value());

  // A non-string "command" yields "(command)" even when "cmd" exists; "cmd" is used only when
  // "command" is absent; an empty command string stays empty; arguments that are not an object
  // yield "(command)".
  EXPECT_EQ(tool_command_text(parse(R"j({"command":["ls"],"cmd":"make"})j")), "(command)");
  EXPECT_EQ(tool_command_text(parse(R"j({"cmd":"make"})j")), "make");
  EXPECT_EQ(tool_command_text(parse(R"j({"command":"ls","cmd":"make"})j")), "ls");
  EXPECT_EQ(tool_command_text(parse(R"j({"command":""})j")), "");
  EXPECT_EQ(tool_command_text(parse(R"j("ls")j")), "(command)");
}

}  // namespace
}  // namespace morvaine::agent_runtime
