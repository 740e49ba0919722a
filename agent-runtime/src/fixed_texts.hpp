#pragma once
//! The fixed prompt texts in their stored form. Callers cut trailing white space from
//! the CR LF texts before use (see prompts.cpp); the stored form is kept so the texts
//! stay comparable byte for byte with their reference.

#include <array>
#include <string_view>

namespace morvaine::agent_runtime::detail {

struct ModePrompt {
  std::string_view name;
  std::string_view text;
};

extern const std::string_view kIdentityText;       // CR LF, ends with one CR LF
extern const std::string_view kMainPrompt;         // CR LF, ends with one CR LF
extern const std::string_view kNarrationPrompt;    // CR LF, ends with one CR LF
extern const std::string_view kAutopilotParagraph;  // LF, used exactly as stored
extern const std::string_view kOutputContract;     // LF, no break after the last line
//! In the order the modes are offered: ask, plan, test, build, debug, review,
//! refactor, multitask, orchestrate. Each is CR LF and ends with one CR LF.
extern const std::array<ModePrompt, 9> kModePrompts;

//! The catalogue lines of the loop's own tools, one line each without a line break.
extern const std::string_view kAskQuestionLine;
extern const std::string_view kUpdateTodosLine;
extern const std::string_view kLaunchSubagentLine;

}  // namespace morvaine::agent_runtime::detail
