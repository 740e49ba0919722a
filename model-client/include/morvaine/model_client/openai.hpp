#pragma once
//! The OpenAI-compatible backend: POST {base_url}/chat/completions, answered whole
//! (`complete`) or as a server-sent event stream (`stream`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/model_client/model_client.hpp"
#include "morvaine/platform/http_client.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::model_client {

//! A stream that makes no progress for this long, without having finished, is given up.
inline constexpr std::chrono::milliseconds kStallLimit = std::chrono::seconds(90);
//! Total time-out of a stream request, in place of the client's 180 s.
inline constexpr std::chrono::milliseconds kStreamTotalTimeout = std::chrono::seconds(1800);
//! The longest line a stream may send before it is refused.
inline constexpr std::size_t kMaxStreamLine = std::size_t{16} << 20;

//! The effort when it is exactly one of "low", "medium", "high", "xhigh", "max".
std::optional<std::string> reasoning_effort_filter(const std::optional<std::string>& effort);

//! The request body: "model", "messages", "max_tokens", "temperature", "stream",
//! "stream_options" (streaming only), "privacy_strict" (only when set),
//! "reasoning_effort" (only when the filter keeps it); compact.
std::string write_openai_chat_request(const ChatRequest& request, std::string_view model, bool streaming);

//! Token counts of a reply or a stream frame.
struct OpenAiUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  //! "prompt_tokens_details"."cached_tokens".
  std::uint32_t cached_tokens = 0;
  std::uint32_t cache_write_tokens = 0;
  std::uint32_t cache_write_1h_tokens = 0;

  friend bool operator==(const OpenAiUsage&, const OpenAiUsage&) = default;
};

struct OpenAiChoice {
  //! "message"."content".
  std::string content;
  std::optional<std::string> finish_reason;
};

struct OpenAiChatResponse {
  std::vector<OpenAiChoice> choices;
  OpenAiUsage usage;
  std::string model;
};

struct StreamDelta {
  std::optional<std::string> content;
  //! Also read under "reasoning" and "thinking"; when a delta has more than one of
  //! them, the first in that order that is not null and not empty (else not null).
  std::optional<std::string> reasoning_content;
  //! "tool_calls" is a list with at least one element. The calls themselves are not
  //! used; a frame that carries one is progress of the stream all the same.
  bool tool_call = false;
};

struct StreamChoice {
  StreamDelta delta;
  std::optional<std::string> finish_reason;
};

struct StreamChunk {
  std::vector<StreamChoice> choices;
  std::optional<OpenAiUsage> usage;
  std::string model;
};

//! Strict readers: unknown keys are skipped, a listed key twice is an error, token
//! counts are integers from 0 to 2^32-1, nothing but white space may follow.
platform::JsonResult<OpenAiChatResponse> decode_openai_chat_response(std::string_view body);
//! Frames from servers that name the reasoning text twice ("reasoning" beside
//! "reasoning_content") are read: the first name that carries text wins.
platform::JsonResult<StreamChunk> decode_stream_chunk(std::string_view payload);

//! The readers of the records above, with the same rules.
void read_from_json(platform::JsonValueReader& reader, OpenAiUsage& usage);
void read_from_json(platform::JsonValueReader& reader, OpenAiChoice& choice);
void read_from_json(platform::JsonValueReader& reader, StreamDelta& delta);
void read_from_json(platform::JsonValueReader& reader, StreamChoice& choice);

//! Reads an event stream of chat-completion frames as it arrives, sends its pieces, and
//! assembles the response. Lines are cut at the byte 0x0A and decoded as UTF-8 whole, so
//! a character split between two chunks arrives intact.
class OpenAiStreamReader {
 public:
  enum class Progress : std::uint8_t { reading, done };

  explicit OpenAiStreamReader(platform::Sender<StreamPiece> pieces, std::size_t max_line_bytes = kMaxStreamLine);

  //! Takes the next bytes of the body and handles every complete line. `done` after
  //! "[DONE]" (the rest is not read). Fails with `Status` 502 for an error frame and
  //! with `Transport` for a line longer than the limit.
  boost::system::result<Progress, ModelError> feed(std::string_view bytes);

  //! A frame carried a finish reason or a non-zero completion count.
  bool finished() const { return finished_; }
  //! Frames read so far that carry answer or reasoning text, a tool call, usage or a
  //! finish reason: what counts as progress of the stream. Empty, unreadable and
  //! ignored frames do not.
  std::uint64_t progress_frames() const { return progress_frames_; }

  //! The response from what has arrived: the last model (else `request_model`), the last
  //! finish reason, the last usage, with input and output counts estimated at four bytes
  //! a token where the usage gave none.
  ChatResponse response(std::string_view request_model, std::uint64_t request_text_bytes) const;

  //! Releases the sending end; nothing is sent afterwards.
  void close() { pieces_ = {}; }

 private:
  boost::system::result<Progress, ModelError> handle_line(std::string_view line);

  platform::Sender<StreamPiece> pieces_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of `buffer_` known to hold no line feed
  std::string answer_;
  std::string last_model_;
  std::optional<std::string> last_finish_reason_;
  OpenAiUsage last_usage_;
  bool finished_ = false;
  std::uint64_t progress_frames_ = 0;
};

//! The OpenAI-compatible backend. Only read by its calls, so one instance serves any
//! number of concurrent calls.
class OpenAiClient final : public ModelClient {
 public:
  OpenAiClient(std::string base_url, std::string bearer_token, platform::HttpClient http_client);

  //! From `VELKOR_MODELS_URL` (trailing "/" removed, "/v1" appended unless it ends so)
  //! and `VELKOR_MODELS_TOKEN` (as given; empty when unset or not UTF-8). Nothing when
  //! the URL is unset, empty or not UTF-8.
  static std::optional<OpenAiClient> from_env();

  boost::asio::awaitable<ModelResult> complete(ChatRequest request) override;
  //! Streams with "stream": true; see `OpenAiStreamReader`. `stall_limit` bounds every
  //! stretch without progress, from the start of the call: a response head that does
  //! not come within it is a transport error that says it timed out; after the head,
  //! only a frame that carries something counts as progress (`progress_frames`), and
  //! `stall_limit` without one ends the call
  //! with "model stream stalled: no tokens for {}s", unless a frame already finished
  //! the reply (then it is a success). Error bodies and error frames are cut to
  //! `kErrorBodyLimit`.
  boost::asio::awaitable<ModelResult> stream(ChatRequest request, platform::Sender<StreamPiece> pieces) override;

  //! Ends in "/v1", never in "/".
  std::string base_url;
  //! Sent as "Bearer {}", also when empty.
  std::string bearer_token;
  platform::HttpClient http_client;
  std::chrono::milliseconds stall_limit = kStallLimit;
  //! The total time-out of a stream request.
  std::chrono::milliseconds stream_timeout = kStreamTotalTimeout;
  std::size_t max_line_bytes = kMaxStreamLine;
};

}  // namespace morvaine::model_client
