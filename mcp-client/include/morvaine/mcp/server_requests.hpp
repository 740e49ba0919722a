#pragma once
//! The server's own requests and notifications: `ClientHandler` answers "ping" and
//! "roots/list" itself, checks and shapes "elicitation/create" and
//! "sampling/createMessage" for the daemon's handlers, and marks the catalogue changed
//! on list-change notifications.
//!
//! The daemon's elicitation and sampling handlers live in the slots its state owns,
//! filled once at start-up; every server's `ClientHandler` reaches them there.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/client.hpp"

namespace morvaine::mcp {

// ---------------------------------------------------------------------------------------
// Records

struct SamplingMessage {
  std::string role;  //!< "user" or "assistant"
  std::string text;  //!< the message's parts joined with "\n"; may be empty

  friend bool operator==(const SamplingMessage&, const SamplingMessage&) = default;
};

//! A checked "sampling/createMessage" request.
struct SamplingRequest {
  std::vector<SamplingMessage> messages;  //!< 1 to 50
  std::optional<std::string> system_prompt;
  std::uint32_t max_tokens = 1024;  //!< 1 to 4096
  bool prefer_speed = false;
};

struct SamplingResult {
  std::string text;
  std::string model;
  bool hit_max_tokens = false;
};

struct SamplingError {
  enum class Kind : std::uint8_t { InvalidParams, Rejected, Failed };
  Kind kind = Kind::Failed;
  std::string message;  //!< empty for `Rejected`

  static SamplingError invalid_params(std::string message) { return {Kind::InvalidParams, std::move(message)}; }
  static SamplingError rejected() { return {Kind::Rejected, {}}; }
  static SamplingError failed(std::string message) { return {Kind::Failed, std::move(message)}; }

  friend bool operator==(const SamplingError&, const SamplingError&) = default;
};

using SamplingOutcome = std::variant<SamplingResult, SamplingError>;

enum class ElicitAction : std::uint8_t { Accept, Decline, Cancel };

//! "accept", "decline" or "cancel".
std::string_view elicit_action_word(ElicitAction action);

struct ElicitationResult {
  ElicitAction action = ElicitAction::Cancel;
  std::optional<Json> content;
};

// ---------------------------------------------------------------------------------------
// The daemon's handlers and their slots

//! Asks the user a server's question. Never fails: a result always comes back. Called
//! by several servers at once.
class ElicitationHandler {
 public:
  virtual ~ElicitationHandler() = default;
  //! Cancellation: the transport cancels it when the connection ends (see
  //! `ServerMessageHandler::handle_request`); it then lets `operation_aborted` through,
  //! and no answer is sent.
  virtual boost::asio::awaitable<ElicitationResult> elicit(std::string server_name, std::string message,
                                                           Json requested_schema) = 0;
};

//! Runs a server's sampling request on the user's model. Called by several servers at
//! once.
class SamplingHandler {
 public:
  virtual ~SamplingHandler() = default;
  //! Cancellation: as `ElicitationHandler::elicit`.
  virtual boost::asio::awaitable<SamplingOutcome> create_message(std::string server_name,
                                                                 SamplingRequest request) = 0;
};

//! Two slots, each filled at most once: the first handler set stays. Thread-safe. The
//! daemon's state owns the one its hubs' connections look in (`ConnectOptions::handlers`).
class HandlerSlots {
 public:
  //! False when the slot was already filled (it keeps its first handler).
  bool set_elicitation_handler(std::shared_ptr<ElicitationHandler> handler);
  bool set_sampling_handler(std::shared_ptr<SamplingHandler> handler);
  //! The slot's handler; null while it is empty.
  std::shared_ptr<ElicitationHandler> elicitation_handler() const;
  std::shared_ptr<SamplingHandler> sampling_handler() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ElicitationHandler> elicitation_;
  std::shared_ptr<SamplingHandler> sampling_;
};

// ---------------------------------------------------------------------------------------
// ClientHandler

//! The `ServerMessageHandler` of every client. Keeps nothing between requests but
//! which of the server's requests wait for the user: one question and one sampling
//! request of a server at a time, so that a server asking in a loop can neither flood
//! the user's session nor pile up waiting requests.
class ClientHandler final : public ServerMessageHandler {
 public:
  //! `slots`: where the elicitation and sampling handlers are looked up at each request;
  //! null: there are none.
  ClientHandler(std::vector<std::filesystem::path> roots, std::string server_name,
                std::shared_ptr<std::atomic<bool>> catalog_changed, std::shared_ptr<const HandlerSlots> slots);

  //! "ping", "roots/list", "elicitation/create" and "sampling/createMessage"; any other
  //! method is -32601 "method not found: {method}". A question, or a sampling request,
  //! that arrives while another of the same kind from this server waits is refused at
  //! once with -32603 (`kQuestionOpen`, `kSamplingOpen`), with one warning for all the
  //! refusals while that one waits. Cancellation: throws `operation_aborted` out of the
  //! daemon's handler; the server's question or sampling request stops counting as open.
  boost::asio::awaitable<RpcOutcome> handle_request(std::string method, std::optional<Json> params) override;
  //! List-change notifications set `catalog_changed`; others are logged at most.
  void on_notification(std::string_view method, const std::optional<Json>& params) override;

  std::vector<std::filesystem::path> roots;
  std::string server_name;
  std::shared_ptr<std::atomic<bool>> catalog_changed;

 private:
  //! One kind of request that waits for the user: open or not, and whether its
  //! refusals were logged while it is open.
  struct UserWait {
    std::atomic<bool> open{false};
    std::atomic<bool> refusal_logged{false};
  };
  class UserWaitGuard;

  boost::asio::awaitable<RpcOutcome> elicit(std::optional<Json> params);
  boost::asio::awaitable<RpcOutcome> sample(std::optional<Json> params);
  //! Refuses a request of `wait`'s kind while one is open.
  RpcError refuse(UserWait& wait, std::string_view message, std::string_view what);

  const std::shared_ptr<const HandlerSlots> slots_;
  UserWait question_;
  UserWait sampling_;
};

//! The messages of the refusals.
inline constexpr std::string_view kQuestionOpen = "another question from this server is still waiting for the user";
inline constexpr std::string_view kSamplingOpen =
    "another sampling request from this server is still waiting for the user";

// Pure steps of the handler.

//! {"name", "uri": "file://{path}"} of one root; none when the path is not valid UTF-8.
std::optional<Json> roots_list_entry(const std::filesystem::path& path);
//! The question and the requested schema of an elicitation request, with their defaults.
std::pair<std::string, Json> build_elicitation_request(const std::optional<Json>& params);
//! {"action"} plus "content" only for an accepted answer that has content.
Json elicitation_reply_content(const ElicitationResult& result);
std::variant<SamplingRequest, SamplingError> validate_sampling_request(const std::optional<Json>& params);
//! The text of one content part of a sampling message; none for nothing usable.
std::optional<std::string> sampling_part_text(const Json& part);
RpcError sampling_error_to_rpc(const SamplingError& error);
Json build_sampling_result(const SamplingResult& result);

}  // namespace morvaine::mcp
