#pragma once
//! Live events while a model reply streams: the narration sentence as `token` events
//! (after one "Responding" status), the reasoning as `thinking` events, and, while the
//! action object streams, a status naming the file being edited or written with the
//! action's growing size. The watcher never parses the action; it looks into the
//! incomplete object only by text search.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "morvaine/event_bus/bus.hpp"
#include "morvaine/event_bus/event.hpp"
#include "morvaine/model_client/chat.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/platform/ids.hpp"

namespace morvaine::agent_runtime {

//! The string value of `key` in a prefix of a JSON object: the first quoted `key`
//! anywhere, the first ":" after it, white space, then a string read up to its closing
//! quote (a backslash takes the next character literally). Nothing when any of these is
//! missing or the value has not fully arrived.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key);

//! The text without the tool-call markup tokens.
std::string strip_tool_markup(std::string_view text);

//! A size status is published each time the action has grown by this many KiB.
inline constexpr std::uint64_t kProgressStepKib = 4;

//! The state of one watch, fed one piece at a time; each event kind goes to `publish`
//! in the order the pieces cause them. Linear in the reply's length.
class StreamWatcher {
 public:
  using Publish = std::function<void(event_bus::EventKind)>;

  explicit StreamWatcher(Publish publish);
  ~StreamWatcher();
  StreamWatcher(StreamWatcher&&) noexcept;
  StreamWatcher& operator=(StreamWatcher&&) noexcept;

  void on_answer(std::string_view piece);
  void on_reasoning(std::string_view piece);

  //! All non-empty reasoning pieces joined in arrival order.
  const std::string& reasoning_text() const;
  std::string take_reasoning_text();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

//! The watcher task of one model call: the only reader of `pieces`, publishing the
//! `token`, `thinking` and `status` events of the reply (with the session and agent ids)
//! on `bus`. Ends once every sender is gone and the channel is drained, with the
//! reasoning text. Cancellation stops it between pieces.
boost::asio::awaitable<std::string> watch_model_stream(platform::Uuid session_id, platform::Uuid agent_id,
                                                       platform::Receiver<model_client::StreamPiece> pieces,
                                                       event_bus::EventBus bus);

}  // namespace morvaine::agent_runtime
