#pragma once
//! The session event stream: GET /v1/orchestrator/sessions/:id/stream upgraded to a
//! WebSocket over which the daemon sends the session's history and then its live
//! events, one event per text frame, each exactly once, until the session has ended.
//! The daemon never reads what the client sends.

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/path_router.hpp"
#include "morvaine/platform/ids.hpp"

namespace morvaine::api_gateway {

class AppState;

//! Where a stream sends its frames: the connection's WebSocket, or a test's recorder.
class StreamSocket {
 public:
  virtual ~StreamSocket() = default;
  //! One text frame; false once the connection is gone.
  virtual boost::asio::awaitable<bool> send_text(std::string_view text) = 0;
  //! One text frame per text, in order, written together where the connection can;
  //! false once the connection is gone. By default one `send_text` after another.
  virtual boost::asio::awaitable<bool> send_texts(std::span<const std::string_view> texts);
  //! One ping frame with an empty payload; false once the connection is gone.
  virtual boost::asio::awaitable<bool> ping() = 0;
};

struct StreamTiming {
  //! Keep-alive pings while the stream waits for live events.
  std::chrono::milliseconds ping_period = std::chrono::seconds(20);
};

//! The route's handler: the id must be a UUID (400 otherwise), the request a WebSocket
//! upgrade (the refusals of `websocket_upgrade_refusal`); then 101 and the stream. Any
//! well-formed id is accepted: an unknown one is told so over the stream.
Handler stream_session(std::shared_ptr<AppState> state, StreamTiming timing = {});

//! Streams session `id` on `socket` and returns when the stream is over: after the one
//! "Session interrupted" frame for an unknown session; after `session_completed`; after
//! the history of a session that has its outcomes already (restored, or ended without
//! `session_completed`), or once a live session gets them; when a send fails. It
//! follows the session's log, which the bus fills as events are published: only that
//! session's events wake it, and one held up by a slow client catches up from the log,
//! so no event is lost and the end is never missed. Sends no close frame.
boost::asio::awaitable<void> stream_session_events(StreamSocket& socket, std::shared_ptr<AppState> state,
                                                   platform::Uuid id, StreamTiming timing = {});

}  // namespace morvaine::api_gateway
