/*
 * Checks the fixed prompt texts and the composed system prompt against reference files in the test
 * data's prompts folder. The reference markdown gives each text as numbered, quoted lines, with
 * stated byte and line counts. Helpers find a heading, collect the numbered lines after it,
 * unquote them and join them with the line break the stored text uses, so each constant can be
 * compared byte for byte along with its stated sizes. Other tests pin the CR LF shape and heading
 * order of the authored prompts, the golden outputs of compose_system_prompt, and exact-name
 * lookup of mode prompts.
 */
#include <filesystem>
#include <fstream>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixed_texts.hpp"
#include "morvaine/agent_runtime/prompts.hpp"

namespace morvaine::agent_runtime {
namespace {

namespace fs = std::filesystem;

std::string read_data(const std::string& name) {
  // Binary mode keeps CR bytes, which several stored texts need in order to compare exactly.
  std::ifstream in(fs::path(MORVAINE_TEST_DATA_DIR) / "prompts" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline splits only at LF, so a CR before it stays in the line, and a final line break adds no
  // empty line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Inside a quoted reference line \" stands for a double quote and \\ for a backslash.
std::string unquote(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
    out.push_back(s[i]);
  }
  return out;
}

// "12. text" -> "text"; nothing for any other line.
std::optional<std::string> numbered_item(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  // Needs at least one digit directly followed by ". ".
  if (i == 0 || line.compare(i, 2, ". ") != 0) return std::nullopt;
  return line.substr(i + 2);
}

// The number inside `line` right after `before`.
std::size_t number_after(const std::string& line, std::string_view before) {
  const std::size_t at = line.find(before);
  EXPECT_NE(at, std::string::npos) << line;
  // stoul reads the leading digits and stops at the first non-digit, e.g. "310 bytes stored, 6
  // lines" gives 310.
  return std::stoul(line.substr(at + before.size()));
}

// The numbered lines that follow the heading line `first`, joined with `br`.
std::string numbered_block(const std::vector<std::string>& lines, std::size_t first,
                           std::string_view br, std::size_t& count) {
  // Blank lines after the heading are skipped; collection stops at the first line that is not a
  // numbered item. "(empty line)" adds no text but still gets a separator and is counted, which
  // produces an empty line in the joined text. Every other item must be wrapped in double quotes,
  // which are stripped before unquoting.
  std::string out;
  count = 0;
  std::size_t i = first + 1;
  while (i < lines.size() && lines[i].empty()) ++i;
  for (; i < lines.size() && numbered_item(lines[i]); ++i) {
    if (count++ > 0) out.append(br);
    const std::string body = *numbered_item(lines[i]);
    if (body != "(empty line)") {
      EXPECT_TRUE(body.size() >= 2 && body.front() == '"' && body.back() == '"') << body;
      out.append(unquote(std::string_view(body).substr(1, body.size() - 2)));
    }
  }
  return out;
}

std::size_t find_line(const std::vector<std::string>& lines, std::string_view prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) return i;
  }
  ADD_FAILURE() << "no line " << prefix;
  return 0;
}

TEST(FixedTexts, MatchTheirReferenceByteForByte) {
  const auto lines = lines_of(read_data("fixed_texts.md"));
  std::size_t count = 0;

  // Identity lines are joined with CR LF and end with one more, giving 10 lines and 666 bytes.
  const std::string identity = numbered_block(lines, find_line(lines, "*Identity text*"), "\r\n", count) + "\r\n";
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(identity.size(), 666u);
  EXPECT_EQ(detail::kIdentityText, identity);

  // The output contract is joined with LF and has no final break: 27 lines and 1623 bytes.
  const std::string contract = numbered_block(lines, find_line(lines, "*Output contract*"), "\n", count);
  EXPECT_EQ(count, 27u);
  EXPECT_EQ(contract.size(), 1623u);
  EXPECT_EQ(detail::kOutputContract, contract);
  EXPECT_NE(contract.find("- Finish:      {"), std::string::npos);

  const std::string& autopilot_line = lines[find_line(lines, "*Autopilot paragraph*")];
  const std::string lead = "the line \"# Autopilot\", an LF, the line \"";
  const std::string trail = "\", and a final LF.";
  const std::size_t from = autopilot_line.find(lead);
  ASSERT_NE(from, std::string::npos);
  ASSERT_TRUE(autopilot_line.ends_with(trail));
  // The quoted part lies between lead and trail; the stored paragraph adds a leading LF, the
  // heading line and a final LF, 257 bytes in all.
  const std::string quoted = autopilot_line.substr(from + lead.size(),
                                                   autopilot_line.size() - trail.size() - from - lead.size());
  const std::string autopilot = "\n# Autopilot\n" + unquote(quoted) + "\n";
  EXPECT_EQ(autopilot.size(), 257u);
  EXPECT_EQ(detail::kAutopilotParagraph, autopilot);

  std::size_t modes = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Mode "ask" (310 bytes stored, 6 lines):
    if (!lines[i].starts_with("Mode \"")) continue;
    // Skips the 6 characters of Mode " and reads up to the closing quote.
    const std::string name = lines[i].substr(6, lines[i].find('"', 6) - 6);
    SCOPED_TRACE(name);
    const std::string text = numbered_block(lines, i, "\r\n", count) + "\r\n";
    // The line count is stated after "bytes stored, " and the byte size right after the name's
    // closing quote and " (".
    EXPECT_EQ(count, number_after(lines[i], "bytes stored, "));
    EXPECT_EQ(text.size(), number_after(lines[i], name + "\" ("));
    // kModePrompts must list the modes in the same order as the reference file.
    ASSERT_LT(modes, detail::kModePrompts.size());
    EXPECT_EQ(detail::kModePrompts[modes].name, name);
    EXPECT_EQ(detail::kModePrompts[modes].text, text);
    ++modes;
  }
  EXPECT_EQ(modes, 9u);
}

TEST(FixedTexts, CatalogueLinesMatchTheirReference) {
  // Lines of the form:   - `ask_question` (392 bytes): "- ask_question: ..."
  const auto lines = lines_of(read_data("catalogue_lines.md"));
  const std::string_view expected_names[] = {"ask_question", "update_todos", "launch_subagent"};
  const std::string_view stored[] = {detail::kAskQuestionLine, detail::kUpdateTodosLine, detail::kLaunchSubagentLine};
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& line = lines[i];
    SCOPED_TRACE(expected_names[i]);
    EXPECT_TRUE(line.starts_with("  - `" + std::string(expected_names[i]) + "` ("));
    const std::size_t open = line.find(": \"");
    ASSERT_NE(open, std::string::npos);
    ASSERT_TRUE(line.ends_with("\""));
    // open + 3 skips the colon, space and opening quote; the length also drops the closing quote.
    const std::string text = unquote(std::string_view(line).substr(open + 3, line.size() - open - 4));
    EXPECT_EQ(text.size(), number_after(line, "` ("));
    EXPECT_EQ(stored[i], text);
    // Each catalogue entry must be a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(FixedTexts, AuthoredPromptsKeepTheirShape) {
  for (auto text : {detail::kMainPrompt, detail::kNarrationPrompt}) {
    // Each authored prompt ends in exactly one CR LF, and every LF anywhere in it must follow a
    // CR.
    EXPECT_TRUE(text.ends_with("\r\n"));
    EXPECT_FALSE(text.ends_with("\r\n\r\n"));
    // Every line break is CR LF.
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << i;
    }
  }
  const std::string main(detail::kMainPrompt);
  std::size_t at = 0;
  for (const char* heading :
       {"\r\n# Agency\r\n", "\r\n# Planning and tracking\r\n", "\r\n# Memory\r\n", "\r\n# Gathering context\r\n",
        "\r\n# Using tools\r\n", "\r\n## When an observation cannot be trusted\r\n", "\r\n# Long-running commands\r\n",
        "\r\n# Editing code\r\n", "\r\n# Verifying\r\n", "\r\n## Correcting yourself\r\n",
        "\r\n# Talking to the user\r\n", "\r\n# Boundaries\r\n"}) {
    // Each search starts where the previous heading was found, so the headings must appear in this
    // order.
    const std::size_t found = main.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found;
  }
  // These sentences may sit anywhere in the main prompt.
  for (const char* quote : {"the user is not watching every step and cannot answer questions mid-run.",
                            "This costs one cheap command and removes nearly every retraction.",
                            "`run_terminal` blocks for at most 10 minutes and then kills the command."}) {
    EXPECT_NE(main.find(quote), std::string::npos) << quote;
  }
  const std::string narration(detail::kNarrationPrompt);
  EXPECT_TRUE(narration.starts_with("# Narration behaviour\r\n"));
  EXPECT_NE(narration.find("You are not writing one wall of text at the end."), std::string::npos);
  at = 0;
  for (const char* heading :
       {"## Cadence per turn", "## Micro-status (present-continuous, one word)",
        "## Round summaries (past tense, after a group of reads/searches)", "## Thinking channel",
        "## Host-rendered structure (you shape it, you don't type it)", "## Operation rows",
        "## Interactive tools — call them, do not fake them", "## Permission / risky operations",
        "## In-chat terminal", "## Final answer"}) {
    // Each narration heading must be a whole line, with CR LF on both sides, and appear in this
    // order.
    const std::size_t found = narration.find(std::string("\r\n") + heading + "\r\n", at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found;
  }
}

// Catalogue text passed as the tool list to every compose call below; the golden files must match
// output built from it.
const std::string kCatalogue =
    "- grep: Search file contents.\n- ask_question: (fixed line)\n- update_todos: (fixed line)";

TEST(ComposeSystemPrompt, MatchesGoldenTexts) {
  // Compared byte for byte with the golden files, with no mode and then with the review mode plus
  // autopilot.
  EXPECT_EQ(compose_system_prompt("lead", "engineer", std::nullopt, false, kCatalogue),
            read_data("system_prompt_plain.txt"));
  // A name with a double quote and a line break goes in unchanged.
  EXPECT_EQ(compose_system_prompt("Reviewer \"R\"\nTwo", "qa", std::string("review"), true, kCatalogue),
            read_data("system_prompt_review_autopilot.txt"));
}

TEST(ComposeSystemPrompt, SlotsBetweenNarrationAndRunLine) {
  const std::string narration(narration_prompt_text());
  const std::string review(*mode_prompt("review"));
  // Returns the text between the end of the narration prompt and the line "You are operating as".
  const auto tail_after_narration = [&](const std::string& prompt) {
    const std::size_t at = prompt.find(narration);
    EXPECT_NE(at, std::string::npos);
    const std::size_t end = prompt.find("You are operating as");
    return prompt.substr(at + narration.size(), end - at - narration.size());
  };
  // With no mode only a blank line follows the narration; a mode adds its text between blank
  // lines. With autopilot, the paragraph's own leading and trailing LF stand in for part of those
  // blank lines.
  EXPECT_EQ(tail_after_narration(compose_system_prompt("a", "b", std::nullopt, false, kCatalogue)), "\n\n");
  EXPECT_EQ(tail_after_narration(compose_system_prompt("a", "b", std::string("review"), false, kCatalogue)),
            "\n\n" + review + "\n\n");
  EXPECT_EQ(tail_after_narration(compose_system_prompt("a", "b", std::string("review"), true, kCatalogue)),
            "\n\n" + review + "\n" + std::string(autopilot_paragraph()) + "\n");

  const std::string plain = compose_system_prompt("a", "b", std::nullopt, false, kCatalogue);
  // The prompt opens with the identity text and a blank line, and ends with "\nstring.".
  EXPECT_TRUE(plain.starts_with(std::string(identity_text()) + "\n\n"));
  EXPECT_TRUE(std::string(identity_text()).ends_with("your work before you call it done."));
  EXPECT_TRUE(plain.ends_with("\nstring."));
}

TEST(ModePrompt, ExactModeNamesOnly) {
  // Every listed mode has a prompt, and none of them ends with a line break.
  for (auto name : kModeNames) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(mode_prompt(name).has_value());
    EXPECT_FALSE(mode_prompt(name)->ends_with("\n"));
  }
  // Lookup is exact: a change of case, added blanks or an empty name finds nothing, and compose
  // then builds the same prompt as with no mode.
  for (std::string_view other : {"Ask", "asking", " ask", "", "ask "}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(mode_prompt(other).has_value());
    const std::string prompt = compose_system_prompt("a", "b", std::string(other), false, kCatalogue);
    EXPECT_EQ(prompt, compose_system_prompt("a", "b", std::nullopt, false, kCatalogue));
  }
}

}  // namespace
}  // namespace morvaine::agent_runtime
