// The fixed catalogue lines of the tools the agent loop carries out itself, copied
// from their reference (tests/data/prompts/catalogue_lines.md).
#include "fixed_texts.hpp"

namespace morvaine::agent_runtime::detail {

// Appended after the host's tool lines in every catalogue, with no line break of its own. The
// escaped quotes make the args example reach the model as literal JSON.
const std::string_view kAskQuestionLine =
    "- ask_question: Ask the user a question with 2–4 options when you need a decision before continuing. args: {\"question\":\"…\",\"options\":[\"…\"],\"allow_custom\":true}. To ask several related decisions at once, pass {\"questions\":[{\"question\":\"…\",\"options\":[\"…\"],\"allow_custom\":true}, …]} instead — the user answers each in one card. The user's choice(s) are returned as the observation.";

// Always follows the ask line, separated from it by one line break.
const std::string_view kUpdateTodosLine =
    "- update_todos: Publish or update the task checklist. args: {\"items\":[{\"title\":\"…\",\"status\":\"pending|in_progress|completed|failed\"}]}. Keep exactly one item in_progress.";

// Appended last, after a line break, and only when sub-agents are offered. When it is present, the
// catalogue ends with it.
const std::string_view kLaunchSubagentLine =
    "- launch_subagent: Delegate independent, self-contained work to sub-agents that run in parallel, each with its own context and the same tools. Use it for a big task that splits cleanly (e.g. researching two areas at once), not for small or sequential steps. args: {\"agents\":[{\"name\":\"short title\",\"goal\":\"complete instructions: what to do, what to report back, and whether it may edit files\"}]} (at most 4). A sub-agent sees only its goal, never this conversation, so make each goal self-contained. The observation is each sub-agent's final report.";

}  // namespace morvaine::agent_runtime::detail
