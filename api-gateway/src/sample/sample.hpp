#pragma once
//! MCP servers' sampling requests: `GatewaySampler` asks the user for consent through
//! the elicitation handler and only then runs the conversation on the daemon's model.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/server_requests.hpp"
#include "morvaine/model_client/model_client.hpp"

namespace morvaine::api_gateway {

//! How many characters of the last user message the consent question shows.
inline constexpr std::size_t kSamplingPreviewChars = 600;

//! The daemon's sampling handler, installed once in the state's handler slots. Keeps
//! nothing between requests.
class GatewaySampler final : public mcp::SamplingHandler {
 public:
  //! `slots`: where the elicitation handler that asks for consent is looked up at each
  //! request; it must outlive the sampler (it is the one the sampler is installed in).
  GatewaySampler(std::shared_ptr<model_client::ModelClient> model, const mcp::HandlerSlots& slots);

  //! Rejected at once without an elicitation handler; rejected (and the info line
  //! "mcp: sampling request declined") unless the user accepts; otherwise one `complete`
  //! call, whose failure is "model call failed: {}".
  boost::asio::awaitable<mcp::SamplingOutcome> create_message(std::string server,
                                                              mcp::SamplingRequest request) override;

 private:
  std::shared_ptr<model_client::ModelClient> model_;
  const mcp::HandlerSlots& slots_;
};

//! The consent question: the server, the token limit and a preview of the last user
//! message.
std::string sampling_consent_message(std::string_view server, const mcp::SamplingRequest& request);

//! The model request of an accepted sampling request: the system prompt first, then the
//! messages ("assistant" stays, any other role is the user's), the fast model when the
//! server prefers speed, temperature 0.2.
model_client::ChatRequest sampling_chat_request(const mcp::SamplingRequest& request);

}  // namespace morvaine::api_gateway
