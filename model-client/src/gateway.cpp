/*
 * Client for the control-plane gateway's /v1/chat endpoint. A request is written as JSON with the
 * messages, model class, limits and optional flags, posted through send_to_backend, and the body
 * is decoded as the GatewayChatResponse record. Its fields are copied into a ChatResponse along
 * with the time measured from before the request was sent. create normalizes the base URL and
 * token before the client is built.
 */
#include "morvaine/model_client/gateway.hpp"

#include "morvaine/model_client/chat_json.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/text.hpp"
#include "wire.hpp"

namespace morvaine::model_client {
namespace {

using platform::json_member;
using platform::json_record;
using platform::JsonFieldRule;

using R = GatewayChatResponse;
// Only "text" must be present; model and the token counts fall back to defaults and finish_reason
// may be absent.
constexpr auto kGatewayResponse = json_record<R>(
    "GatewayChatResponse",
    {
        json_member<&R::text>("text"),
        json_member<&R::model>("model", JsonFieldRule::Defaulted),
        json_member<&R::finish_reason>("finish_reason", JsonFieldRule::Optional),
        json_member<&R::input_tokens>("input_tokens", JsonFieldRule::Defaulted),
        json_member<&R::output_tokens>("output_tokens", JsonFieldRule::Defaulted),
        json_member<&R::cache_read_tokens>("cache_read_tokens", JsonFieldRule::Defaulted),
        json_member<&R::cache_write_tokens>("cache_write_tokens", JsonFieldRule::Defaulted),
        json_member<&R::cache_write_1h_tokens>("cache_write_1h_tokens", JsonFieldRule::Defaulted),
    },
    false);

}  // namespace

std::string write_gateway_chat_request(const ChatRequest& request) {
  std::string out;
  // 256 bytes cover the fixed keys; the message text is added so a long request rarely
  // reallocates.
  out.reserve(256 + detail::request_text_bytes(request.messages));
  platform::JsonObjectWriter writer(out);
  write_chat_messages(writer.raw_field("messages"), request.messages);
  // The gateway gets the class's table id, and any override travels as a separate key for it to
  // apply.
  writer.field("model_class", model_id(request.model_class));
  writer.optional("model_override", request.model_override);
  writer.field("max_tokens", request.max_tokens);
  // Temperature goes through write_json_f32 so 0.7f is sent as 0.7, not as its widened double
  // digits.
  detail::write_json_f32(writer.raw_field("temperature"), request.temperature);
  writer.field("stream", false);
  // Written only when true, so a normal request carries no privacy_strict key.
  if (request.privacy_strict) writer.field("privacy_strict", true);
  writer.optional("reasoning_effort", request.reasoning_effort);
  writer.close();
  return out;
}

platform::JsonResult<GatewayChatResponse> decode_gateway_chat_response(std::string_view body) {
  GatewayChatResponse out;
  // Any parse error or record mismatch comes back as the error instead of a partly filled
  // response.
  auto done = platform::read_json_text(body, [&](platform::JsonValueReader& r) { kGatewayResponse.read(r, out); });
  if (!done) return done.error();
  return out;
}

GatewayClient::GatewayClient(std::string base_url, std::string bearer_token, platform::HttpClient http_client)
    : base_url(std::move(base_url)), bearer_token(std::move(bearer_token)), http_client(std::move(http_client)) {}

GatewayClient GatewayClient::create(std::string_view url, std::optional<std::string> token,
                                    platform::HttpClient http_client) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // A missing token becomes empty, which later sends the header "Bearer ".
  return GatewayClient(std::string(url), std::move(token).value_or(""), std::move(http_client));
}

boost::asio::awaitable<ModelResult> GatewayClient::complete(ChatRequest request) {
  // Taken before the request is built, so elapsed_ms includes writing, the network and decoding.
  const auto start = std::chrono::steady_clock::now();
  auto http = detail::json_post(base_url + "/v1/chat", bearer_token, write_gateway_chat_request(request));
  auto response = co_await detail::send_to_backend(http_client, std::move(http));
  if (!response) co_return response.error();
  auto body = co_await response->read_all();
  if (!body) co_return ModelError::Decode{body.error().message};
  auto decoded = decode_gateway_chat_response(*body);
  // The decoder's own message is dropped; callers see only this fixed text.
  if (!decoded) co_return ModelError::Decode{"error decoding response body"};

  ChatResponse out;
  out.text = std::move(decoded->text);
  out.model = std::move(decoded->model);
  out.finish_reason = std::move(decoded->finish_reason);
  out.input_tokens = decoded->input_tokens;
  out.output_tokens = decoded->output_tokens;
  out.cache_read_tokens = decoded->cache_read_tokens;
  out.cache_write_tokens = decoded->cache_write_tokens;
  out.cache_write_1h_tokens = decoded->cache_write_1h_tokens;
  out.elapsed_ms = detail::elapsed_ms(start);
  co_return out;
}

}  // namespace morvaine::model_client
