/*
 * Turns a model's streamed reply into live session events. Reasoning pieces become Thinking events
 * and are kept for the caller. Answer text before the first "{" is narrated as Token events after
 * a single "Responding" status; from that brace on, the answer is collected as action text. While
 * that text grows, a StringFieldSearch looks for its "tool" value, and for edit_file or write_file
 * a status such as "Editing a.rs" is published and later repeated with the size every
 * kProgressStepKib KiB. watch_model_stream feeds the pieces from a receiver into a StreamWatcher
 * until the stream closes and returns the collected reasoning.
 */
#include "morvaine/agent_runtime/stream_watcher.hpp"

#include <utility>

#include "morvaine/agent_runtime/protocol.hpp"
#include "string_field.hpp"

namespace morvaine::agent_runtime {

// A one-shot lookup: a fresh search scans the whole text on each call and gives a value only once
// its closing quote is present.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key) {
  detail::StringFieldSearch search(key);
  return search.update(text);
}

// Deletes every occurrence of each token in kToolMarkupTokens. Tokens are handled one after
// another, each pass over the result of the previous one. Text with no "<|" in it is returned
// unchanged without any pass.
std::string strip_tool_markup(std::string_view text) {
  std::string out(text);
  if (text.find("<|") == std::string_view::npos) return out;
  for (std::string_view token : kToolMarkupTokens) {
    std::string next;
    next.reserve(out.size());
    std::size_t from = 0;
    // Copies the text between matches and skips each match, so with token T, "aTbT" becomes "ab".
    for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, from)) {
      next.append(out, from, at - from);
      from = at + token.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

struct StreamWatcher::State {
  explicit State(Publish p) : publish(std::move(p)) {}

  Publish publish;
  bool json_started = false;
  bool responding_sent = false;
  //! The answer from its first "{" on.
  std::string action_text;
  // Set once, by the first label_step that recognises the tool; after that only the size status is
  // published.
  std::optional<std::string> progress_label;
  // The KiB count in the last size status, starting at 0.
  std::uint64_t reported_kib = 0;
  std::string reasoning_text;
  //! The search for the "tool" value keeps its place across pieces.
  detail::StringFieldSearch tool_search{"tool"};

  // Text that is empty after markup is stripped publishes nothing, so "Responding" appears only
  // when real narration arrives, and only once.
  void narrate(std::string_view part) {
    std::string narration = strip_tool_markup(part);
    if (narration.empty()) return;
    if (!responding_sent) {
      responding_sent = true;
      publish(event_bus::Status{"Responding"});
    }
    publish(event_bus::Token{std::move(narration)});
  }

  // action_text only grows between calls, which meets the rule that StringFieldSearch needs. A
  // tool other than edit_file or write_file gets no label, so the lookup repeats on every piece
  // and publishes nothing.
  void label_step() {
    if (!progress_label) {
      const auto tool = tool_search.update(action_text);
      if (!tool) return;
      std::string label;
      if (*tool == "edit_file") {
        label = "Editing";
      } else if (*tool == "write_file") {
        label = "Writing";
      } else {
        return;
      }
      // The path is read with a full rescan at the moment the tool is recognised. If the path has
      // not fully arrived yet, the label stays bare, such as "Editing", because progress_label is
      // never revisited.
      if (const auto path = json_string_field(action_text, "path")) {
        // Keeps the part after the last slash, so "src/a.rs" gives "a.rs". A path ending in a
        // slash gives an empty name and the label stays bare.
        const std::size_t slash = path->rfind('/');
        const std::string_view file =
            slash == std::string::npos ? std::string_view(*path) : std::string_view(*path).substr(slash + 1);
        if (!file.empty()) {
          label.push_back(' ');
          label.append(file);
        }
      }
      progress_label = label;
      publish(event_bus::Status{std::move(label)});
      return;
    }
    // Whole KiB of action text, so 5000 bytes give 4. The first size status comes at
    // kProgressStepKib KiB, and each later one after at least that many more KiB than the last
    // report.
    const std::uint64_t kib = action_text.size() / 1024;
    if (kib >= reported_kib + kProgressStepKib) {
      reported_kib = kib;
      publish(event_bus::Status{*progress_label + " \u00b7 " + std::to_string(kib) + " KB"});
    }
  }
};

StreamWatcher::StreamWatcher(Publish publish) : state_(std::make_unique<State>(std::move(publish))) {}
StreamWatcher::~StreamWatcher() = default;
StreamWatcher::StreamWatcher(StreamWatcher&&) noexcept = default;
StreamWatcher& StreamWatcher::operator=(StreamWatcher&&) noexcept = default;

// Empty pieces are ignored. Each piece is also added to reasoning_text, which watch_model_stream
// returns at the end.
void StreamWatcher::on_reasoning(std::string_view piece) {
  if (piece.empty()) return;
  state_->reasoning_text.append(piece);
  state_->publish(event_bus::Thinking{std::string(piece), std::nullopt, std::nullopt});
}

// Until a "{" has been seen, whole pieces are narrated. The piece holding the first brace is
// split: the text before the brace is narrated, and the rest starts the action text.
void StreamWatcher::on_answer(std::string_view piece) {
  State& s = *state_;
  if (!s.json_started) {
    const std::size_t brace = piece.find('{');
    if (brace == std::string_view::npos) {
      s.narrate(piece);
      return;
    }
    s.json_started = true;
    s.narrate(piece.substr(0, brace));
    s.action_text.append(piece.substr(brace));
  } else {
    s.action_text.append(piece);
  }
  // Runs after every piece of action text, but not for pieces that were only narrated.
  s.label_step();
}

boost::asio::awaitable<std::string> watch_model_stream(platform::Uuid session_id, platform::Uuid agent_id,
                                                       platform::Receiver<model_client::StreamPiece> pieces,
                                                       event_bus::EventBus bus) {
  // The callback captures by reference; this holds because the watcher lives in the same coroutine
  // frame as bus and the ids.
  StreamWatcher watcher([&](event_bus::EventKind kind) {
    bus.publish(event_bus::SessionEvent::create(session_id, agent_id, std::move(kind)));
  });
  while (auto piece = co_await pieces.recv()) {
    if (piece->kind == model_client::StreamPiece::Kind::Reasoning) {
      watcher.on_reasoning(piece->text);
    } else {
      watcher.on_answer(piece->text);
    }
  }
  // Moves the reasoning out. The watcher is destroyed right after, so nothing reads the moved-from
  // text.
  co_return watcher.take_reasoning_text();
}

const std::string& StreamWatcher::reasoning_text() const { return state_->reasoning_text; }
// Leaves reasoning_text moved-from, so reasoning_text() should not be relied on afterwards.
std::string StreamWatcher::take_reasoning_text() { return std::move(state_->reasoning_text); }

}  // namespace morvaine::agent_runtime
