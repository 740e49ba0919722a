#include "sessions/stream.hpp"

#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/extract.hpp"
#include "http/websocket.hpp"
#include "morvaine/orchestrator/sessions.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
using event_bus::SessionEvent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kInterrupted =
    "Session interrupted \u2014 the agent service restarted. Send a new follow-up to continue.";

//! Log events sent per batch: bounds how long a replay holds the log's lock and how
//! many frames go out in one write.
constexpr std::size_t kLogBatch = 256;

enum class Step { go_on, end };

//! One connection's stream. It follows the session's log rather than the bus: the log
//! is fed by the bus inside `publish`, from before the session's run starts, so it holds
//! every event of the session in publication order, and a stream that waits on the log
//! is woken by its own session's events only. Its position in the log tells what it
//! has sent: nothing is sent twice, and a stream held up by a slow client catches up
//! from the log, losing nothing.
class SessionStream {
 public:
  SessionStream(StreamSocket& socket, std::shared_ptr<AppState> state, platform::Uuid id, StreamTiming timing)
      : socket_(socket), state_(std::move(state)), id_(id), timing_(timing) {}

  asio::awaitable<void> run() {
    const auto found = lookup();
    if (!found) {
      // Told to this connection only: not published, not logged.
      const auto notice =
          SessionEvent::create(id_, std::nullopt, event_bus::AgentFailed{"session", std::string(kInterrupted)});
      const std::string text = notice.serialize();
      (void)co_await socket_.send_text(text);
      co_return;
    }
    log_ = found->log;
    if (co_await catch_up() == Step::end) co_return;
    // Nothing runs for it any more and its log holds no `session_completed`: what was
    // replayed is all there is.
    if (found->finished) co_return;
    co_await live();
  }

 private:
  struct Found {
    std::shared_ptr<const orchestrator::SessionEventLog> log;
    bool finished = false;
  };

  std::optional<Found> lookup() const {
    return state_->sessions().store().visit(id_, [](const orchestrator::SessionEntry* entry) -> std::optional<Found> {
      if (!entry) return std::nullopt;
      return Found{entry->event_log, !entry->is_running()};
    });
  }

  bool session_finished() const {
    const auto found = lookup();
    return found && found->finished;
  }

  //! Sends, in log order and from the text written when each was recorded, every
  //! logged event not sent yet; several at a time when they are there.
  asio::awaitable<Step> catch_up() {
    for (;;) {
      batch_.clear();
      const bool last = log_->texts(log_pos_, kLogBatch, batch_);
      if (batch_.empty()) co_return Step::go_on;
      log_pos_ += batch_.size();
      if (!co_await socket_.send_texts(batch_) || last) co_return Step::end;
    }
  }

  asio::awaitable<void> live() {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_tick = Clock::now() + timing_.ping_period;
    for (;;) {
      // The tick is checked first on every round, so a busy session cannot hold the
      // pings back; missed ticks are caught up one after the other.
      if (Clock::now() >= next_tick) {
        if (!co_await socket_.ping()) co_return;
        next_tick += timing_.ping_period;
        // A run that ended without `session_completed` (it crashed) stores empty
        // outcomes: the stream ends then too, instead of pinging for ever.
        if (session_finished()) {
          co_await catch_up();
          co_return;
        }
        continue;
      }
      if (log_->size() > log_pos_) {
        if (co_await catch_up() == Step::end) co_return;
        continue;
      }
      timer.expires_at(next_tick);
      co_await (orchestrator::SessionEventLog::wait_for_more(log_, log_pos_) ||
                timer.async_wait(asio::use_awaitable));
    }
  }

  StreamSocket& socket_;
  std::shared_ptr<AppState> state_;
  platform::Uuid id_;
  StreamTiming timing_;
  std::shared_ptr<const orchestrator::SessionEventLog> log_;
  //! Log events before this position have been sent.
  std::size_t log_pos_ = 0;
  //! The texts of the batch being sent; they point into the log.
  std::vector<std::string_view> batch_;
};

class WebSocketStream final : public StreamSocket {
 public:
  explicit WebSocketStream(WebSocket& socket) : socket_(socket) {}
  asio::awaitable<bool> send_text(std::string_view text) override { return socket_.send_text(text); }
  // The stream never reads, so its frames may go out together.
  asio::awaitable<bool> send_texts(std::span<const std::string_view> texts) override {
    return socket_.send_texts(texts);
  }
  asio::awaitable<bool> ping() override { return socket_.ping(); }

 private:
  WebSocket& socket_;
};

asio::awaitable<void> stream_on_websocket(WebSocket& socket, std::shared_ptr<AppState> state, platform::Uuid id,
                                          StreamTiming timing) {
  WebSocketStream stream(socket);
  co_await stream_session_events(stream, std::move(state), id, timing);
}

}  // namespace

asio::awaitable<bool> StreamSocket::send_texts(std::span<const std::string_view> texts) {
  for (const std::string_view text : texts) {
    if (!co_await send_text(text)) co_return false;
  }
  co_return true;
}

asio::awaitable<void> stream_session_events(StreamSocket& socket, std::shared_ptr<AppState> state, platform::Uuid id,
                                            StreamTiming timing) {
  SessionStream stream(socket, std::move(state), id, timing);
  co_await stream.run();
}

Handler stream_session(std::shared_ptr<AppState> state, StreamTiming timing) {
  return [state = std::move(state), timing](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto id = path_uuid(ctx, "id");
    if (!id) co_return id.refusal();
    if (auto refusal = websocket_upgrade_refusal(ctx.request())) co_return std::move(*refusal);
    co_return upgrade_to_websocket([state, timing, id = *id](WebSocket& socket) {
      return stream_on_websocket(socket, state, id, timing);
    });
  };
}

}  // namespace morvaine::api_gateway
