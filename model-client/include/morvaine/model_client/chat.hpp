#pragma once
//! The records of one model call: the conversation (`ChatMessage`), the request
//! (`ChatRequest`), the reply (`ChatResponse`), a streamed piece (`StreamPiece`) and the
//! error (`ModelError`), plus the built-in model classes and their ids.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace morvaine::platform {
struct HttpError;
}

namespace morvaine::model_client {

enum class Role : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

//! "system", "user", "assistant", "tool".
std::string_view role_text(Role role);

//! One image attached to a message. `data` is Base64 text, passed through unchanged.
struct ImagePart {
  std::string media_type;
  std::string data;

  friend bool operator==(const ImagePart&, const ImagePart&) = default;
};

//! One message of a conversation. Text and images stay apart in memory; only the JSON
//! form (chat_json.hpp) folds them into one "content".
struct ChatMessage {
  Role role = Role::User;
  std::string text;
  std::vector<ImagePart> images;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

//! A built-in model; its id is its text form everywhere.
enum class ModelClass : std::uint8_t { Vant = 0, Velto = 1, Brisane = 2, Quon = 3 };

inline constexpr ModelClass kDefaultModelClass = ModelClass::Vant;

//! "velkor-vant-1.0", "velkor-velto-1.0", "velkor-brisane-1.0", "velkor-quon-1.0".
std::string_view model_id(ModelClass model_class);
//! Exact, case-sensitive comparison with the four ids.
std::optional<ModelClass> model_class_from_id(std::string_view id);

//! One call's input. Every caller sets every field.
//!
//! Not an aggregate on purpose, so `co_await model.complete(ChatRequest{...})` does not
//! compile: build the request in a variable and move it in (see the GCC 12 coroutine
//! pitfalls in morvaine/platform/task.hpp).
struct ChatRequest {
  ChatRequest() = default;

  std::vector<ChatMessage> messages;
  ModelClass model_class = kDefaultModelClass;
  //! A model name sent instead of the class id (OpenAI-compatible) or beside it (gateway).
  std::optional<std::string> model_override;
  std::uint32_t max_tokens = 0;
  float temperature = 0.0f;
  bool privacy_strict = false;
  std::optional<std::string> reasoning_effort;
};

//! One call's result.
struct ChatResponse {
  //! For `stream`: every `Answer` piece joined in order.
  std::string text;
  std::string model;
  std::optional<std::string> finish_reason;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_write_tokens = 0;
  std::uint32_t cache_write_1h_tokens = 0;
  std::uint64_t elapsed_ms = 0;

  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

//! A piece of a streamed reply; never empty when a backend sends it from a stream.
struct StreamPiece {
  enum class Kind : std::uint8_t {
    Answer = 0,     //!< part of the answer text
    Reasoning = 1,  //!< part of the model's reasoning, never part of the answer
  };
  Kind kind = Kind::Answer;
  std::string text;

  static StreamPiece answer(std::string text) { return {Kind::Answer, std::move(text)}; }
  static StreamPiece reasoning(std::string text) { return {Kind::Reasoning, std::move(text)}; }

  friend bool operator==(const StreamPiece&, const StreamPiece&) = default;
};

//! The most of an error body that a `ModelError` keeps (and so the most that reaches a
//! log line or an event); the HTTP backends read no more of it than that.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;
//! Ends an error body that was cut at `kErrorBodyLimit`.
inline constexpr std::string_view kErrorBodyCutMark = "\n\u2026[error body cut at 64 KiB]";

//! An error body as text: invalid UTF-8 replaced, at most `kErrorBodyLimit` bytes (cut
//! at a character boundary), followed by `kErrorBodyCutMark` when it was cut here or
//! `cut` says it had been cut already.
std::string error_body_text(std::string_view bytes, bool cut = false);

//! Why a model call failed.
struct ModelError {
  //! The exchange with the backend failed ("transport error: {}").
  struct Transport {
    std::string text;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  //! The backend answered with an unsuccessful status, or sent an error inside a stream
  //! ("model gateway returned status {}: {}"); the body as received, cut to
  //! `kErrorBodyLimit` bytes with `kErrorBodyCutMark` when it was longer.
  struct Status {
    std::uint16_t code = 0;
    std::string body;
    friend bool operator==(const Status&, const Status&) = default;
  };
  //! A reply arrived but could not be understood ("decode error: {}").
  struct Decode {
    std::string text;
    friend bool operator==(const Decode&, const Decode&) = default;
  };

  ModelError() = default;
  ModelError(Transport e) : value(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  ModelError(Status e) : value(std::move(e)) {}     // NOLINT(google-explicit-constructor)
  ModelError(Decode e) : value(std::move(e)) {}     // NOLINT(google-explicit-constructor)

  std::variant<Transport, Status, Decode> value;

  //! The display text.
  std::string to_string() const;

  friend bool operator==(const ModelError&, const ModelError&) = default;
};

//! Lets `ModelResult::value()` throw; prefer checking the result.
[[noreturn]] void throw_exception_from_error(const ModelError& error, const boost::source_location& location);

using ModelResult = boost::system::result<ChatResponse, ModelError>;

//! `Transport` from an HTTP client error: its text, ": " and each cause in turn, and
//! " (timed out)" when a time-out ended the exchange.
ModelError error_chain_text(const platform::HttpError& error);

}  // namespace morvaine::model_client
