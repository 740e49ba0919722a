// MCP servers' sampling requests, answered by the user's model with the user's consent.
#include "sample/sample.hpp"

#include <utility>

#include <fmt/format.h>

#include "morvaine/mcp/render.hpp"
#include "morvaine/platform/log.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
using model_client::ChatMessage;
using model_client::Role;
using platform::Json;

// slots_ stores a reference, not a copy, so the HandlerSlots object must outlive the sampler.
GatewaySampler::GatewaySampler(std::shared_ptr<model_client::ModelClient> model, const mcp::HandlerSlots& slots)
    : model_(std::move(model)), slots_(slots) {}

// For example, server "docs" with max_tokens 512 gives "`docs` wants to use your AI model (up to
// 512 tokens, billed to you). It will send:", then a blank line, then the preview capped by
// kSamplingPreviewChars (600).
std::string sampling_consent_message(std::string_view server, const mcp::SamplingRequest& request) {
  return fmt::format("`{}` wants to use your AI model (up to {} tokens, billed to you). It will send:\n\n{}", server,
                     request.max_tokens, mcp::last_user_message_preview(request, kSamplingPreviewChars));
}

model_client::ChatRequest sampling_chat_request(const mcp::SamplingRequest& request) {
  model_client::ChatRequest chat;
  // The system prompt, when given, goes first. Each message whose role is exactly "assistant"
  // becomes Assistant, and every other role string becomes User.
  if (request.system_prompt) chat.messages.push_back(ChatMessage{Role::System, *request.system_prompt, {}});
  for (const auto& message : request.messages) {
    chat.messages.push_back(
        ChatMessage{message.role == "assistant" ? Role::Assistant : Role::User, message.text, {}});
  }
  // Only prefer_speed changes the model class. No override, no reasoning effort, temperature 0.2
  // and privacy_strict off are fixed here whatever the request holds.
  chat.model_class = request.prefer_speed ? model_client::ModelClass::Velto : model_client::kDefaultModelClass;
  chat.model_override = std::nullopt;
  chat.max_tokens = request.max_tokens;
  chat.temperature = 0.2f;
  chat.privacy_strict = false;
  chat.reasoning_effort = std::nullopt;
  return chat;
}

asio::awaitable<mcp::SamplingOutcome> GatewaySampler::create_message(std::string server,
                                                                     mcp::SamplingRequest request) {
  // The handler is looked up per request, so one installed after the sampler was built is still
  // found. With none, the request is rejected without asking the user.
  const auto elicitor = slots_.elicitation_handler();
  if (!elicitor) co_return mcp::SamplingError::rejected();

  std::string question = sampling_consent_message(server, request);
  // A form without fields: the user can only accept or refuse.
  Json schema = Json::object();
  schema["properties"] = Json::object();
  schema["type"] = "object";
  // The question is sent with an object schema that has empty properties, so the user has nothing
  // to fill in.
  auto asking = elicitor->elicit(server, std::move(question), std::move(schema));
  const mcp::ElicitationResult consent = co_await std::move(asking);
  // Any action other than Accept, such as a decline or a cancel, is logged with the server name
  // and rejected, and the model is not called.
  if (consent.action != mcp::ElicitAction::Accept) {
    platform::log::get("morvaine_orchestratord::sample").info("mcp: sampling request declined server={}", server);
    co_return mcp::SamplingError::rejected();
  }

  model_client::ChatRequest chat = sampling_chat_request(request);
  auto completing = model_->complete(std::move(chat));
  auto reply = co_await std::move(completing);
  // The model's error text is appended to "model call failed: ", which becomes the sampling
  // failure's message.
  if (!reply) co_return mcp::SamplingError::failed("model call failed: " + reply.error().to_string());
  // The third field is true only when finish_reason is exactly "length", and the reply's text and
  // model name are moved into the result.
  co_return mcp::SamplingResult{std::move(reply->text), std::move(reply->model), reply->finish_reason == "length"};
}

}  // namespace morvaine::api_gateway
