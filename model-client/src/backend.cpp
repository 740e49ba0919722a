/*
 * Picks the model backend from the environment and builds the HTTP client the network backends
 * share. select_model_client tries OpenAiClient::from_env first, then MORVAINE_GATEWAY_URL with
 * its optional token, and otherwise falls back to a mock client whose one scripted reply is
 * kMockDoneReply. build_model_http_client first tries long timeouts, then a client with default
 * options, and throws only when both fail.
 */
#include "morvaine/model_client/backend.hpp"

#include <cstdlib>
#include <stdexcept>

#include "morvaine/model_client/gateway.hpp"
#include "morvaine/model_client/mock.hpp"
#include "morvaine/model_client/openai.hpp"
#include "morvaine/platform/env.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::model_client {
namespace {

// Every backend choice is logged under this one target.
constexpr std::string_view kLogTarget = "morvaine_orchestratord::state";

}  // namespace

platform::HttpClient build_model_http_client() {
  platform::HttpClientOptions options;
  // Model replies can take minutes, hence a total timeout of three minutes and a separate, shorter
  // connect limit.
  options.total_timeout = std::chrono::seconds(180);
  options.connect_timeout = std::chrono::seconds(15);
  if (auto client = platform::HttpClient::create(options)) return *client;
  // A failure here is dropped without a message, as a client with defaults still serves.
  if (auto fallback = platform::HttpClient::create()) return *fallback;
  throw std::runtime_error("no HTTP client can be built for the model backend");
}

std::shared_ptr<ModelClient> select_model_client() {
  auto& log = platform::log::get(kLogTarget);
  if (auto openai = OpenAiClient::from_env()) {
    log.info("model backend: VELKOR model gateway (VELKOR_MODELS_URL set)");
    return std::make_shared<OpenAiClient>(std::move(*openai));
  }
  if (auto gateway_url = platform::env_text("MORVAINE_GATEWAY_URL")) {
    // The URL as given, less what may carry a secret (user info, query).
    log.info("model backend: control-plane gateway at {}", platform::url_for_log(*gateway_url));
    return std::make_shared<GatewayClient>(
        GatewayClient::create(*gateway_url, platform::env_text("MORVAINE_GATEWAY_TOKEN"), build_model_http_client()));
  }
  log.warn("no VELKOR_MODELS_URL or MORVAINE_GATEWAY_URL \u2014 using MockModelClient (dev only)");
  // With a single scripted reply the mock repeats it on every call, so this backend answers
  // kMockDoneReply forever.
  return std::make_shared<MockModelClient>(std::vector<std::string>{std::string(kMockDoneReply)});
}

}  // namespace morvaine::model_client
