/*
 * Holds what a transport shares while messages cross it, and routes each incoming JSON-RPC
 * message. `PendingResponses` maps request ids to one-shot senders, so a response found by a
 * reader reaches the coroutine waiting for it. `HandlerSlot` holds the handler that gets
 * notifications and answers server requests. `RequestClock` turns a start time and a limit into a
 * deadline that stands still while a server request is answered for the user. `route_incoming`
 * sends responses to waiters, notifications to the handler, and turns server requests into reply
 * text.
 */
#include "morvaine/mcp/routing.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace morvaine::mcp {

// ---------------------------------------------------------------------------------------
// PendingResponses

std::optional<PendingResponses::Waiter> PendingResponses::register_waiter(std::uint64_t id) {
  // The channel is made before locking; if the registry is closed the pair is simply dropped.
  auto [sender, receiver] = platform::make_oneshot<Incoming>();
  Entry replaced;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  // Each registration gets a fresh token, so `remove` for an older waiter of the same id cannot
  // drop a newer one.
  const std::uint64_t token = next_token_++;
  auto [it, inserted] = entries_.try_emplace(id);
  // A second waiter for the same id replaces the first, whose sender then goes and ends that wait
  // without a message.
  if (!inserted) replaced = std::move(it->second);
  it->second = Entry{std::move(sender), token};
  return Waiter{std::move(receiver), token};
}

bool PendingResponses::complete(std::uint64_t id, Incoming message) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // Taken out before sending, so an id completes at most once; false when no one waits or the
    // send fails.
    entry = std::move(it->second);
    entries_.erase(it);
  }
  return entry.sender.send(std::move(message));
}

void PendingResponses::remove(std::uint64_t id, std::uint64_t token) {
  Entry dropped;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // A token mismatch means the entry belongs to a later registration of the same id, which stays.
  if (it == entries_.end() || it->second.token != token) return;
  dropped = std::move(it->second);
  entries_.erase(it);
}

void PendingResponses::close() {
  // Swapped out and destroyed after the lock, so every waiting receiver ends; later
  // `register_waiter` calls get nullopt.
  std::unordered_map<std::uint64_t, Entry> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(entries_);
}

bool PendingResponses::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t PendingResponses::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---------------------------------------------------------------------------------------
// HandlerSlot

void HandlerSlot::set(std::shared_ptr<ServerMessageHandler> handler) {
  std::lock_guard lock(mutex_);
  // The old handler ends up in the parameter and is released when `set` returns, after the lock.
  handler_.swap(handler);
}

std::shared_ptr<ServerMessageHandler> HandlerSlot::get() const {
  std::lock_guard lock(mutex_);
  return handler_;
}

void HandlerSlot::notify(std::string_view method, const std::optional<Json>& params) const {
  std::lock_guard lock(mutex_);
  // The handler runs under the lock, so a concurrent `set` waits for the notification to finish.
  if (handler_) handler_->on_notification(method, params);
}

// ---------------------------------------------------------------------------------------
// RequestClock

RequestClock::Answering RequestClock::answering() {
  std::lock_guard lock(mutex_);
  // Nested answers are counted; the clock stands still while any is running.
  ++answering_;
  return Answering(this);
}

void RequestClock::leave() {
  std::lock_guard lock(mutex_);
  --answering_;
  // Later deadlines are measured from the latest end of an answer.
  last_answered_ = Clock::now();
}

std::optional<RequestClock::Clock::time_point> RequestClock::deadline(Clock::time_point start,
                                                                      std::chrono::milliseconds limit) const {
  std::lock_guard lock(mutex_);
  if (answering_ > 0) return std::nullopt;
  // E.g. start 0, limit 30s and an answer that ended at 20s give a deadline of 50s.
  return std::max(start, last_answered_) + limit;
}

boost::asio::awaitable<void> let_others_run() {
  // Posting to its own executor and resuming lets other ready work run first.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

bool waits_for_user(std::string_view method) {
  return method == "elicitation/create" || method == "sampling/createMessage";
}

// ---------------------------------------------------------------------------------------
// Routing

MessageKind classify_message(const Incoming& message) {
  // No method means a response; a method with an id is a server request, without one a
  // notification.
  if (!message.method) return MessageKind::Response;
  return message.id ? MessageKind::ServerRequest : MessageKind::Notification;
}

std::optional<std::uint64_t> response_id(const Json& id) {
  // E.g. 7, "7" and "+7" give 7; -1, "", "+", "-7", "7a", 7.5 and values past uint64 give nullopt.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer()) {
    const auto value = id.get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
    return std::nullopt;
  }
  if (!id.is_string()) return std::nullopt;
  std::string_view text = id.get_ref<const std::string&>();
  // One leading plus is allowed; "+" alone leaves empty text and is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters or an overflow reject the id.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Json build_rpc_reply(Json id, const RpcOutcome& outcome) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = std::move(id);
  // Only the result, or the error's code and message, go into the reply.
  if (const auto* result = std::get_if<Json>(&outcome)) {
    reply["result"] = *result;
  } else {
    const auto& error = std::get<RpcError>(outcome);
    reply["error"] = Json{{"code", error.code}, {"message", error.message}};
  }
  return reply;
}

void deliver_incoming(Incoming message, PendingResponses& pending, const HandlerSlot& handler) {
  // A message with a method goes to the handler as a notification even if it has an id; server
  // requests are meant to be answered elsewhere.
  if (message.method) {
    handler.notify(*message.method, message.params);
    return;
  }
  // A response without an id, with one `response_id` refuses, or with none waiting for it is
  // dropped.
  if (!message.id) return;
  if (auto id = response_id(*message.id)) pending.complete(*id, std::move(message));
}

boost::asio::awaitable<std::string> answer_server_request(Incoming message, const HandlerSlot& handler) {
  // This method-not-found error (-32601) stands when no handler is set.
  RpcOutcome outcome = RpcError{-32601, fmt::format("method not found: {}", *message.method), std::nullopt};
  if (auto target = handler.get()) {
    auto call = target->handle_request(std::move(*message.method), std::move(message.params));
    outcome = co_await std::move(call);
  }
  // The reply echoes the request's id as received, string or number.
  co_return platform::to_compact(build_rpc_reply(std::move(*message.id), outcome));
}

boost::asio::awaitable<std::optional<std::string>> route_incoming(Incoming message, PendingResponses& pending,
                                                                   const HandlerSlot& handler) {
  // Only server requests produce reply text; anything else is delivered and gives nullopt.
  if (classify_message(message) != MessageKind::ServerRequest) {
    deliver_incoming(std::move(message), pending, handler);
    co_return std::nullopt;
  }
  auto answer = answer_server_request(std::move(message), handler);
  co_return co_await std::move(answer);
}

}  // namespace morvaine::mcp
