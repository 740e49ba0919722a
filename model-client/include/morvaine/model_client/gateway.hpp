#pragma once
//! The control-plane gateway backend: POST {base_url}/v1/chat, answered whole. Never
//! asked to stream; `stream` hands the whole reply over as one piece.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvaine/model_client/model_client.hpp"
#include "morvaine/platform/http_client.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::model_client {

//! The request body: "messages", "model_class", "model_override" (when set),
//! "max_tokens", "temperature", "stream" (false), "privacy_strict" (only when set),
//! "reasoning_effort" (when set, unfiltered); compact.
std::string write_gateway_chat_request(const ChatRequest& request);

struct GatewayChatResponse {
  std::string text;
  std::string model;
  std::optional<std::string> finish_reason;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_write_tokens = 0;
  std::uint32_t cache_write_1h_tokens = 0;
};

//! Strict reader: "text" required, counts from 0 to 2^32-1, unknown keys skipped, a key
//! twice or anything but white space after the object is an error.
platform::JsonResult<GatewayChatResponse> decode_gateway_chat_response(std::string_view body);

class GatewayClient final : public ModelClient {
 public:
  GatewayClient(std::string base_url, std::string bearer_token, platform::HttpClient http_client);

  //! From the raw value of `MORVAINE_GATEWAY_URL` (every trailing "/" removed, nothing
  //! else checked) and of `MORVAINE_GATEWAY_TOKEN` (empty when unset).
  static GatewayClient create(std::string_view url, std::optional<std::string> token,
                              platform::HttpClient http_client);

  boost::asio::awaitable<ModelResult> complete(ChatRequest request) override;

  std::string base_url;
  std::string bearer_token;
  platform::HttpClient http_client;
};

}  // namespace morvaine::model_client
