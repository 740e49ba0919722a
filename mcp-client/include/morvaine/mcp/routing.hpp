#pragma once
//! What every transport does with a received message: tell a reply from a server
//! request or notification, wake the request waiting for a reply, and build the reply
//! to a server request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/client.hpp"
#include "morvaine/mcp/jsonrpc.hpp"
#include "morvaine/platform/oneshot.hpp"

namespace morvaine::mcp {

//! The requests of one transport that wait for their reply, by request id.
//! Thread-safe; a waiter is resumed on its own executor.
class PendingResponses {
 public:
  struct Waiter {
    platform::OneShotReceiver<Incoming> receiver;
    //! Tells this registration apart from a later one under the same id.
    std::uint64_t token = 0;
  };

  //! Stores a new waiter under `id`, replacing (and closing) an earlier one. None once
  //! the table is closed: nothing will ever answer.
  std::optional<Waiter> register_waiter(std::uint64_t id);
  //! Hands `message` to the waiter of `id` and removes it. False (the message dropped)
  //! when there is none or it stopped waiting.
  bool complete(std::uint64_t id, Incoming message);
  //! Drops the waiter of `id` without a message, when it is still registration `token`.
  void remove(std::uint64_t id, std::uint64_t token);
  //! Drops every waiter (each sees its channel closed) and refuses later registrations:
  //! the reading side of the connection has ended.
  void close();
  bool is_closed() const;
  std::size_t size() const;

 private:
  struct Entry {
    platform::OneShotSender<Incoming> sender;
    std::uint64_t token = 0;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t next_token_ = 1;
  bool closed_ = false;
};

//! The client's `ServerMessageHandler`, or none until one is set. Thread-safe.
class HandlerSlot {
 public:
  void set(std::shared_ptr<ServerMessageHandler> handler);
  std::shared_ptr<ServerMessageHandler> get() const;
  //! Gives the notification to the handler, under the slot's lock; dropped without one.
  void notify(std::string_view method, const std::optional<Json>& params) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ServerMessageHandler> handler_;
};

//! The time limits of a connection's own requests, which stand still while the client
//! answers one of the server's requests that waits for the user (a question, a sampling
//! request): the server waits for that answer and cannot be expected to answer the
//! client meanwhile. A limit runs whole from the later of its request's start and the
//! end of the last such answer. Thread-safe.
class RequestClock {
 public:
  using Clock = std::chrono::steady_clock;

  //! Held while the client answers a server request that waits for the user.
  class Answering {
   public:
    explicit Answering(RequestClock* clock) : clock_(clock) {}
    Answering(Answering&& other) noexcept : clock_(std::exchange(other.clock_, nullptr)) {}
    Answering& operator=(Answering&&) = delete;
    ~Answering() {
      if (clock_) clock_->leave();
    }

   private:
    RequestClock* clock_;
  };

  //! Stops every limit until the returned guard goes.
  Answering answering();
  //! When the limit of a request that began at `start` runs out; none while an answer
  //! is under way (it cannot run out before the answer ends).
  std::optional<Clock::time_point> deadline(Clock::time_point start, std::chrono::milliseconds limit) const;

 private:
  void leave();

  mutable std::mutex mutex_;
  std::size_t answering_ = 0;
  Clock::time_point last_answered_{};
};

//! Whether answering the server request `method` waits for the user.
bool waits_for_user(std::string_view method);

//! Messages a transport's reader routes before it lets other work on its thread run: a
//! server that floods messages slows its own connection, not the daemon's others.
inline constexpr std::size_t kMessagesPerTurn = 64;
//! Puts the calling coroutine at the back of its executor's queue. Cancellation: one
//! already requested throws `operation_aborted`; otherwise it resumes once the work
//! queued before it has run.
boost::asio::awaitable<void> let_others_run();

enum class MessageKind { ServerRequest, Notification, Response };

//! By `method` and `id` alone: both is a server request, only a method a notification,
//! no method a response.
MessageKind classify_message(const Incoming& message);

//! The request id a response names: a non-negative integer, or a string of decimal
//! digits with an optional leading "+" that fits 64 bits; none otherwise.
std::optional<std::uint64_t> response_id(const Json& id);

//! {"id", "jsonrpc": "2.0", and "result" or "error": {"code", "message"}}; the error's
//! data is never sent.
Json build_rpc_reply(Json id, const RpcOutcome& outcome);

//! Routes a response or a notification, which need no answer: a response wakes the
//! waiter of its id (dropped when there is none or the id is unusable), a notification
//! goes to the handler (dropped without one).
void deliver_incoming(Incoming message, PendingResponses& pending, const HandlerSlot& handler);

//! Answers a server request with the handler (-32601 "method not found: {method}"
//! without one) and gives the compact reply text. `message` must be a server request.
//! Cancellation: throws `operation_aborted` out of the handler's wait; no reply text.
boost::asio::awaitable<std::string> answer_server_request(Incoming message, const HandlerSlot& handler);

//! Routes one message: a response wakes its waiter, a notification goes to the
//! handler, a server request is answered by the handler (-32601 "method not found:
//! {method}" without one). Gives the compact reply text to send back, or none.
//! Cancellation: as `answer_server_request`; only a server request waits.
boost::asio::awaitable<std::optional<std::string>> route_incoming(Incoming message, PendingResponses& pending,
                                                                   const HandlerSlot& handler);

}  // namespace morvaine::mcp
