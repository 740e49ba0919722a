/*
 * Turns the JSON arguments and replies of the loop's own tools into the shapes the loop uses: a
 * question with labelled options, the user's answers as indexed objects or as text, a checklist
 * update with its counts, the sub-agent specs, and the risk label and command text of a call.
 * Every reader goes through `member` and `string_member`, which give null for a non-object value
 * or for a missing or mistyped key, so malformed input falls back to defaults.
 * `apply_todos_update` is the one function with a side effect: it publishes the checklist event of
 * the run's agent and returns the observation text.
 */
#include "morvaine/agent_runtime/loop_tools.hpp"

#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/agent_runtime/step_groups.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::agent_runtime {
namespace {

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& value, std::string_view key) {
  const Json* v = member(value, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The object at index i of the reply's "answers" array, if there is one.
const Json* answer_object(const Json& reply, std::size_t i) {
  const Json* answers = member(reply, "answers");
  if (answers == nullptr || !answers->is_array() || i >= answers->size()) return nullptr;
  const Json& entry = (*answers)[i];
  return entry.is_object() ? &entry : nullptr;
}

}  // namespace

Json parse_question_args(const Json& spec) {
  Json out = Json::object();
  const std::string* question = string_member(spec, "question");
  // A missing or non-string question becomes "(no question)".
  out["question"] = question != nullptr ? *question : std::string("(no question)");
  Json options = Json::array();
  // Each option becomes {"label": ...}: a string as it is, an object by its string "label" (empty
  // when there is none), any other value as its compact JSON text; a non-array "options" gives an
  // empty list.
  if (const Json* list = member(spec, "options"); list != nullptr && list->is_array()) {
    for (const Json& option : *list) {
      std::string label;
      if (option.is_string()) {
        label = option.get<std::string>();
      } else if (option.is_object()) {
        if (const std::string* l = string_member(option, "label")) label = *l;
      } else {
        label = platform::to_compact(option);
      }
      options.push_back(Json{{"label", std::move(label)}});
    }
  }
  out["options"] = std::move(options);
  const Json* allow = member(spec, "allow_custom");
  // Only a JSON boolean can turn custom answers off; a missing value, or "false" written as a
  // string, yields true.
  out["allow_custom"] = allow != nullptr && allow->is_boolean() ? allow->get<bool>() : true;
  return out;
}

// Always gives exactly `question_count` entries: the i-th object of "answers" as it is; otherwise,
// for the first question only, a bare string "answer" as a custom answer with choice -1; otherwise
// null.
Json normalize_question_answers(const Json& reply, std::size_t question_count) {
  Json out = Json::array();
  for (std::size_t i = 0; i < question_count; ++i) {
    if (const Json* answer = answer_object(reply, i)) {
      out.push_back(*answer);
    } else if (const std::string* s = i == 0 ? string_member(reply, "answer") : nullptr) {
      out.push_back(Json{{"choice", -1}, {"custom", *s}});
    } else {
      out.push_back(nullptr);
    }
  }
  return out;
}

std::vector<std::string> answers_as_text(const Json& reply,
                                         const std::vector<std::vector<std::string>>& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const Json* answer = answer_object(reply, i);
    // An answer object counts only when it is non-empty, and a non-empty "custom" string wins over
    // "choice".
    if (answer != nullptr && !answer->empty()) {
      const std::string* custom = string_member(*answer, "custom");
      if (custom != nullptr && !custom->empty()) {
        out.push_back(*custom);
        continue;
      }
      const Json* choice = member(*answer, "choice");
      if (choice != nullptr && (choice->is_number_integer() || choice->is_number_unsigned())) {
        // A choice is used only when it indexes this question's labels, with signed values checked
        // to be non-negative first; with three labels, 2 gives the third label, while -1 or 3 fall
        // through to the fallback.
        const bool in_range = choice->is_number_unsigned()
                                  ? choice->get<std::uint64_t>() < labels[i].size()
                                  : choice->get<std::int64_t>() >= 0 &&
                                        static_cast<std::uint64_t>(choice->get<std::int64_t>()) <
                                            labels[i].size();
        if (in_range) {
          out.push_back(labels[i][static_cast<std::size_t>(choice->get<std::int64_t>())]);
          continue;
        }
      }
    }
    // Fallback for a question without a usable answer: the first question may take the reply's
    // bare "answer" string, and every other case reads "(no response)".
    const std::string* bare = i == 0 && reply.is_object() && !reply.empty() ? string_member(reply, "answer") : nullptr;
    out.push_back(bare != nullptr ? *bare : std::string("(no response)"));
  }
  return out;
}

TodosUpdate todos_update(const Json& args) {
  TodosUpdate update;
  const Json* items = member(args, "items");
  // A missing "items" becomes an empty array; a present non-array value is published as it is but
  // counts nothing.
  update.event.items = items != nullptr ? *items : Json::array();
  std::uint32_t total = 0;
  std::uint32_t done = 0;
  if (update.event.items.is_array()) {
    bool current_seen = false;
    // `total` counts every item, even one without a string status; only the first "in_progress"
    // item names the current task.
    for (const Json& item : update.event.items) {
      ++total;
      const std::string* status = string_member(item, "status");
      if (status == nullptr) continue;
      if (*status == "completed") ++done;
      if (*status == "in_progress" && !current_seen) {
        current_seen = true;
        if (const std::string* title = string_member(item, "title")) update.event.current = *title;
      }
    }
  }
  update.event.done = done;
  update.event.total = total;
  // Three items, one "completed" and one "in_progress" titled "Tests", give "Checklist updated
  // (1/3 done). Now working on: Tests."
  update.text = "Checklist updated (" + std::to_string(done) + "/" + std::to_string(total) + " done).";
  if (update.event.current) update.text += " Now working on: " + *update.event.current + ".";
  return update;
}

std::string apply_todos_update(const AgentRun& run, const Json& args) {
  TodosUpdate update = todos_update(args);
  emit_event(run, run.config.agent_id, std::move(update.event));
  return std::move(update.text);
}

std::vector<SubagentSpec> parse_subagent_specs(const Json& args) {
  std::vector<const Json*> candidates;
  // An "agents" array is read element by element; without one, the arguments themselves are taken
  // as a single spec.
  if (const Json* agents = member(args, "agents"); agents != nullptr && agents->is_array()) {
    for (const Json& a : *agents) candidates.push_back(&a);
  } else {
    candidates.push_back(&args);
  }
  std::vector<SubagentSpec> specs;
  for (const Json* candidate : candidates) {
    // At most `kMaxSubagentsPerCall` specs are kept; valid candidates after that are dropped.
    if (specs.size() == kMaxSubagentsPerCall) break;
    const std::string* goal = string_member(*candidate, "goal");
    // Entries with a missing, non-string or blank goal are skipped and do not take a number.
    if (goal == nullptr) continue;
    const std::string_view trimmed_goal = platform::trim(*goal);
    if (trimmed_goal.empty()) continue;
    std::string name;
    if (const std::string* n = string_member(*candidate, "name")) {
      name = std::string(platform::take_chars(platform::trim(*n), 60));
    }
    // Default names count the specs kept so far, so when the first entry is skipped the next
    // unnamed one is still "Subagent 1".
    if (name.empty()) name = "Subagent " + std::to_string(specs.size() + 1);
    specs.push_back(SubagentSpec{std::move(name), std::string(trimmed_goal)});
  }
  return specs;
}

// File paths map to "modifies_local", commands and named tools to "modifies_remote", and a tool
// with no approval subject has no label.
std::optional<std::string_view> tool_risk_label(const tool_host::ToolTraits& traits) {
  switch (traits.approval) {
    case tool_host::ApprovalSubject::None: return std::nullopt;
    case tool_host::ApprovalSubject::FilePath: return "modifies_local";
    case tool_host::ApprovalSubject::Command:
    case tool_host::ApprovalSubject::ToolName: return "modifies_remote";
  }
  return std::nullopt;
}

std::string tool_command_text(const Json& args) {
  // "cmd" is read only when "command" is absent; a present "command" that is not a string gives
  // "(command)" without looking at "cmd".
  const Json* value = member(args, "command");
  if (value == nullptr) value = member(args, "cmd");
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  return "(command)";
}

}  // namespace morvaine::agent_runtime
