#pragma once
//! The agent action protocol: the one JSON action object a model writes per turn, and
//! the tolerant reader that turns whatever the model actually wrote into at most one
//! action.
//!
//! Every function here is pure: no state, no events, no errors. Text that yields no
//! action gives nothing, and the agent loop decides what nothing means.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvaine/platform/json.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::agent_runtime {

using platform::Json;

//! One call of a parallel batch.
struct BatchCall {
  std::string tool;
  Json args;

  friend bool operator==(const BatchCall&, const BatchCall&) = default;
};

//! One action of the model, tagged by "action" in its JSON form.
struct AgentAction {
  struct Tool {
    std::string tool;
    Json args;
    std::optional<std::string> intent;

    friend bool operator==(const Tool&, const Tool&) = default;
  };
  struct Done {
    std::string summary;
    std::optional<std::string> intent;

    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Tools {
    std::vector<BatchCall> tools;
    std::optional<std::string> intent;

    friend bool operator==(const Tools&, const Tools&) = default;
  };

  std::variant<Tool, Done, Tools> value;

  AgentAction(Tool t) : value(std::move(t)) {}    // NOLINT: an action is any of its variants
  AgentAction(Done d) : value(std::move(d)) {}    // NOLINT
  AgentAction(Tools t) : value(std::move(t)) {}   // NOLINT

  const Tool* as_tool() const { return std::get_if<Tool>(&value); }
  const Done* as_done() const { return std::get_if<Done>(&value); }
  const Tools* as_tools() const { return std::get_if<Tools>(&value); }

  friend bool operator==(const AgentAction&, const AgentAction&) = default;
};

//! The tool-call markup tokens some model families write instead of a JSON object, in
//! the order `strip_tool_markup` removes them.
inline constexpr std::array<std::string_view, 6> kToolMarkupTokens = {
    "<|tool_calls_section_begin|>", "<|tool_calls_section_end|>", "<|tool_call_begin|>",
    "<|tool_call_end|>",           "<|tool_call_argument_begin|>", "<|tool_sep|>",
};

//! The finishing marker a reply may carry instead of a done action.
inline constexpr std::string_view kDoneMarker = "<<DONE>>";

//! How the parser learns what the tool a call names does: the session's registry
//! answers (`ToolRegistry::traits_of`).
using ToolTraitsOf = std::function<tool_host::ToolTraits(std::string_view name)>;

//! "{tool}|{compact args}": equal for two calls that differ only in key order.
std::string call_signature(std::string_view tool, const Json& args);

//! The reply's action, or nothing. Several actions never come back as a list: the first
//! changing call wins, two or more inspect-only calls become one batch, otherwise the
//! action written last wins; then tool-call markup, then a reply with "key=" keys
//! repaired. `traits_of` says which calls change something and which only inspect.
std::optional<AgentAction> parse_agent_reply(std::string_view text, const ToolTraitsOf& traits_of);

//! The loose reading of one JSON value as an action: other key names, missing keys and
//! arguments written beside "tool" are accepted. Never builds a batch.
std::optional<AgentAction> normalize_action_object(const Json& value);

//! Reads one object text: the strict reading first, then `normalize_action_object`.
std::optional<AgentAction> read_action_object(std::string_view object_text);

//! The top-level "{...}" objects of a text in one pass, as views into `text`. An
//! unpaired double quote in the prose leaves the rest of the text inside a string.
std::vector<std::string_view> scan_json_objects(std::string_view text);

//! `scan_json_objects`, or when it finds nothing, the objects of the scan from the first
//! "{" whose scan finds any (recovers objects behind a stray double quote). Linear in
//! the text's length. Views into `text`.
std::vector<std::string_view> find_json_objects(std::string_view text);

//! The reply stops inside its JSON object: an open brace or an open string at the end.
bool json_action_looks_truncated(std::string_view text);

//! The reply ends with "<<DONE>>", or has a line that is "<<DONE>>" alone.
bool reply_has_done_marker(std::string_view text);

//! The name of a further tool call in the reply that will not run because `ran` runs
//! instead: the first further changing call, else the last further call of any other
//! class. Calls equal to `ran`, calls inside batches and done objects are never named.
std::optional<std::string> find_discarded_tool_call(std::string_view reply, const AgentAction::Tool& ran,
                                                    const ToolTraitsOf& traits_of);

}  // namespace morvaine::agent_runtime
