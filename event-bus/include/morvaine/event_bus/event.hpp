#pragma once
//! Session events: everything that happens in a session, told to the IDE as a stream
//! of typed events. Each kind is a plain struct; `EventKind` is their tagged union, in
//! the kinds' numbering order. `SessionEvent::serialize` owns the JSON form for the
//! whole system.
//!
//! Fields that are `std::optional` are left out of the JSON when empty (never written
//! as null); every other field is always written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/time.hpp"

namespace morvaine::event_bus {

using platform::Json;
using platform::Uuid;

//! An image carried with a message or a tool result: its MIME type and base64 text.
struct ImagePart {
  std::string media_type;
  std::string data;
  bool operator==(const ImagePart&) const = default;
};

struct SessionStarted { static constexpr std::string_view kType = "session_started"; std::string goal; };
struct Steered { static constexpr std::string_view kType = "steered"; std::string message; };
struct AgentSpawned { static constexpr std::string_view kType = "agent_spawned"; std::string name; std::string role; };
struct Plan { static constexpr std::string_view kType = "plan"; std::vector<std::string> steps; };
struct Token { static constexpr std::string_view kType = "token"; std::string text; };
struct Usage {
  static constexpr std::string_view kType = "usage";
  std::optional<std::string> model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t context_tokens = 0;
  std::uint64_t context_window = 0;
  std::uint64_t reserved_tokens = 0;
  std::uint64_t system_tokens = 0;
  std::uint64_t tool_def_tokens = 0;
  std::uint64_t message_tokens = 0;
  std::uint64_t tool_result_tokens = 0;
  std::uint64_t file_tokens = 0;
  double spend_usd = 0.0;
};
struct ToolCall { static constexpr std::string_view kType = "tool_call"; std::string tool; Json args; };
struct ToolResult {
  static constexpr std::string_view kType = "tool_result";
  std::string tool;
  bool ok = false;
  std::string output;
  std::vector<ImagePart> images;  // left out of the JSON when empty
};
struct Diff { static constexpr std::string_view kType = "diff"; std::string path; std::string unified; };
struct Handoff { static constexpr std::string_view kType = "handoff"; std::string from; std::string to; std::string reason; };
struct AgentCompleted { static constexpr std::string_view kType = "agent_completed"; std::string name; std::string summary; };
struct AgentFailed { static constexpr std::string_view kType = "agent_failed"; std::string name; std::string error; };
struct SessionCompleted { static constexpr std::string_view kType = "session_completed"; std::uint64_t merged = 0; std::uint64_t rejected = 0; };
struct Intent { static constexpr std::string_view kType = "intent"; std::string text; };
struct Status { static constexpr std::string_view kType = "status"; std::string label; };
struct Thinking {
  static constexpr std::string_view kType = "thinking";
  std::optional<std::string> text;
  std::optional<bool> done;
  std::optional<std::uint64_t> duration_ms;
};
struct RoundSummary {
  static constexpr std::string_view kType = "round_summary";
  std::string text;
  std::optional<std::uint32_t> reads;
  std::optional<std::uint32_t> searches;
  std::optional<std::uint32_t> add;
  std::optional<std::uint32_t> del;
};
struct ExploreStart {
  static constexpr std::string_view kType = "explore_start";
  std::string id;
  std::string description;
  std::optional<std::string> subagent;
  std::optional<std::string> model;
};
struct ExploreEnd { static constexpr std::string_view kType = "explore_end"; std::string id; std::optional<bool> ok; };
struct Operation {
  static constexpr std::string_view kType = "operation";
  std::string verb;
  std::optional<std::string> tool;
  std::optional<std::string> target;
  std::optional<std::string> path;
  std::optional<std::string> symbol;
  std::optional<std::string> lines;
  std::optional<std::uint32_t> results;
  std::optional<std::uint32_t> add;
  std::optional<std::uint32_t> del;
  std::optional<bool> ok;
  std::optional<bool> inflight;
  std::optional<std::string> icon;
};
struct ApplyState {
  static constexpr std::string_view kType = "apply_state";
  std::uint32_t from_lines = 0;
  std::uint32_t to_lines = 0;
  std::optional<std::string> symbol;
  std::optional<std::string> uri;
};
struct Terminal {
  static constexpr std::string_view kType = "terminal";
  std::string id;
  std::optional<std::string> command;
  std::optional<std::string> chunk;
  std::optional<std::string> stream;
  std::optional<std::int32_t> exit_code;
  std::optional<bool> done;
};
struct Checkpoint { static constexpr std::string_view kType = "checkpoint"; std::string id; std::optional<std::string> label; };
struct SectionTitle { static constexpr std::string_view kType = "section_title"; std::string text; };
struct ConfirmRequest {
  static constexpr std::string_view kType = "confirm_request";
  std::string id;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> tool;
  std::optional<std::string> risk;
  std::optional<std::string> command;
  std::optional<Json> options;
};
struct ConfirmResolved { static constexpr std::string_view kType = "confirm_resolved"; std::string id; std::string choice; };
struct Question { static constexpr std::string_view kType = "question"; std::string id; Json prompts; };
struct McpElicit {
  static constexpr std::string_view kType = "mcp_elicit";
  std::string id;
  std::string server;
  std::string message;
  Json schema;
};
struct McpElicitResolved {
  static constexpr std::string_view kType = "mcp_elicit_resolved";
  std::string id;
  std::string action;
  std::optional<Json> content;
};
struct QuestionAnswered { static constexpr std::string_view kType = "question_answered"; std::string id; Json answers; };
struct Todos {
  static constexpr std::string_view kType = "todos";
  Json items;
  std::optional<std::uint32_t> done;
  std::optional<std::uint32_t> total;
  std::optional<std::string> current;
};
struct IterateRequest { static constexpr std::string_view kType = "iterate_request"; std::string id; std::optional<std::string> reason; };
struct IterateResolved { static constexpr std::string_view kType = "iterate_resolved"; std::string id; std::string choice; };

//! The 33 kinds, in their numbering order (the variant index is the kind's number).
using EventKind =
    std::variant<SessionStarted, Steered, AgentSpawned, Plan, Token, Usage, ToolCall, ToolResult, Diff,
                 Handoff, AgentCompleted, AgentFailed, SessionCompleted, Intent, Status, Thinking,
                 RoundSummary, ExploreStart, ExploreEnd, Operation, ApplyState, Terminal, Checkpoint,
                 SectionTitle, ConfirmRequest, ConfirmResolved, Question, McpElicit, McpElicitResolved,
                 QuestionAnswered, Todos, IterateRequest, IterateResolved>;

//! The JSON tag of a kind ("session_started", ...).
std::string_view type_of(const EventKind& kind);

//! One event: an envelope around one kind. A plain value; copies are independent.
struct SessionEvent {
  EventKind kind;
  Uuid id;
  Uuid session_id;
  platform::UtcTime at;
  std::optional<Uuid> agent_id;  // none for session-wide events

  //! Draws a fresh random id and reads the current UTC time. The only way events are made.
  static SessionEvent create(Uuid session_id, std::optional<Uuid> agent_id, EventKind kind);

  //! The event's JSON form: one compact object, envelope first, then "type", then the
  //! kind's fields in their declared order.
  std::string serialize() const;
  void serialize_to(std::string& out) const;

  std::string_view type() const { return type_of(kind); }
};

}  // namespace morvaine::event_bus
