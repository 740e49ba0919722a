/*
 * Answers the requests and notifications an MCP server sends to this client: ping, the roots list,
 * elicitation (a question for the user) and sampling (a model call). ClientHandler::handle_request
 * routes by method name. elicit and sample fetch their handler from the shared HandlerSlots and
 * reply method-not-found when none is installed. Each of them allows only one open user wait of
 * its kind and refuses a second until the first ends. Parsing and reply building live in free
 * functions that do no I/O, so a sampling request is fully validated before any wait opens.
 * List-changed notifications set a flag shared with the owner.
 */
#include "morvaine/mcp/server_requests.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "morvaine/platform/log.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::mcp {

namespace {

constexpr std::string_view kLogTarget = "morvaine_mcp_client";
// A sampling request must carry between 1 and this many messages.
constexpr std::size_t kMaxSamplingMessages = 50;
// Caps the total characters of all message texts plus the system prompt, as counted by
// platform::char_count.
constexpr std::size_t kMaxSamplingPromptChars = 100000;
// Used when maxTokens is absent, negative or not an integer.
constexpr std::uint64_t kDefaultMaxTokens = 1024;
// A larger maxTokens is lowered to this value.
constexpr std::uint64_t kMaxTokensCeiling = 4096;

spdlog::logger& client_log() { return platform::log::get(kLogTarget); }

RpcError method_not_found(std::string_view method) {
  // -32601 is the JSON-RPC code for an unknown method. It is also sent when the method is known
  // but no handler is installed.
  return RpcError{-32601, fmt::format("method not found: {}", method), std::nullopt};
}

//! The member `key` of `value` when `value` is an object that has it.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

double priority_at(const Json& params, std::string_view key) {
  const Json* preferences = member(params, "modelPreferences");
  const Json* priority = preferences ? member(*preferences, key) : nullptr;
  // A missing preference object, a missing key or a non-numeric value all count as priority 0.
  return priority && priority->is_number() ? priority->get<double>() : 0.0;
}

std::uint32_t max_tokens_of(const Json& params) {
  std::uint64_t tokens = kDefaultMaxTokens;
  if (const Json* value = member(params, "maxTokens")) {
    // Unsigned values are taken as they are; signed ones only when not negative, so -5 keeps the
    // default of 1024.
    if (value->is_number_unsigned()) {
      tokens = value->get<std::uint64_t>();
    } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
      tokens = static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
  }
  // Clamping to [1, 4096] before narrowing keeps the cast from wrapping: 100000 gives 4096 and 0
  // gives 1.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(tokens, 1, kMaxTokensCeiling));
}

}  // namespace

std::string_view elicit_action_word(ElicitAction action) {
  switch (action) {
    case ElicitAction::Accept: return "accept";
    case ElicitAction::Decline: return "decline";
    case ElicitAction::Cancel: return "cancel";
  }
  // Reached only for a value outside the three enumerators, which is then reported as cancel.
  return "cancel";
}

// ---------------------------------------------------------------------------------------
// Slots

bool HandlerSlots::set_elicitation_handler(std::shared_ptr<ElicitationHandler> handler) {
  std::lock_guard lock(mutex_);
  // Each slot can be filled only once; a second set returns false and leaves the first handler in
  // place.
  if (elicitation_) return false;
  elicitation_ = std::move(handler);
  return true;
}

bool HandlerSlots::set_sampling_handler(std::shared_ptr<SamplingHandler> handler) {
  std::lock_guard lock(mutex_);
  // Same fill-once rule as the elicitation slot.
  if (sampling_) return false;
  sampling_ = std::move(handler);
  return true;
}

std::shared_ptr<ElicitationHandler> HandlerSlots::elicitation_handler() const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the shared pointer, so the caller keeps the handler alive after the lock is
  // released.
  return elicitation_;
}

std::shared_ptr<SamplingHandler> HandlerSlots::sampling_handler() const {
  std::lock_guard lock(mutex_);
  return sampling_;
}

// ---------------------------------------------------------------------------------------
// Pure steps

std::optional<Json> roots_list_entry(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // A path that is not valid UTF-8 yields no entry, so the roots list can be shorter than roots.
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  // The last component, trailing separators aside; the whole path when there is none.
  std::string_view trimmed = text;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // "/" is not trimmed, and its part after the slash is empty, so its name falls back to the whole
  // path. "/home/a/" trims to "/home/a" and gives "a".
  if (name.empty() || name == "." || name == "..") name = text;
  return Json{{"name", name}, {"uri", "file://" + text}};
}

std::pair<std::string, Json> build_elicitation_request(const std::optional<Json>& params) {
  // These defaults hold when params are missing or not an object, or when they lack the fields;
  // the default schema is an empty object schema.
  std::string message = "This server needs more information.";
  Json schema = Json{{"properties", Json::object()}, {"type", "object"}};
  if (params && params->is_object()) {
    if (const Json* text = member(*params, "message"); text && text->is_string()) message = text->get<std::string>();
    // The schema is copied whatever its JSON type; only the message is type-checked.
    if (const Json* requested = member(*params, "requestedSchema")) schema = *requested;
  }
  return {std::move(message), std::move(schema)};
}

Json elicitation_reply_content(const ElicitationResult& result) {
  Json reply = Json{{"action", elicit_action_word(result.action)}};
  // Content is sent only with accept; decline and cancel carry the action alone, even when content
  // was filled in.
  if (result.action == ElicitAction::Accept && result.content) reply["content"] = *result.content;
  return reply;
}

std::optional<std::string> sampling_part_text(const Json& part) {
  const Json* type = member(part, "type");
  if (!type || !type->is_string()) return std::nullopt;
  std::string text;
  if (type->get_ref<const std::string&>() == "text") {
    if (const Json* value = member(part, "text"); value && value->is_string()) text = value->get<std::string>();
  } else {
    // A non-text part is replaced by a marker such as "[image omitted]" rather than dropped.
    text = fmt::format("[{} omitted]", type->get_ref<const std::string&>());
  }
  // An empty text part gives nothing, so it adds no blank line to the message.
  if (text.empty()) return std::nullopt;
  return text;
}

std::variant<SamplingRequest, SamplingError> validate_sampling_request(const std::optional<Json>& params) {
  // The checks run in order and the first failure is returned as invalid params.
  if (!params) return SamplingError::invalid_params("missing params");
  const Json* messages = member(*params, "messages");
  if (!messages || !messages->is_array()) return SamplingError::invalid_params("messages must be a list");
  if (messages->empty() || messages->size() > kMaxSamplingMessages) {
    return SamplingError::invalid_params(fmt::format("between 1 and {} messages", kMaxSamplingMessages));
  }

  SamplingRequest request;
  std::size_t chars = 0;
  for (const Json& message : *messages) {
    const Json* role = member(message, "role");
    // Any role other than user or assistant rejects the whole request.
    if (!role || !role->is_string() || (*role != "user" && *role != "assistant")) {
      return SamplingError::invalid_params("role must be user or assistant");
    }
    const Json* content = member(message, "content");
    // A missing content member is read as JSON null, which yields no part, so the message text is
    // empty.
    static const Json kNull;
    const Json& parts = content ? *content : kNull;
    std::string text;
    auto add = [&](const Json& part) {
      auto piece = sampling_part_text(part);
      if (!piece) return;
      if (!text.empty()) text.push_back('\n');
      text += *piece;
    };
    // Content may be a single part or an array of parts; parts are joined with single newlines.
    if (parts.is_array()) {
      for (const Json& part : parts) add(part);
    } else {
      add(parts);
    }
    // Characters, not bytes, are summed across all messages for the limit checked below. Messages
    // with empty text are still kept.
    chars += platform::char_count(text);
    request.messages.push_back({role->get<std::string>(), std::move(text)});
  }

  if (const Json* system = member(*params, "systemPrompt"); system && system->is_string()) {
    const auto& text = system->get_ref<const std::string&>();
    // A system prompt of only whitespace is dropped and then not counted toward the limit; a kept
    // one is stored untrimmed.
    if (!platform::trim(text).empty()) request.system_prompt = text;
  }
  if (request.system_prompt) chars += platform::char_count(*request.system_prompt);
  if (chars > kMaxSamplingPromptChars) {
    return SamplingError::invalid_params(fmt::format("prompt is over {} characters", kMaxSamplingPromptChars));
  }

  request.max_tokens = max_tokens_of(*params);
  // Speed is preferred only when its priority is strictly higher; equal or missing priorities
  // (both 0) prefer intelligence.
  request.prefer_speed = priority_at(*params, "speedPriority") > priority_at(*params, "intelligencePriority");
  return request;
}

RpcError sampling_error_to_rpc(const SamplingError& error) {
  // -32602 and -32603 are JSON-RPC's invalid-params and internal-error codes. A rejection always
  // sends its fixed message, whatever error.message holds.
  switch (error.kind) {
    case SamplingError::Kind::InvalidParams: return RpcError{-32602, error.message, std::nullopt};
    case SamplingError::Kind::Rejected: return RpcError{-1, "User rejected sampling request", std::nullopt};
    case SamplingError::Kind::Failed: return RpcError{-32603, error.message, std::nullopt};
  }
  return RpcError{-32603, error.message, std::nullopt};
}

// stopReason is maxTokens only when the handler reports hitting the limit; every other ending is
// reported as endTurn.
Json build_sampling_result(const SamplingResult& result) {
  return Json{{"content", Json{{"text", result.text}, {"type", "text"}}},
              {"model", result.model},
              {"role", "assistant"},
              {"stopReason", result.hit_max_tokens ? "maxTokens" : "endTurn"}};
}

// ---------------------------------------------------------------------------------------
// ClientHandler

ClientHandler::ClientHandler(std::vector<std::filesystem::path> r, std::string name,
                             std::shared_ptr<std::atomic<bool>> changed, std::shared_ptr<const HandlerSlots> slots)
    : roots(std::move(r)),
      server_name(std::move(name)),
      catalog_changed(std::move(changed)),
      slots_(std::move(slots)) {}

boost::asio::awaitable<RpcOutcome> ClientHandler::handle_request(std::string method, std::optional<Json> params) {
  // ping is answered with an empty object.
  if (method == "ping") co_return Json::object();
  if (method == "roots/list") {
    Json entries = Json::array();
    for (const auto& root : roots) {
      if (auto entry = roots_list_entry(root)) entries.push_back(std::move(*entry));
    }
    co_return Json{{"roots", std::move(entries)}};
  }
  if (method == "elicitation/create") {
    auto asking = elicit(std::move(params));
    co_return co_await std::move(asking);
  }
  if (method == "sampling/createMessage") {
    auto sampling = sample(std::move(params));
    co_return co_await std::move(sampling);
  }
  // Any other method name gets method-not-found.
  co_return method_not_found(method);
}

//! Holds one kind of user wait open; closes it however the request ends.
class ClientHandler::UserWaitGuard {
 public:
  explicit UserWaitGuard(UserWait& wait) : wait_(wait) {}
  UserWaitGuard(const UserWaitGuard&) = delete;
  UserWaitGuard& operator=(const UserWaitGuard&) = delete;
  ~UserWaitGuard() {
    // Clearing refusal_logged before open means the first refusal during the next wait is logged
    // again.
    wait_.refusal_logged.store(false);
    wait_.open.store(false);
  }

 private:
  UserWait& wait_;
};

RpcError ClientHandler::refuse(UserWait& wait, std::string_view message, std::string_view what) {
  // Only the first refusal during one open wait is logged; later ones are refused silently.
  if (!wait.refusal_logged.exchange(true)) {
    client_log().warn("mcp: server sent another {} while one waits for the user; refusing it server={}", what,
                      server_name);
  }
  // The reply carries the caller's fixed message under the JSON-RPC internal-error code.
  return RpcError{-32603, std::string(message), std::nullopt};
}

boost::asio::awaitable<RpcOutcome> ClientHandler::elicit(std::optional<Json> params) {
  auto handler = slots_ ? slots_->elicitation_handler() : nullptr;
  if (!handler) co_return method_not_found("elicitation/create");
  // exchange claims the slot atomically. When the slot is already open, the request is refused
  // before any guard exists, so the refusal does not close the other request's wait.
  if (question_.open.exchange(true)) co_return refuse(question_, kQuestionOpen, "question");
  // From here on, the guard closes the wait when the coroutine ends or is destroyed, including
  // when the handler throws.
  const UserWaitGuard open(question_);
  auto [message, schema] = build_elicitation_request(params);
  client_log().info("mcp: server is asking the user a question server={}", server_name);
  auto asking = handler->elicit(server_name, std::move(message), std::move(schema));
  const ElicitationResult result = co_await std::move(asking);
  co_return elicitation_reply_content(result);
}

boost::asio::awaitable<RpcOutcome> ClientHandler::sample(std::optional<Json> params) {
  auto handler = slots_ ? slots_->sampling_handler() : nullptr;
  if (!handler) co_return method_not_found("sampling/createMessage");
  // Validation runs before the wait is claimed, so a malformed request is rejected even while
  // another sampling waits, and it never holds the slot.
  auto checked = validate_sampling_request(params);
  if (auto* error = std::get_if<SamplingError>(&checked)) co_return sampling_error_to_rpc(*error);
  if (sampling_.open.exchange(true)) co_return refuse(sampling_, kSamplingOpen, "sampling request");
  const UserWaitGuard open(sampling_);
  client_log().info("mcp: server asked to sample the model server={}", server_name);
  auto sampling = handler->create_message(server_name, std::move(std::get<SamplingRequest>(checked)));
  const SamplingOutcome outcome = co_await std::move(sampling);
  // Handler errors, the user's rejection included, become JSON-RPC errors; the guard still closes
  // the wait.
  if (const auto* error = std::get_if<SamplingError>(&outcome)) co_return sampling_error_to_rpc(*error);
  co_return build_sampling_result(std::get<SamplingResult>(outcome));
}

void ClientHandler::on_notification(std::string_view method, const std::optional<Json>&) {
  // Server log messages are ignored.
  if (method == "notifications/message") return;
  // Logged when the change is new: a server repeating the notice before the next
  // listing takes it floods neither the log nor the thread that writes it.
  if (method == "notifications/tools/list_changed") {
    if (!catalog_changed->exchange(true)) client_log().info("mcp: tool list changed server={}", server_name);
    return;
  }
  // Prompt and resource changes set the same flag as tool changes; only the log line differs.
  if (method == "notifications/prompts/list_changed" || method == "notifications/resources/list_changed") {
    if (!catalog_changed->exchange(true)) {
      client_log().info("mcp: catalog changed server={} method={}", server_name, method);
    }
    return;
  }
  // Any other notification is logged at debug level only.
  client_log().debug("mcp: unhandled notification server={} method={}", server_name, method);
}

}  // namespace morvaine::mcp
