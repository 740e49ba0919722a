#include "morvaine/model_client/gateway.hpp"

#include "morvaine/model_client/chat_json.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/text.hpp"
#include "wire.hpp"

namespace morvaine::model_client {
namespace {

using platform::JsonFieldRule;
using platform::JsonFieldSpec;
using platform::JsonRecordSpec;
using platform::JsonValueReader;

constexpr JsonFieldSpec kResponseFields[] = {
    {"text", JsonFieldRule::Required},
    {"model", JsonFieldRule::Defaulted},
    {"finish_reason", JsonFieldRule::Optional},
    {"input_tokens", JsonFieldRule::Defaulted},
    {"output_tokens", JsonFieldRule::Defaulted},
    {"cache_read_tokens", JsonFieldRule::Defaulted},
    {"cache_write_tokens", JsonFieldRule::Defaulted},
    {"cache_write_1h_tokens", JsonFieldRule::Defaulted},
};
constexpr JsonRecordSpec kResponse{"GatewayChatResponse", kResponseFields, false};

}  // namespace

std::string write_gateway_chat_request(const ChatRequest& request) {
  std::string out;
  out.reserve(256 + detail::request_text_bytes(request.messages));
  platform::JsonObjectWriter writer(out);
  write_chat_messages(writer.raw_field("messages"), request.messages);
  writer.field("model_class", model_id(request.model_class));
  writer.optional("model_override", request.model_override);
  writer.field("max_tokens", request.max_tokens);
  detail::write_json_f32(writer.raw_field("temperature"), request.temperature);
  writer.field("stream", false);
  if (request.privacy_strict) writer.field("privacy_strict", true);
  writer.optional("reasoning_effort", request.reasoning_effort);
  writer.close();
  return out;
}

platform::JsonResult<GatewayChatResponse> decode_gateway_chat_response(std::string_view body) {
  GatewayChatResponse out;
  auto done = platform::read_json_text(body, [&](JsonValueReader& r) {
    r.read_record(kResponse, [&](std::size_t field, JsonValueReader& v) {
      switch (field) {
        case 0: out.text = v.read_string(); break;
        case 1: out.model = v.read_string(); break;
        case 2: out.finish_reason = v.read_string(); break;
        case 3: out.input_tokens = v.read_u32(); break;
        case 4: out.output_tokens = v.read_u32(); break;
        case 5: out.cache_read_tokens = v.read_u32(); break;
        case 6: out.cache_write_tokens = v.read_u32(); break;
        case 7: out.cache_write_1h_tokens = v.read_u32(); break;
      }
    });
  });
  if (!done) return done.error();
  return out;
}

GatewayClient::GatewayClient(std::string base_url, std::string bearer_token, platform::HttpClient http_client)
    : base_url(std::move(base_url)), bearer_token(std::move(bearer_token)), http_client(std::move(http_client)) {}

GatewayClient GatewayClient::create(std::string_view url, std::optional<std::string> token,
                                    platform::HttpClient http_client) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return GatewayClient(std::string(url), std::move(token).value_or(""), std::move(http_client));
}

boost::asio::awaitable<ModelResult> GatewayClient::complete(ChatRequest request) {
  const auto start = std::chrono::steady_clock::now();
  platform::HttpRequest http("POST", base_url + "/v1/chat");
  http.headers = {{"authorization", detail::bearer(bearer_token)}, {"content-type", "application/json"}};
  http.body = write_gateway_chat_request(request);

  auto response = co_await http_client.send(std::move(http));
  if (!response) co_return error_chain_text(response.error());
  const auto status = response->status();
  if (status < 200 || status > 299) {
    auto body = co_await response->read_all();
    co_return ModelError::Status{status, body ? platform::to_utf8_lossy(*body) : std::string()};
  }
  auto body = co_await response->read_all();
  if (!body) co_return ModelError::Decode{body.error().message};
  auto decoded = decode_gateway_chat_response(*body);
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
