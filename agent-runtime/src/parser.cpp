// The tolerant reader of model replies.
#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "loose_json.hpp"
#include "morvaine/agent_runtime/protocol.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::agent_runtime {
namespace {

using detail::find_repeated_keys;
using detail::read_json_value;

constexpr std::string_view kCallBegin = "<|tool_call_begin|>";
constexpr std::string_view kArgumentBegin = "<|tool_call_argument_begin|>";
constexpr std::string_view kCallEnd = "<|tool_call_end|>";
constexpr std::string_view kSectionEnd = "<|tool_calls_section_end|>";

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool any_repeated(const std::vector<std::string>& repeated,
                  std::initializer_list<std::string_view> named) {
  for (auto k : named) {
    if (contains(repeated, k)) return true;
  }
  return false;
}

// "intent": absent or null is no intent, a string is one; any other type fails.
bool read_intent(const Json& obj, std::optional<std::string>& intent) {
  auto it = obj.find("intent");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  intent = it->get<std::string>();
  return true;
}

// The strict reading of an object as an action: exact tag, required keys of the right
// type, no named key twice. Unknown keys are ignored.
std::optional<AgentAction> read_strict(const Json& obj, std::string_view object_text) {
  if (!obj.is_object()) return std::nullopt;
  auto action = obj.find("action");
  if (action == obj.end() || !action->is_string()) return std::nullopt;
  const auto& tag = action->get_ref<const std::string&>();
  std::optional<std::string> intent;
  if (!read_intent(obj, intent)) return std::nullopt;

  if (tag == "tool") {
    auto tool = obj.find("tool");
    auto args = obj.find("args");
    if (tool == obj.end() || !tool->is_string() || args == obj.end()) return std::nullopt;
    // Repeated keys are rare; look for them only once everything else fits.
    if (any_repeated(find_repeated_keys(object_text).top, {"action", "tool", "args", "intent"})) {
      return std::nullopt;
    }
    return AgentAction::Tool{tool->get<std::string>(), *args, std::move(intent)};
  }
  if (tag == "done") {
    auto summary = obj.find("summary");
    if (summary == obj.end() || !summary->is_string()) return std::nullopt;
    if (any_repeated(find_repeated_keys(object_text).top, {"action", "summary", "intent"})) {
      return std::nullopt;
    }
    return AgentAction::Done{summary->get<std::string>(), std::move(intent)};
  }
  if (tag == "tools") {
    auto tools = obj.find("tools");
    if (tools == obj.end() || !tools->is_array()) return std::nullopt;
    std::vector<BatchCall> calls;
    calls.reserve(tools->size());
    for (const Json& call : *tools) {
      if (!call.is_object()) return std::nullopt;
      auto tool = call.find("tool");
      if (tool == call.end() || !tool->is_string()) return std::nullopt;
      auto args = call.find("args");
      calls.push_back(BatchCall{tool->get<std::string>(), args == call.end() ? Json() : *args});
    }
    const auto repeated = find_repeated_keys(object_text);
    if (any_repeated(repeated.top, {"action", "tools", "intent"})) return std::nullopt;
    for (const auto& keys : repeated.tools) {
      if (any_repeated(keys, {"tool", "args"})) return std::nullopt;
    }
    return AgentAction::Tools{std::move(calls), std::move(intent)};
  }
  return std::nullopt;
}

std::optional<std::string_view> string_at(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// Whether each character of JSON-like text, taken in order, belongs to a string
// literal (its quotes included); a backslash in a string escapes the next character.
struct StringLiterals {
  bool in_string = false;
  bool escape = false;

  bool take(char c) {
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      return true;
    }
    in_string = c == '"';
    return in_string;
  }
};

// One pass of the object scanner from the start of `text`; `on_object` gets each
// top-level object text.
template <typename OnObject>
void scan_objects(std::string_view text, OnObject&& on_object) {
  StringLiterals strings;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (strings.take(c)) continue;
    if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}') {
      if (depth == 1) {
        on_object(text.substr(start, i - start + 1));
        depth = 0;
      } else if (depth > 1) {
        --depth;
      }
    }
  }
}

// The rescan of `find_json_objects` runs every candidate scan at once. Scans that
// start at different "{" of a text and stand in the same phase (outside a string, inside
// one, or right after a backslash inside one) at the same character go on identically
// from there; only their depths differ, by a constant. So the candidate scans are kept
// in at most three groups, one per phase, each with one depth counter.
//
// A scan that started at "{" when its group's depth was `base` has depth
// `depth - base`, and finds its first object when that returns to 0. Every base in a
// group is below its depth, so the scan with the highest base closes first, and a scan
// with a lower base closes only after it. A scan below another one that started earlier
// can therefore never be the earliest to close, and is dropped: what a group keeps is
// ordered by base and by start alike. New scans go on top; only a merge of two groups
// (a double quote right after a backslash) can interleave them, and then the group keeps
// its scans in a tree, and merges move the smaller group into the larger.
struct ScanGroup {
  struct Scan {
    std::int64_t base;
    std::size_t start;
  };
  std::int64_t depth = 0;
  std::vector<Scan> stack;                   // ascending base and start, while not `use_tree`
  std::map<std::int64_t, std::size_t> tree;  // base -> start, both ascending
  bool use_tree = false;

  bool empty() const { return use_tree ? tree.empty() : stack.empty(); }
  std::size_t size() const { return use_tree ? tree.size() : stack.size(); }

  // A scan starting at the "{" being read (the latest start so far); the caller raises
  // the depth afterwards.
  void open_scan(std::size_t start) {
    if (use_tree) {
      tree.emplace_hint(tree.end(), depth, start);
    } else {
      stack.push_back(Scan{depth, start});
    }
  }

  // After a "}" lowered the depth: the start of the scan that closed, if one did.
  std::optional<std::size_t> close_scan() {
    if (use_tree) {
      if (tree.empty() || tree.rbegin()->first != depth) return std::nullopt;
      const std::size_t start = tree.rbegin()->second;
      tree.erase(std::prev(tree.end()));
      return start;
    }
    if (stack.empty() || stack.back().base != depth) return std::nullopt;
    const std::size_t start = stack.back().start;
    stack.pop_back();
    return start;
  }

  void to_tree() {
    if (use_tree) return;
    for (const auto& scan : stack) tree.emplace_hint(tree.end(), scan.base, scan.start);
    stack = {};
    use_tree = true;
  }

  // Adds a scan to the tree unless one with the same or a higher base started earlier,
  // and drops the scans below it that started later.
  void insert(std::int64_t base, std::size_t start) {
    auto above = tree.lower_bound(base);
    if (above != tree.end() && above->second <= start) return;
    if (above != tree.end() && above->first == base) above = tree.erase(above);
    while (above != tree.begin()) {
      auto below = std::prev(above);
      if (below->second < start) break;
      tree.erase(below);
    }
    tree.emplace_hint(above, base, start);
  }

  void absorb(ScanGroup&& other) {
    if (other.empty()) return;
    if (empty()) {
      *this = std::move(other);
      return;
    }
    if (other.size() > size()) std::swap(*this, other);
    const std::int64_t shift = depth - other.depth;
    if (!use_tree && !other.use_tree && other.stack.front().base + shift > stack.back().base) {
      // All of the other group goes on top; what it covers started later.
      const std::size_t earliest = other.stack.front().start;
      while (!stack.empty() && stack.back().start > earliest) stack.pop_back();
      for (const auto& scan : other.stack) stack.push_back(Scan{scan.base + shift, scan.start});
      other = ScanGroup{};
      return;
    }
    to_tree();
    if (other.use_tree) {
      for (const auto& [base, start] : other.tree) insert(base + shift, start);
    } else {
      for (const auto& scan : other.stack) insert(scan.base + shift, scan.start);
    }
    other = ScanGroup{};
  }
};

// The earliest "{" whose scan from there finds at least one object.
std::optional<std::size_t> first_productive_brace(std::string_view text) {
  ScanGroup outside, in_string, escaped;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '{':
        // A later start can no longer be the earliest once one scan has closed.
        if (!best) outside.open_scan(i);
        ++outside.depth;
        break;
      case '}':
        --outside.depth;
        if (auto start = outside.close_scan()) best = best ? std::min(*best, *start) : *start;
        break;
      case '"':
        // Outside -> in a string; in a string -> outside; escaped -> in a string.
        std::swap(outside, in_string);
        in_string.absorb(std::move(escaped));
        break;
      case '\\':
        std::swap(in_string, escaped);
        break;
      default:
        break;
    }
    if (c != '"' && c != '\\' && !escaped.empty()) in_string.absorb(std::move(escaped));
  }
  return best;
}

void collect_changing_and_batch(std::optional<AgentAction>& first_changing,
                                std::vector<BatchCall>& batch,
                                std::optional<AgentAction>& last, AgentAction action,
                                const ToolTraitsOf& traits_of) {
  if (const auto* tool = action.as_tool()) {
    const tool_host::ToolTraits traits = traits_of(tool->tool);
    if (!first_changing && traits.changes_something()) {
      first_changing = std::move(action);
      return;
    }
    if (traits.inspect_only) batch.push_back(BatchCall{tool->tool, tool->args});
  }
  last = std::move(action);
}

// Step A: the objects of the reply.
std::optional<AgentAction> from_objects(std::string_view text, const ToolTraitsOf& traits_of) {
  std::optional<AgentAction> first_changing;
  std::vector<BatchCall> batch;
  std::optional<AgentAction> last;
  for (auto object : find_json_objects(text)) {
    if (auto action = read_action_object(object)) {
      collect_changing_and_batch(first_changing, batch, last, std::move(*action), traits_of);
    }
  }
  if (first_changing) return first_changing;
  if (batch.size() >= 2) return AgentAction::Tools{std::move(batch), std::nullopt};
  return last;
}

// Step B: tool-call markup.
std::optional<AgentAction> from_markup(std::string_view text) {
  std::size_t at = text.find(kCallBegin);
  if (at == std::string_view::npos) return std::nullopt;
  std::optional<AgentAction> fallback;
  while (at != std::string_view::npos) {
    const std::size_t seg_start = at + kCallBegin.size();
    const std::size_t next = text.find(kCallBegin, seg_start);
    const std::string_view segment =
        text.substr(seg_start, next == std::string_view::npos ? std::string_view::npos
                                                              : next - seg_start);
    at = next;

    const std::size_t arg_pos = segment.find(kArgumentBegin);
    if (arg_pos == std::string_view::npos) continue;
    std::string_view header = platform::trim(segment.substr(0, arg_pos));
    if (auto colon = header.rfind(':'); colon != std::string_view::npos) {
      header = header.substr(0, colon);
    }
    header = platform::trim(header);
    if (header.starts_with("functions.")) header.remove_prefix(10);
    header = platform::trim(header);
    if (header.empty()) continue;

    std::string_view args_text = segment.substr(arg_pos + kArgumentBegin.size());
    const std::size_t end = std::min(args_text.find(kCallEnd), args_text.find(kSectionEnd));
    if (end != std::string_view::npos) args_text = args_text.substr(0, end);
    args_text = platform::trim(args_text);

    std::optional<Json> value = read_json_value(args_text);
    if (!value) {
      auto objects = find_json_objects(args_text);
      if (!objects.empty()) value = read_json_value(objects.front());
    }
    if (value && value->is_object() && !value->empty()) {
      return AgentAction::Tool{std::string(header), std::move(*value), std::nullopt};
    }
    if (!fallback) {
      fallback = AgentAction::Tool{std::string(header), Json::object(), std::nullopt};
    }
  }
  return fallback;
}

// Step C: keys written as "name=": drop the stray "=" of every key.
std::optional<AgentAction> from_repaired_keys(std::string_view text) {
  if (text.find('{') == std::string_view::npos) return std::nullopt;
  std::string repaired;
  repaired.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '"') {
      repaired.push_back(c);
      ++i;
      continue;
    }
    // Find the closing quote, honouring backslash escapes.
    std::size_t j = i + 1;
    bool closed = false;
    while (j < text.size()) {
      if (text[j] == '\\') {
        j += 2;
        continue;
      }
      if (text[j] == '"') {
        closed = true;
        break;
      }
      ++j;
    }
    if (!closed) {
      repaired.append(text.substr(i));
      break;
    }
    std::string_view content = text.substr(i + 1, j - i - 1);
    // Look past white space for a colon.
    std::size_t k = j + 1;
    while (k < text.size()) {
      std::size_t pos = k;
      const char32_t ch = platform::decode_utf8(text, pos);
      if (!platform::is_whitespace(ch)) break;
      k = pos;
    }
    if (k < text.size() && text[k] == ':') {
      if (content.ends_with('=')) content.remove_suffix(1);
      repaired.push_back('"');
      repaired.append(content);
      repaired.push_back('"');
      i = k;
    } else {
      repaired.append(text.substr(i, j - i + 1));
      i = j + 1;
    }
  }
  if (repaired == text) return std::nullopt;
  for (auto object : find_json_objects(repaired)) {
    if (auto action = read_action_object(object)) return action;
  }
  return std::nullopt;
}

}  // namespace

std::string call_signature(std::string_view tool, const Json& args) {
  std::string out(tool);
  out.push_back('|');
  platform::write_json(out, args);
  return out;
}

std::optional<AgentAction> normalize_action_object(const Json& value) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  std::optional<std::string> intent;
  if (auto s = string_at(value, "intent")) intent = std::string(*s);
  const std::optional<std::string_view> word = string_at(value, "action");

  const bool has_tool = value.contains("tool");
  if (word == "done" || (value.contains("summary") && !has_tool && !word)) {
    auto summary = string_at(value, "summary");
    return AgentAction::Done{summary ? std::string(*summary) : std::string("Done."),
                             std::move(intent)};
  }

  std::string name;
  if (auto tool = string_at(value, "tool")) {
    name = std::string(*tool);
  } else if (word && !word->empty() && *word != "tool" && *word != "tools" && *word != "done") {
    name = std::string(*word);
  } else {
    return std::nullopt;
  }

  Json args;
  bool found = false;
  for (std::string_view key : {"args", "arguments", "parameters", "input"}) {
    if (auto it = value.find(key); it != value.end()) {
      args = *it;
      found = true;
      break;
    }
  }
  if (!found) {
    args = Json::object();
    for (const auto& [k, v] : value.items()) {
      if (k != "action" && k != "tool" && k != "intent") args[k] = v;
    }
  }
  return AgentAction::Tool{std::move(name), std::move(args), std::move(intent)};
}

std::optional<AgentAction> read_action_object(std::string_view object_text) {
  auto value = read_json_value(object_text);
  if (!value) return std::nullopt;
  if (auto strict = read_strict(*value, object_text)) return strict;
  return normalize_action_object(*value);
}

std::vector<std::string_view> scan_json_objects(std::string_view text) {
  std::vector<std::string_view> out;
  scan_objects(text, [&](std::string_view object) { out.push_back(object); });
  return out;
}

std::vector<std::string_view> find_json_objects(std::string_view text) {
  auto out = scan_json_objects(text);
  if (!out.empty()) return out;
  if (auto start = first_productive_brace(text)) return scan_json_objects(text.substr(*start));
  return out;
}

bool json_action_looks_truncated(std::string_view text) {
  if (text.find('{') == std::string_view::npos) return false;
  StringLiterals strings;
  std::size_t depth = 0;
  for (const char c : text) {
    if (strings.take(c)) continue;
    if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    }
  }
  return depth > 0 || strings.in_string;
}

bool reply_has_done_marker(std::string_view text) {
  if (platform::trim(text).ends_with(kDoneMarker)) return true;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (platform::trim(line) == kDoneMarker) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> find_discarded_tool_call(std::string_view reply, const AgentAction::Tool& ran,
                                                    const ToolTraitsOf& traits_of) {
  const std::string ran_signature = call_signature(ran.tool, ran.args);
  std::optional<std::string> remembered;
  for (auto object : find_json_objects(reply)) {
    auto action = read_action_object(object);
    if (!action) continue;
    const auto* tool = action->as_tool();
    if (tool == nullptr) continue;
    if (call_signature(tool->tool, tool->args) == ran_signature) continue;
    if (traits_of(tool->tool).changes_something()) return tool->tool;
    remembered = tool->tool;
  }
  return remembered;
}

std::optional<AgentAction> parse_agent_reply(std::string_view text, const ToolTraitsOf& traits_of) {
  if (auto action = from_objects(text, traits_of)) return action;
  if (text.find(kCallBegin) != std::string_view::npos) {
    if (auto action = from_markup(text)) return action;
  }
  return from_repaired_keys(text);
}

}  // namespace morvaine::agent_runtime
