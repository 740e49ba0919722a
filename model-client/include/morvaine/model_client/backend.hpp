#pragma once
//! Choosing the one model backend at start-up, and the HTTP client the backends share.

#include <memory>

#include "morvaine/model_client/model_client.hpp"
#include "morvaine/platform/http_client.hpp"

namespace morvaine::model_client {

//! An HTTP client with a total time-out of 180 s and a connect time-out of 15 s; when
//! that cannot be built, one with default settings. Throws `std::runtime_error` only when
//! no HTTP client can be built at all.
platform::HttpClient build_model_http_client();

//! The backend the environment selects, first match wins, each choice logged once on
//! "morvaine_orchestratord::state" (URLs without user info or query, never a token):
//! - `VELKOR_MODELS_URL` usable: `OpenAiClient::from_env`;
//! - else `MORVAINE_GATEWAY_URL` set (even empty): a `GatewayClient`;
//! - else a `MockModelClient` with the one reply `kMockDoneReply`, with a warning.
std::shared_ptr<ModelClient> select_model_client();

}  // namespace morvaine::model_client
