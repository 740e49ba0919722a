/*
 * Turns a `SessionEvent` into its compact JSON text and makes new events. `serialize_to` writes
 * the envelope (id, session_id, agent_id, at), then "type", then hands the same `JsonObjectWriter`
 * to `write_fields`, which visits the kind variant and appends that kind's fields. `type_of` reads
 * the `kType` constant of whichever alternative is held. `serialize` is `serialize_to` into a
 * fresh string, and `create` stamps a new random id and the current time. All writing appends to
 * one caller-owned string, so a writer must be closed before anything else is appended.
 */
#include "morvaine/event_bus/event.hpp"

#include "overloaded.hpp"

namespace morvaine::event_bus {
namespace {

using platform::JsonObjectWriter;

// One lambda per alternative of `EventKind`; `std::visit` over `Overloaded` will not compile if a
// kind lacks one, so a new kind needs its lambda here. The order of `field`/`optional` calls is
// the key order in the JSON text.
void write_fields(JsonObjectWriter& w, const EventKind& kind) {
  std::visit(
      Overloaded{
          [&](const SessionStarted& e) { w.field("goal", e.goal); },
          [&](const Steered& e) { w.field("message", e.message); },
          [&](const AgentSpawned& e) { w.field("name", e.name).field("role", e.role); },
          [&](const Plan& e) {
            // `raw_field` writes the key and gives back the output string so the value can be
            // appended by hand: steps {"a","b"} become ["a","b"], and no steps become [].
            auto& out = w.raw_field("steps");
            out.push_back('[');
            for (std::size_t i = 0; i < e.steps.size(); ++i) {
              if (i > 0) out.push_back(',');
              platform::write_json_string(out, e.steps[i]);
            }
            out.push_back(']');
          },
          [&](const Token& e) { w.field("text", e.text); },
          [&](const Usage& e) {
            // `optional` writes nothing for an empty value, so a `Usage` without a model starts at
            // "input_tokens"; every counter is written even when it is 0.
            w.optional("model", e.model)
                .field("input_tokens", e.input_tokens)
                .field("output_tokens", e.output_tokens)
                .field("total_tokens", e.total_tokens)
                .field("context_tokens", e.context_tokens)
                .field("context_window", e.context_window)
                .field("reserved_tokens", e.reserved_tokens)
                .field("system_tokens", e.system_tokens)
                .field("tool_def_tokens", e.tool_def_tokens)
                .field("message_tokens", e.message_tokens)
                .field("tool_result_tokens", e.tool_result_tokens)
                .field("file_tokens", e.file_tokens)
                .field("spend_usd", e.spend_usd);
          },
          [&](const ToolCall& e) { w.field("tool", e.tool).field("args", e.args); },
          [&](const ToolResult& e) {
            w.field("tool", e.tool).field("ok", e.ok).field("output", e.output);
            // This `return` leaves only this lambda: with no images nothing more is written and
            // the "images" key is absent rather than an empty array.
            if (e.images.empty()) return;
            auto& out = w.raw_field("images");
            out.push_back('[');
            for (std::size_t i = 0; i < e.images.size(); ++i) {
              if (i > 0) out.push_back(',');
              // A nested writer on the same string opens a separate object for each image; it must
              // be closed before the next comma or the closing bracket so its brace lands in the
              // right place.
              JsonObjectWriter img(out);
              img.field("media_type", e.images[i].media_type).field("data", e.images[i].data);
              img.close();
            }
            out.push_back(']');
          },
          [&](const Diff& e) { w.field("path", e.path).field("unified", e.unified); },
          [&](const Handoff& e) { w.field("from", e.from).field("to", e.to).field("reason", e.reason); },
          [&](const AgentCompleted& e) { w.field("name", e.name).field("summary", e.summary); },
          [&](const AgentFailed& e) { w.field("name", e.name).field("error", e.error); },
          [&](const SessionCompleted& e) { w.field("merged", e.merged).field("rejected", e.rejected); },
          [&](const Intent& e) { w.field("text", e.text); },
          [&](const Status& e) { w.field("label", e.label); },
          [&](const Thinking& e) {
            w.optional("text", e.text).optional("done", e.done).optional("duration_ms", e.duration_ms);
          },
          [&](const RoundSummary& e) {
            w.field("text", e.text)
                .optional("reads", e.reads)
                .optional("searches", e.searches)
                .optional("add", e.add)
                .optional("del", e.del);
          },
          [&](const ExploreStart& e) {
            w.field("id", e.id)
                .field("description", e.description)
                .optional("subagent", e.subagent)
                .optional("model", e.model);
          },
          [&](const ExploreEnd& e) { w.field("id", e.id).optional("ok", e.ok); },
          [&](const Operation& e) {
            w.field("verb", e.verb)
                .optional("tool", e.tool)
                .optional("target", e.target)
                .optional("path", e.path)
                .optional("symbol", e.symbol)
                .optional("lines", e.lines)
                .optional("results", e.results)
                .optional("add", e.add)
                .optional("del", e.del)
                .optional("ok", e.ok)
                .optional("inflight", e.inflight)
                .optional("icon", e.icon);
          },
          [&](const ApplyState& e) {
            w.field("from_lines", e.from_lines)
                .field("to_lines", e.to_lines)
                .optional("symbol", e.symbol)
                .optional("uri", e.uri);
          },
          [&](const Terminal& e) {
            w.field("id", e.id)
                .optional("command", e.command)
                .optional("chunk", e.chunk)
                .optional("stream", e.stream)
                .optional("exit_code", e.exit_code)
                .optional("done", e.done);
          },
          [&](const Checkpoint& e) { w.field("id", e.id).optional("label", e.label); },
          [&](const SectionTitle& e) { w.field("text", e.text); },
          [&](const ConfirmRequest& e) {
            w.field("id", e.id)
                .field("title", e.title)
                .optional("detail", e.detail)
                .optional("tool", e.tool)
                .optional("risk", e.risk)
                .optional("command", e.command)
                .optional("options", e.options);
          },
          [&](const ConfirmResolved& e) { w.field("id", e.id).field("choice", e.choice); },
          [&](const Question& e) { w.field("id", e.id).field("prompts", e.prompts); },
          [&](const McpElicit& e) {
            w.field("id", e.id).field("server", e.server).field("message", e.message).field("schema", e.schema);
          },
          [&](const McpElicitResolved& e) {
            w.field("id", e.id).field("action", e.action).optional("content", e.content);
          },
          [&](const QuestionAnswered& e) { w.field("id", e.id).field("answers", e.answers); },
          [&](const Todos& e) {
            w.field("items", e.items)
                .optional("done", e.done)
                .optional("total", e.total)
                .optional("current", e.current);
          },
          [&](const IterateRequest& e) { w.field("id", e.id).optional("reason", e.reason); },
          [&](const IterateResolved& e) { w.field("id", e.id).field("choice", e.choice); },
      },
      kind);
}

}  // namespace

std::string_view type_of(const EventKind& kind) {
  // Each kind's `kType` is a static constexpr view, so the returned view refers to static storage
  // and stays valid after the event is gone.
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kType; }, kind);
}

SessionEvent SessionEvent::create(Uuid session_id, std::optional<Uuid> agent_id, EventKind kind) {
  // Aggregate initialisation follows the declaration order of `SessionEvent`: kind, id,
  // session_id, at, agent_id.
  return SessionEvent{std::move(kind), platform::new_uuid_v4(), session_id, platform::utc_now(), agent_id};
}

void SessionEvent::serialize_to(std::string& out) const {
  JsonObjectWriter w(out);
  w.field("id", platform::to_string(id)).field("session_id", platform::to_string(session_id));
  // Unlike the kinds' optional fields, the envelope always carries "agent_id", written as JSON
  // null for session-wide events.
  if (agent_id) {
    w.field("agent_id", platform::to_string(*agent_id));
  } else {
    w.null_field("agent_id");
  }
  // "type" comes after "at" and before the kind's fields, so readers find the tag before the
  // fields it governs.
  w.field("at", platform::format_rfc3339(at)).field("type", type());
  write_fields(w, kind);
  w.close();
}

std::string SessionEvent::serialize() const {
  std::string out;
  // 256 bytes is only a starting capacity; longer events, such as token chunks or tool outputs,
  // grow the string as usual.
  out.reserve(256);
  serialize_to(out);
  return out;
}

}  // namespace morvaine::event_bus
