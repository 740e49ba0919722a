/*
 * Table-driven checks of the model limit lookup, the subagent permission rule, the tool catalogue
 * text and the memory preamble, each checked through exact outputs for sample inputs.
 */
#include <string>

#include <gtest/gtest.h>

#include "morvaine/agent_runtime/catalogue.hpp"
#include "morvaine/agent_runtime/limits.hpp"

namespace morvaine::agent_runtime {
namespace {

TEST(ModelLimits, FamiliesInOrder) {
  struct Case {
    std::string_view id;
    ModelLimits expected;
  };
  // The rows show that ids match without regard to letter case, that "auto" alone differs from ids
  // that only start with it, that "velkor-" differs from a bare "velkor", and that an empty id
  // gets 128000/8192.
  const Case cases[] = {
      {"auto", {200000, 8192}},
      {"AUTO", {200000, 8192}},
      {"Auto", {200000, 8192}},
      {"auto-x", {128000, 8192}},
      {"autopilot", {128000, 8192}},
      {"velkor-", {200000, 8192}},
      {"velkor", {128000, 8192}},
      {"VELKOR-QUON-1.0", {200000, 8192}},
      {"velkor-velto-1.0", {200000, 8192}},
      {"GPT-5-mini", {400000, 128000}},
      {"gpt-5-o3", {400000, 128000}},  // the first matching row wins
      {"gpt-4.1-nano", {1047576, 32768}},
      {"my-o3-model", {200000, 100000}},
      {"claude-opus-4", {200000, 32000}},
      {"claude-3-5-sonnet", {200000, 64000}},
      {"claude-3-5-haiku", {200000, 8192}},
      {"gemini-2.5-flash", {1048576, 65536}},
      {"grok-4", {256000, 32768}},
      {"kimi-k2-instruct", {256000, 16384}},
      {"kimi-latest", {128000, 8192}},
      {"moonshot-v1", {128000, 8192}},
      {"deepseek-chat", {128000, 8192}},
      {"deepseek-reasoner", {131072, 65536}},
      {"qwen3-coder", {262144, 32768}},
      {"", {128000, 8192}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const ModelLimits got = model_limits(c.id);
    EXPECT_EQ(got.context_window, c.expected.context_window);
    EXPECT_EQ(got.max_output, c.expected.max_output);
    // Every row also keeps max_output at no more than half the context window.
    EXPECT_LE(got.max_output, got.context_window / 2);
  }
}

TEST(SubagentsAllowed, ByDepthAndModelId) {
  // For these ids, subagents are allowed at depth 0 and refused at depth 1.
  for (std::string_view id : {"auto", "velkor-vant-1.0", "velkor-quon-1.0", "velkor-brisane-1.0", "claude-sonnet-4",
                              "o3-mini", "deepseek-chat", "qwen3-coder", "GPT-5"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(subagents_allowed_for(0, id));
    EXPECT_FALSE(subagents_allowed_for(1, id));
  }
  // These ids are refused even at depth 0, including an empty id and one ending in ":free".
  for (std::string_view id : {"velkor-velto-1.0", "claude-3-5-haiku", "gpt-4o-mini", "gpt-5-nano", "gpt-4o",
                              "gemini-2.5-flash", "gemini-2.5-flash-lite", "some-model:free", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(subagents_allowed_for(0, id));
  }
}

TEST(CatalogueText, RegistryLinesThenFixedLines) {
  // With no registry entries, only the fixed lines remain; launch_subagent_line is added only when
  // the flag is true.
  EXPECT_EQ(catalogue_text({}, false), std::string(ask_question_line()) + "\n" + std::string(update_todos_line()));
  EXPECT_EQ(catalogue_text({}, true), std::string(ask_question_line()) + "\n" + std::string(update_todos_line()) +
                                          "\n" + std::string(launch_subagent_line()));
  // Registry lines keep the given order ("Zeta" before "alpha") as "- name: description", with the
  // description copied as is, an embedded newline included.
  const std::string text = catalogue_text({{"Zeta", "z"}, {"alpha", ""}, {"grep", "two\nlines"}}, false);
  EXPECT_EQ(text, "- Zeta: z\n- alpha: \n- grep: two\nlines\n" + std::string(ask_question_line()) + "\n" +
                      std::string(update_todos_line()));
  // Pins the lengths of the fixed lines, so any change to their wording shows up here.
  EXPECT_EQ(ask_question_line().size(), 392u);
  EXPECT_EQ(update_todos_line().size(), 171u);
  EXPECT_EQ(launch_subagent_line().size(), 548u);
}

TEST(MemorySection, DigestBeforeMessage) {
  // Without a digest the message is returned unchanged. With one, a header and guidance come
  // first, then a blank line, the digest, another blank line and the message.
  EXPECT_EQ(memory_section(std::nullopt, "Begin. Goal: x"), "Begin. Goal: x");
  EXPECT_EQ(memory_section(std::string("## /memories/a.md\nnote"), "Begin. Goal: x"),
            "# Memory (persistent notes \u2014 always in context)\n"
            "These are your saved notes across sessions. Consult them before acting and keep them current with "
            "the memory tool.\n\n## /memories/a.md\nnote\n\nBegin. Goal: x");
}

}  // namespace
}  // namespace morvaine::agent_runtime
