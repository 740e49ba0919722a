/*
 * Turns one line of session-event text back into a SessionEvent, or nothing if any part fails.
 * parse_session_event matches the envelope (id, session_id, agent_id, at, type) against its fixed
 * layout literally. It then picks the event kind whose kType equals the type text through
 * empty_kind. The remaining text is rewrapped as a JSON object and handed to read_fields, which
 * visits the kind and pulls each member out through a FieldReader. The reader's single ok flag,
 * checked once at the end, decides whether the event is returned, so no partly filled event ever
 * escapes.
 */
#include "morvaine/event_bus/event_parse.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "overloaded.hpp"

namespace morvaine::event_bus {
namespace {

//! Reads the fields of one JSON object into typed values. A missing required field or
//! one of the wrong type marks the whole read failed; later reads still run but change
//! nothing that matters, so callers check `ok()` once at the end.
class FieldReader {
 public:
  // Holds a reference only: the object must outlive the reader, as fields_object does in
  // parse_session_event.
  explicit FieldReader(const Json& object) : object_(object) {}
  bool ok() const { return ok_; }

  void read(std::string_view key, std::string& out) {
    const Json* value = need(key);
    if (value && value->is_string()) {
      out = value->get_ref<const std::string&>();
    } else {
      ok_ = false;
    }
  }
  void read(std::string_view key, bool& out) {
    const Json* value = need(key);
    if (value && value->is_boolean()) {
      out = value->get<bool>();
    } else {
      ok_ = false;
    }
  }
  template <std::integral T>
  void read(std::string_view key, T& out) {
    const Json* value = need(key);
    // Only values the Json type reports as integers pass; any other number, or any non-number,
    // fails the read.
    if (!value || !value->is_number_integer()) {
      ok_ = false;
    } else if (value->is_number_unsigned()) {
      const auto n = value->get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) ok_ = false;
      // The narrowed value is still stored when out of range; ok_ is already false, so the caller
      // discards the event anyway.
      out = static_cast<T>(n);
    } else {
      const auto n = value->get<std::int64_t>();
      // For negative values, an unsigned T rejects any of them, while a signed T checks both
      // bounds: -200 into std::int8_t is below -128 and fails.
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) ok_ = false;
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) ok_ = false;
      }
      out = static_cast<T>(n);
    }
  }
  //! A spend that was not finite was written as null.
  void read(std::string_view key, double& out) {
    const Json* value = need(key);
    // Null becomes a quiet NaN, so a non-finite spend comes back as not-a-number; any other
    // non-number fails.
    if (value && value->is_null()) {
      out = std::nan("");
    } else if (value && value->is_number()) {
      out = value->get<double>();
    } else {
      ok_ = false;
    }
  }
  void read(std::string_view key, Json& out) {
    // Any JSON value is accepted, null included; only a missing key fails.
    if (const Json* value = need(key)) out = *value;
  }
  void read(std::string_view key, std::vector<std::string>& out) {
    const Json* list = need(key);
    if (!list || !list->is_array()) {
      ok_ = false;
      return;
    }
    // Items are appended, so out should start empty; the first non-string stops the loop and
    // fails, leaving the earlier items in out.
    for (const Json& item : *list) {
      if (!item.is_string()) {
        ok_ = false;
        return;
      }
      out.push_back(item.get<std::string>());
    }
  }
  //! Left out when empty.
  void read(std::string_view key, std::vector<ImagePart>& out) {
    // Uses find rather than need: a missing key leaves out empty and keeps ok_, unlike the plain
    // required reads.
    const auto found = object_.find(key);
    if (found == object_.end()) return;
    if (!found->is_array()) {
      ok_ = false;
      return;
    }
    for (const Json& item : *found) {
      if (!item.is_object()) {
        ok_ = false;
        return;
      }
      // Each image is read by a nested reader over its own object, with both fields required.
      FieldReader image(item);
      ImagePart part;
      image.read("media_type", part.media_type);
      image.read("data", part.data);
      if (!image.ok()) {
        ok_ = false;
        return;
      }
      out.push_back(std::move(part));
    }
  }
  //! Left out when empty.
  template <typename T>
  void read(std::string_view key, std::optional<T>& out) {
    // A present key must still have the right type: the value is emplaced and then read by the
    // plain overload, so a wrong-typed optional fails the event.
    if (!object_.contains(key)) return;
    read(key, out.emplace());
  }

 private:
  // Every required read goes through here, so a missing key alone fails the reader; the pointer
  // stays valid while object_ lives.
  const Json* need(std::string_view key) {
    const auto found = object_.find(key);
    if (found == object_.end()) {
      ok_ = false;
      return nullptr;
    }
    return &*found;
  }

  const Json& object_;
  bool ok_ = true;
};

//! The kind's fields, mirroring what the writer writes for it.
void read_fields(FieldReader& r, EventKind& kind) {
  // Dispatches on the alternative empty_kind built. The Overloaded set needs a lambda for each
  // alternative or this does not compile. Keys are looked up by name, so their order in the text
  // does not matter.
  std::visit(
      Overloaded{
          [&](SessionStarted& e) { r.read("goal", e.goal); },
          [&](Steered& e) { r.read("message", e.message); },
          [&](AgentSpawned& e) {
            r.read("name", e.name);
            r.read("role", e.role);
          },
          [&](Plan& e) { r.read("steps", e.steps); },
          [&](Token& e) { r.read("text", e.text); },
          [&](Usage& e) {
            // Every counter here is required; only spend_usd may be null.
            r.read("model", e.model);
            r.read("input_tokens", e.input_tokens);
            r.read("output_tokens", e.output_tokens);
            r.read("total_tokens", e.total_tokens);
            r.read("context_tokens", e.context_tokens);
            r.read("context_window", e.context_window);
            r.read("reserved_tokens", e.reserved_tokens);
            r.read("system_tokens", e.system_tokens);
            r.read("tool_def_tokens", e.tool_def_tokens);
            r.read("message_tokens", e.message_tokens);
            r.read("tool_result_tokens", e.tool_result_tokens);
            r.read("file_tokens", e.file_tokens);
            r.read("spend_usd", e.spend_usd);
          },
          [&](ToolCall& e) {
            r.read("tool", e.tool);
            r.read("args", e.args);
          },
          [&](ToolResult& e) {
            r.read("tool", e.tool);
            r.read("ok", e.ok);
            r.read("output", e.output);
            r.read("images", e.images);
          },
          [&](Diff& e) {
            r.read("path", e.path);
            r.read("unified", e.unified);
          },
          [&](Handoff& e) {
            r.read("from", e.from);
            r.read("to", e.to);
            r.read("reason", e.reason);
          },
          [&](AgentCompleted& e) {
            r.read("name", e.name);
            r.read("summary", e.summary);
          },
          [&](AgentFailed& e) {
            r.read("name", e.name);
            r.read("error", e.error);
          },
          [&](SessionCompleted& e) {
            r.read("merged", e.merged);
            r.read("rejected", e.rejected);
          },
          [&](Intent& e) { r.read("text", e.text); },
          [&](Status& e) { r.read("label", e.label); },
          [&](Thinking& e) {
            r.read("text", e.text);
            r.read("done", e.done);
            r.read("duration_ms", e.duration_ms);
          },
          [&](RoundSummary& e) {
            r.read("text", e.text);
            r.read("reads", e.reads);
            r.read("searches", e.searches);
            r.read("add", e.add);
            r.read("del", e.del);
          },
          [&](ExploreStart& e) {
            r.read("id", e.id);
            r.read("description", e.description);
            r.read("subagent", e.subagent);
            r.read("model", e.model);
          },
          [&](ExploreEnd& e) {
            r.read("id", e.id);
            r.read("ok", e.ok);
          },
          [&](Operation& e) {
            r.read("verb", e.verb);
            r.read("tool", e.tool);
            r.read("target", e.target);
            r.read("path", e.path);
            r.read("symbol", e.symbol);
            r.read("lines", e.lines);
            r.read("results", e.results);
            r.read("add", e.add);
            r.read("del", e.del);
            r.read("ok", e.ok);
            r.read("inflight", e.inflight);
            r.read("icon", e.icon);
          },
          [&](ApplyState& e) {
            r.read("from_lines", e.from_lines);
            r.read("to_lines", e.to_lines);
            r.read("symbol", e.symbol);
            r.read("uri", e.uri);
          },
          [&](Terminal& e) {
            r.read("id", e.id);
            r.read("command", e.command);
            r.read("chunk", e.chunk);
            r.read("stream", e.stream);
            r.read("exit_code", e.exit_code);
            r.read("done", e.done);
          },
          [&](Checkpoint& e) {
            r.read("id", e.id);
            r.read("label", e.label);
          },
          [&](SectionTitle& e) { r.read("text", e.text); },
          [&](ConfirmRequest& e) {
            r.read("id", e.id);
            r.read("title", e.title);
            r.read("detail", e.detail);
            r.read("tool", e.tool);
            r.read("risk", e.risk);
            r.read("command", e.command);
            r.read("options", e.options);
          },
          [&](ConfirmResolved& e) {
            r.read("id", e.id);
            r.read("choice", e.choice);
          },
          [&](Question& e) {
            r.read("id", e.id);
            r.read("prompts", e.prompts);
          },
          [&](McpElicit& e) {
            r.read("id", e.id);
            r.read("server", e.server);
            r.read("message", e.message);
            r.read("schema", e.schema);
          },
          [&](McpElicitResolved& e) {
            r.read("id", e.id);
            r.read("action", e.action);
            r.read("content", e.content);
          },
          [&](QuestionAnswered& e) {
            r.read("id", e.id);
            r.read("answers", e.answers);
          },
          [&](Todos& e) {
            r.read("items", e.items);
            r.read("done", e.done);
            r.read("total", e.total);
            r.read("current", e.current);
          },
          [&](IterateRequest& e) {
            r.read("id", e.id);
            r.read("reason", e.reason);
          },
          [&](IterateResolved& e) {
            r.read("id", e.id);
            r.read("choice", e.choice);
          },
      },
      kind);
}

//! The kind named `type`, with its fields empty; nothing for an unknown type.
template <std::size_t I = 0>
std::optional<EventKind> empty_kind(std::string_view type) {
  // Past the last alternative nothing matched, and the caller rejects the unknown type.
  if constexpr (I == std::variant_size_v<EventKind>) {
    return std::nullopt;
  } else {
    // Alternatives are tried in index order by compile-time recursion, so if two shared a kType
    // the lower index would win; the variant returned holds a default-built alternative.
    if (std::variant_alternative_t<I, EventKind>::kType == type) return EventKind(std::in_place_index<I>);
    return empty_kind<I + 1>(type);
  }
}

//! `digits` decimal digits at `pos` of `text`, advancing `pos`; nothing when they are not there.
std::optional<unsigned> digits_at(std::string_view text, std::size_t& pos, std::size_t digits) {
  // Bounds check before reading: with pos 2 and digits 4, the text needs at least 6 characters.
  if (text.size() < pos + digits) return std::nullopt;
  unsigned value = 0;
  const char* begin = text.data() + pos;
  const auto [end, ec] = std::from_chars(begin, begin + digits, value);
  // from_chars stops at the first non-digit, so "1a" leaves end short of begin + 2 and fails; a
  // leading minus is not parsed for unsigned, so "-1" fails too.
  if (ec != std::errc() || end != begin + digits) return std::nullopt;
  pos += digits;
  return value;
}

// Consumes exactly one expected character; at end of text or on any other character it returns
// false and leaves pos unchanged.
bool skip(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

//! "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z", as the writer formats a time.
std::optional<platform::UtcTime> parse_time(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = digits_at(text, pos, 4);
  if (!y || !skip(text, pos, '-')) return std::nullopt;
  const auto mo = digits_at(text, pos, 2);
  if (!mo || !skip(text, pos, '-')) return std::nullopt;
  const auto d = digits_at(text, pos, 2);
  if (!d || !skip(text, pos, 'T')) return std::nullopt;
  const auto h = digits_at(text, pos, 2);
  if (!h || !skip(text, pos, ':')) return std::nullopt;
  const auto mi = digits_at(text, pos, 2);
  if (!mi || !skip(text, pos, ':')) return std::nullopt;
  const auto s = digits_at(text, pos, 2);
  if (!s) return std::nullopt;
  std::uint32_t nanos = 0;
  if (skip(text, pos, '.')) {
    // The fraction must run up to one final character, checked below to be Z. A '.' as the very
    // last character makes this subtraction wrap to a huge count, which the next check rejects.
    const std::size_t digits = text.size() - pos - 1;
    if (digits != 3 && digits != 6 && digits != 9) return std::nullopt;
    const auto fraction = digits_at(text, pos, digits);
    if (!fraction) return std::nullopt;
    // Scales to nanoseconds: .250 gives 250 * 1,000,000 = 250,000,000, and .000123 gives 123 *
    // 1,000 = 123,000.
    nanos = *fraction * (digits == 3 ? 1'000'000u : digits == 6 ? 1'000u : 1u);
  }
  // Nothing may follow the Z.
  if (!skip(text, pos, 'Z') || pos != text.size()) return std::nullopt;
  const year_month_day date{year(static_cast<int>(*y)), month(*mo), day(*d)};
  // Rejects calendar-invalid dates such as month 13 or February 30; the time-of-day parts are then
  // added as durations.
  if (!date.ok()) return std::nullopt;
  return platform::UtcTime(sys_days(date)) + hours(*h) + minutes(*mi) + seconds(*s) + nanoseconds(nanos);
}

//! Takes `prefix` off the front of `text`.
bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

//! The text up to the next quote, taken off `text` with that quote; the envelope's
//! values (ids, the time, the type) hold no escapes.
std::optional<std::string_view> take_until_quote(std::string_view& text) {
  const auto quote = text.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const auto value = text.substr(0, quote);
  // The closing quote is consumed with the value, so text then starts at the next comma.
  text.remove_prefix(quote + 1);
  return value;
}

std::optional<Uuid> take_uuid(std::string_view& text) {
  const auto value = take_until_quote(text);
  if (!value) return std::nullopt;
  return platform::parse_uuid(*value);
}

}  // namespace

std::optional<SessionEvent> parse_session_event(std::string_view text) {
  // The envelope is read by its fixed layout: a kind may have a field of the same name
  // as one of it ("id"), which a JSON object would fold into one.
  std::string_view rest = text;
  // Each literal pins both the key name and its position: whitespace, reordered keys or other
  // spellings all fail here.
  if (!take(rest, R"({"id":")")) return std::nullopt;
  const auto id = take_uuid(rest);
  if (!id || !take(rest, R"(,"session_id":")")) return std::nullopt;
  const auto session_id = take_uuid(rest);
  if (!session_id || !take(rest, R"(,"agent_id":)")) return std::nullopt;
  std::optional<Uuid> agent_id;
  // agent_id is either the bare word null or a quoted UUID; after the opening quote, take_uuid
  // consumes through the closing one.
  if (!take(rest, "null")) {
    if (!take(rest, "\"")) return std::nullopt;
    agent_id = take_uuid(rest);
    if (!agent_id) return std::nullopt;
  }
  if (!take(rest, R"(,"at":")")) return std::nullopt;
  const auto at = take_until_quote(rest);
  if (!at || !take(rest, R"(,"type":")")) return std::nullopt;
  const auto type = take_until_quote(rest);
  if (!type) return std::nullopt;
  // Time and type are decoded only after the whole envelope matched, and either failing rejects
  // the event.
  const auto time = parse_time(*at);
  auto kind = empty_kind(*type);
  if (!time || !kind) return std::nullopt;

  // What follows is the kind's fields and the closing brace: read as an object of its own.
  Json fields_object = Json::object();
  // A bare closing brace means a kind with no fields and must end the text; otherwise a comma
  // starts the fields.
  if (!take(rest, "}")) {
    if (!take(rest, ",")) return std::nullopt;
    std::string object_text;
    // Prefixing '{' makes the rest an object: after the comma, "text":"hi"} becomes {"text":"hi"},
    // reusing the original closing brace.
    object_text.reserve(rest.size() + 1);
    object_text.push_back('{');
    object_text.append(rest);
    // With exceptions off, malformed text yields a non-object value that the next line rejects.
    fields_object = Json::parse(object_text, nullptr, false);
    if (!fields_object.is_object()) return std::nullopt;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  // Fields missing from the object fail the reader unless their member is optional or an image
  // list.
  FieldReader fields(fields_object);
  read_fields(fields, *kind);
  if (!fields.ok()) return std::nullopt;
  return SessionEvent{std::move(*kind), *id, *session_id, *time, agent_id};
}

}  // namespace morvaine::event_bus
