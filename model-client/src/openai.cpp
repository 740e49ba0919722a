/*
 * Client for OpenAI-style chat completion servers. complete posts once to base_url +
 * "/chat/completions" and takes the first choice of the decoded reply. stream posts with stream
 * set and feeds body chunks to OpenAiStreamReader, which splits them into lines, reads each
 * "data:" frame, forwards reasoning and answer text as pieces, and keeps the latest model, usage
 * and finish reason for response(). The stall deadline is pushed back only when the reader counts
 * a frame that carried something, and from_env derives the base URL and token from environment
 * variables.
 */
#include "morvaine/model_client/openai.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "morvaine/model_client/backend.hpp"
#include "morvaine/model_client/chat_json.hpp"
#include "morvaine/platform/env.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/text.hpp"
#include "wire.hpp"

namespace morvaine::model_client {
namespace {

using platform::json_member;
using platform::json_record;
using platform::JsonFieldRule;
using platform::JsonValueReader;

constexpr auto kDefaulted = JsonFieldRule::Defaulted;
constexpr auto kOptional = JsonFieldRule::Optional;

// Records arrive as objects only; keys not listed are skipped, a listed key twice fails.
constexpr auto kDetails = json_record<OpenAiUsage>(
    "OpenAiPromptTokensDetails", {json_member<&OpenAiUsage::cached_tokens>("cached_tokens", kDefaulted)}, false);

// cached_tokens sits in a nested object but lands in the same OpenAiUsage through kDetails.
constexpr auto kUsage = json_record<OpenAiUsage>(
    "OpenAiUsage",
    {
        json_member<&OpenAiUsage::prompt_tokens>("prompt_tokens", kDefaulted),
        json_member<&OpenAiUsage::completion_tokens>("completion_tokens", kDefaulted),
        // Servers write null details as often as they leave them out: both mean none.
        {{"prompt_tokens_details", kOptional}, [](JsonValueReader& v, OpenAiUsage& o) { kDetails.read(v, o); }},
        json_member<&OpenAiUsage::cache_write_tokens>("cache_write_tokens", kDefaulted),
        json_member<&OpenAiUsage::cache_write_1h_tokens>("cache_write_1h_tokens", kDefaulted),
    },
    false);

// "content" is the only key read from a reply's message.
constexpr auto kMessage =
    json_record<OpenAiChoice>("OpenAiMessage", {json_member<&OpenAiChoice::content>("content", kDefaulted)}, false);

// A choice without "message" fails the decode; its content is copied straight into the choice.
constexpr auto kChoice = json_record<OpenAiChoice>(
    "OpenAiChoice",
    {
        {{"message", JsonFieldRule::Required}, [](JsonValueReader& v, OpenAiChoice& o) { kMessage.read(v, o); }},
        json_member<&OpenAiChoice::finish_reason>("finish_reason", kOptional),
    },
    false);

// Usage and model may be absent and keep their defaults; choices has no rule given.
constexpr auto kOpenAiResponse = json_record<OpenAiChatResponse>(
    "OpenAiChatResponse",
    {
        json_member<&OpenAiChatResponse::choices>("choices"),
        json_member<&OpenAiChatResponse::usage>("usage", kDefaulted),
        json_member<&OpenAiChatResponse::model>("model", kDefaulted),
    },
    false);

//! A delta as written: servers name the reasoning text differently, and some send it
//! under two names at once.
struct RawDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::optional<std::string> thinking;
  // Set when a delta carries a non-empty tool_calls list; nothing else of the calls is kept.
  bool tool_call = false;
};

//! "tool_calls" is only looked at, never kept: any value is accepted, and a list with
//! an element is a tool call.
void read_tool_calls(JsonValueReader& reader, RawDelta& delta) {
  if (reader.peek_kind() != platform::JsonKind::Array) return;  // skipped by the reader
  // Every element is skipped, so an empty list leaves tool_call false.
  reader.read_list([&](JsonValueReader& element) {
    element.skip_value();
    delta.tool_call = true;
  });
}

constexpr auto kDelta = json_record<RawDelta>(
    "StreamDelta",
    {
        json_member<&RawDelta::content>("content", kOptional),
        json_member<&RawDelta::reasoning_content>("reasoning_content", kOptional),
        json_member<&RawDelta::reasoning>("reasoning", kOptional),
        json_member<&RawDelta::thinking>("thinking", kOptional),
        {{"tool_calls", kOptional}, read_tool_calls},
    },
    false);

constexpr auto kStreamChoice = json_record<StreamChoice>(
    "StreamChoice",
    {
        json_member<&StreamChoice::delta>("delta", kDefaulted),
        json_member<&StreamChoice::finish_reason>("finish_reason", kOptional),
    },
    false);

constexpr auto kChunk = json_record<StreamChunk>(
    "StreamChunk",
    {
        json_member<&StreamChunk::choices>("choices", kDefaulted),
        json_member<&StreamChunk::usage>("usage", kOptional),
        json_member<&StreamChunk::model>("model", kDefaulted),
    },
    false);

// Only these effort values are sent; any other is left out of the request.
constexpr std::string_view kEfforts[] = {"low", "medium", "high", "xhigh", "max"};

//! Preview of an unreadable frame in the log.
constexpr std::size_t kFramePreviewBytes = 400;
// Error frames arrive inside a 2xx stream, so they are reported with this fixed status.
constexpr std::uint16_t kErrorFrameStatus = 502;

std::uint32_t saturate_u32(std::uint64_t value) {
  // Clamps instead of wrapping, e.g. 2^33 becomes 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

//! The message of an error frame, or nothing when the payload is not one.
std::optional<std::string> error_frame_message(std::string_view payload) {
  // Only a payload that spells "error" (or escapes a character) can carry that key.
  if (payload.find("error") == std::string_view::npos && payload.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  // Parsed only after the cheap text test, so ordinary chunks skip a second full parse.
  auto value = platform::parse_json(payload);
  if (!value) {
    // A payload that will not parse but opens like an error object is returned whole as the
    // message.
    if (payload.starts_with("{\"error\"") || payload.starts_with("{ \"error\"")) return std::string(payload);
    return std::nullopt;
  }
  if (!value->is_object()) return std::nullopt;
  const auto it = value->find("error");
  if (it == value->end()) return std::nullopt;
  const auto& error = *it;
  // A null or empty-string error means the frame is not an error, so it goes on to chunk decoding.
  if (error.is_null()) return std::nullopt;
  if (error.is_string()) {
    const auto& text = error.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (error.is_object()) {
    const auto message = error.find("message");
    // An object's string "message" is preferred; otherwise the error value is rendered compactly,
    // so {"error":{"code":5}} gives {"code":5} and {"error":42} gives 42.
    if (message != error.end() && message->is_string()) return message->get<std::string>();
  }
  return platform::to_compact(error);
}

std::string decode_line(std::string_view bytes) {
  // Valid lines are copied as they are; invalid bytes are replaced rather than failing the stream.
  if (platform::is_valid_utf8(bytes)) return std::string(bytes);
  return platform::to_utf8_lossy(bytes);
}

std::string format_seconds(std::chrono::milliseconds limit) {
  // Milliseconds rendered as seconds, e.g. 90000 ms gives "90" and 1500 ms gives "1.5".
  return fmt::format("{}", std::chrono::duration<double>(limit).count());
}

}  // namespace

void read_from_json(JsonValueReader& reader, OpenAiUsage& usage) { kUsage.read(reader, usage); }
void read_from_json(JsonValueReader& reader, OpenAiChoice& choice) { kChoice.read(reader, choice); }
void read_from_json(JsonValueReader& reader, StreamChoice& choice) { kStreamChoice.read(reader, choice); }

void read_from_json(JsonValueReader& reader, StreamDelta& delta) {
  RawDelta raw;
  kDelta.read(reader, raw);
  delta.content = std::move(raw.content);
  delta.tool_call = raw.tool_call;
  // Cleared because the target may hold a value from earlier use.
  delta.reasoning_content.reset();
  // The first present, non-empty name wins: reasoning_content "" with reasoning "x" gives "x", and
  // a later thinking "y" does not replace it.
  for (auto* name : {&raw.reasoning_content, &raw.reasoning, &raw.thinking}) {
    if (*name && (!delta.reasoning_content || delta.reasoning_content->empty())) {
      delta.reasoning_content = std::move(*name);
    }
  }
}

std::optional<std::string> reasoning_effort_filter(const std::optional<std::string>& effort) {
  // No effort stays no effort; an unknown one is dropped, not passed on.
  if (!effort) return std::nullopt;
  for (auto known : kEfforts) {
    if (*effort == known) return *effort;
  }
  return std::nullopt;
}

std::string write_openai_chat_request(const ChatRequest& request, std::string_view model, bool streaming) {
  std::string out;
  out.reserve(256 + detail::request_text_bytes(request.messages));
  platform::JsonObjectWriter writer(out);
  writer.field("model", model);
  write_chat_messages(writer.raw_field("messages"), request.messages);
  writer.field("max_tokens", request.max_tokens);
  detail::write_json_f32(writer.raw_field("temperature"), request.temperature);
  writer.field("stream", streaming);
  // include_usage asks the server for a final usage chunk, which response() prefers over its byte
  // estimates.
  if (streaming) writer.raw_field("stream_options").append(R"({"include_usage":true})");
  if (request.privacy_strict) writer.field("privacy_strict", true);
  // Filtered so a server is never sent an effort value outside kEfforts.
  writer.optional("reasoning_effort", reasoning_effort_filter(request.reasoning_effort));
  writer.close();
  return out;
}

platform::JsonResult<OpenAiChatResponse> decode_openai_chat_response(std::string_view body) {
  OpenAiChatResponse out;
  auto done = platform::read_json_text(body, [&](JsonValueReader& r) { kOpenAiResponse.read(r, out); });
  if (!done) return done.error();
  return out;
}

platform::JsonResult<StreamChunk> decode_stream_chunk(std::string_view payload) {
  StreamChunk out;
  auto done = platform::read_json_text(payload, [&](JsonValueReader& r) { kChunk.read(r, out); });
  if (!done) return done.error();
  return out;
}

// ---------------------------------------------------------------------------------
// OpenAiStreamReader

OpenAiStreamReader::OpenAiStreamReader(platform::Sender<StreamPiece> pieces, std::size_t max_line_bytes)
    : pieces_(std::move(pieces)), max_line_bytes_(max_line_bytes) {}

// Bytes are buffered until a newline completes a line; scanned_ marks how much of an unfinished
// tail was already searched. Example: after "abc\nde", "abc" is handled and "de" kept with
// scanned_ 2, so the next feed of "f\n" searches from offset 2.
boost::system::result<OpenAiStreamReader::Progress, ModelError> OpenAiStreamReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const auto newline = buffer_.find('\n', std::max(start, scanned_));
    if (newline == std::string::npos) break;
    // Once a newline is found, later lines in this call are searched from their own start.
    scanned_ = 0;
    // An over-long line is left in the buffer, so the size check below refuses it.
    if (newline - start > max_line_bytes_) break;  // refused below
    auto step = handle_line(std::string_view(buffer_).substr(start, newline - start));
    start = newline + 1;
    // On an error or "[DONE]" the rest of the buffer is thrown away; no later frame is read.
    if (!step || *step == Progress::done) {
      buffer_.clear();
      return step;
    }
  }
  // Only the unfinished tail stays, and it is searched from its end on the next feed.
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  // Also refuses an unterminated tail past the limit, so the buffer never grows beyond one line
  // plus one chunk.
  if (buffer_.size() > max_line_bytes_) {
    return ModelError::Transport{fmt::format("model stream sent a line longer than {} bytes", max_line_bytes_)};
  }
  return Progress::reading;
}

boost::system::result<OpenAiStreamReader::Progress, ModelError> OpenAiStreamReader::handle_line(
    std::string_view raw) {
  const std::string decoded = decode_line(raw);
  // Trimming drops a trailing "\r", so CRLF streams read like LF streams.
  const std::string_view line = platform::trim(decoded);
  // Blank lines, ":" comments and "event:" lines are ignored without counting as progress.
  if (line.size() < 5 || !line.starts_with("data:")) return Progress::reading;
  const std::string_view payload = platform::trim(line.substr(5));
  if (payload == "[DONE]") return Progress::done;

  if (auto message = error_frame_message(payload)) {
    // The message is capped like any error body before it ends the stream.
    return ModelError::Status{kErrorFrameStatus, error_body_text(*message)};
  }

  auto chunk = decode_stream_chunk(payload);
  if (!chunk) {
    // The preview stops at a character boundary within 400 bytes so the log never holds a broken
    // character.
    const auto cut = platform::floor_char_boundary(payload, std::min(payload.size(), kFramePreviewBytes));
    platform::log::get("morvaine_model_client")
        .warn("dropped an unparseable stream frame frame={:?}", payload.substr(0, cut));
    return Progress::reading;
  }

  // The latest non-empty model wins; an empty one keeps the earlier value.
  if (!chunk->model.empty()) last_model_ = std::move(chunk->model);
  bool carries = false;
  if (chunk->usage) {
    carries = true;
    // Usage with output tokens marks the reply complete even if no finish_reason arrived; the
    // latest usage replaces the earlier one.
    if (chunk->usage->completion_tokens != 0) finished_ = true;
    last_usage_ = *chunk->usage;
  }
  if (!chunk->choices.empty()) {
    // Only the first choice is read; others are ignored.
    auto& choice = chunk->choices.front();
    if (choice.finish_reason) {
      last_finish_reason_ = std::move(choice.finish_reason);
      finished_ = true;
      carries = true;
    }
    carries = carries || choice.delta.tool_call;
    // A receiver that went away only drops the pieces; the answer still grows.
    if (choice.delta.reasoning_content && !choice.delta.reasoning_content->empty()) {
      pieces_.send(StreamPiece::reasoning(std::move(*choice.delta.reasoning_content)));
      carries = true;
    }
    if (choice.delta.content && !choice.delta.content->empty()) {
      answer_ += *choice.delta.content;
      pieces_.send(StreamPiece::answer(std::move(*choice.delta.content)));
      carries = true;
    }
  }
  // stream compares this count before and after feed to decide whether to push the stall deadline
  // back.
  if (carries) ++progress_frames_;
  return Progress::reading;
}

ChatResponse OpenAiStreamReader::response(std::string_view request_model, std::uint64_t request_text_bytes) const {
  ChatResponse response;
  response.text = answer_;
  response.model = last_model_.empty() ? std::string(request_model) : last_model_;
  response.finish_reason = last_finish_reason_;
  // Without reported counts, tokens are estimated at four bytes each: 10,000 request bytes give
  // 2500 input tokens.
  response.input_tokens =
      last_usage_.prompt_tokens != 0 ? last_usage_.prompt_tokens : saturate_u32(request_text_bytes / 4);
  response.output_tokens =
      last_usage_.completion_tokens != 0 ? last_usage_.completion_tokens : saturate_u32(answer_.size() / 4);
  response.cache_read_tokens = last_usage_.cached_tokens;
  response.cache_write_tokens = last_usage_.cache_write_tokens;
  response.cache_write_1h_tokens = last_usage_.cache_write_1h_tokens;
  return response;
}

// ---------------------------------------------------------------------------------
// OpenAiClient

OpenAiClient::OpenAiClient(std::string base_url, std::string bearer_token, platform::HttpClient http_client)
    : base_url(std::move(base_url)), bearer_token(std::move(bearer_token)), http_client(std::move(http_client)) {}

// One request with stream false; the body is read whole and the first choice becomes the answer.
boost::asio::awaitable<ModelResult> OpenAiClient::complete(ChatRequest request) {
  const auto start = std::chrono::steady_clock::now();
  const std::string model = detail::request_model(request);
  auto http = detail::json_post(base_url + "/chat/completions", bearer_token,
                                write_openai_chat_request(request, model, false));
  auto response = co_await detail::send_to_backend(http_client, std::move(http));
  if (!response) co_return response.error();
  auto body = co_await response->read_all();
  if (!body) co_return ModelError::Decode{body.error().message};
  auto decoded = decode_openai_chat_response(*body);
  if (!decoded) co_return ModelError::Decode{"error decoding response body"};
  // A reply with an empty choices list is a decode error, not an empty answer.
  if (decoded->choices.empty()) co_return ModelError::Decode{"no choices in response"};

  auto& first = decoded->choices.front();
  ChatResponse out;
  out.text = std::move(first.content);
  // A reply without a model name reports the model that was asked for.
  out.model = decoded->model.empty() ? model : std::move(decoded->model);
  out.finish_reason = std::move(first.finish_reason);
  out.input_tokens = decoded->usage.prompt_tokens;
  out.output_tokens = decoded->usage.completion_tokens;
  out.cache_read_tokens = decoded->usage.cached_tokens;
  out.cache_write_tokens = decoded->usage.cache_write_tokens;
  out.cache_write_1h_tokens = decoded->usage.cache_write_1h_tokens;
  out.elapsed_ms = detail::elapsed_ms(start);
  co_return out;
}

boost::asio::awaitable<ModelResult> OpenAiClient::stream(ChatRequest request, platform::Sender<StreamPiece> pieces) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const std::string model = detail::request_model(request);
  auto http =
      detail::json_post(base_url + "/chat/completions", bearer_token, write_openai_chat_request(request, model, true));
  // The whole stream is bounded by stream_timeout, while stall_limit bounds the wait for headers.
  http.total_timeout = stream_timeout;
  // The stall limit runs from the start: a server that never answers is a stall too.
  http.head_timeout = stall_limit;
  auto response = co_await detail::send_to_backend(http_client, std::move(http));
  if (!response) co_return response.error();

  // The reader owns the sending end from here: it goes, and the receiver sees the end
  // of the channel, on every way out of this call. Only a frame that carries something
  // is progress: comments, other lines and empty frames (keep-alives) do not hold the
  // stall limit off.
  OpenAiStreamReader reader(std::move(pieces), max_line_bytes);
  auto stall_deadline = start + stall_limit;
  for (bool reading = true; reading;) {
    const auto now = Clock::now();
    // Checked before every read, so a stream of keep-alives still ends at the deadline.
    if (now >= stall_deadline) {
      if (reader.finished()) break;  // the reply was complete; the server only lingers
      co_return ModelError::Transport{
          fmt::format("model stream stalled: no tokens for {}s", format_seconds(stall_limit))};
    }
    auto chunk =
        co_await response->read_chunk(std::chrono::ceil<std::chrono::milliseconds>(stall_deadline - now));
    if (!chunk) {
      if (reader.finished()) break;  // the reply was complete; a late failure is moot
      co_return error_chain_text(chunk.error());
    }
    switch (chunk->kind) {
      case platform::BodyChunk::Kind::end:
        reading = false;
        break;
      // An idle chunk means the wait ran out with no data.
      case platform::BodyChunk::Kind::idle:
        break;  // the deadline is looked at above
      case platform::BodyChunk::Kind::data: {
        const auto progress = reader.progress_frames();
        auto step = reader.feed(chunk->data);
        // A stream error or error frame ends the call at once, without a partial response.
        if (!step) co_return step.error();
        if (*step == OpenAiStreamReader::Progress::done) reading = false;
        // Taken after feed returns, so the new window starts from the last carrying frame.
        if (reader.progress_frames() != progress) stall_deadline = Clock::now() + stall_limit;
        break;
      }
    }
  }
  reader.close();
  // The request's text bytes feed the input-token estimate when the server sent no usage.
  auto out = reader.response(model, detail::request_text_bytes(request.messages));
  out.elapsed_ms = detail::elapsed_ms(start);
  co_return out;
}

std::optional<OpenAiClient> OpenAiClient::from_env() {
  auto url = platform::env_text("VELKOR_MODELS_URL");
  // Unset or empty means no OpenAI backend, so select_model_client moves on to the gateway.
  if (!url || url->empty()) return std::nullopt;
  std::string base = std::move(*url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.size() < 3 || !base.ends_with("/v1")) base += "/v1";
  // A missing token becomes empty, so requests send "Bearer " with nothing after it.
  auto token = platform::env_text("VELKOR_MODELS_TOKEN").value_or("");
  return OpenAiClient(std::move(base), std::move(token), build_model_http_client());
}

}  // namespace morvaine::model_client
