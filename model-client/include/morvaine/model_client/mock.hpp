#pragma once
//! The scripted backend, for running the agent machinery without a model.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/model_client/model_client.hpp"

namespace morvaine::model_client {

//! The one reply of the mock that start-up uses: a `done` action saying that no model
//! backend is configured.
inline constexpr std::string_view kMockDoneReply =
    R"json({"action":"done","summary":"mock run (no model backend configured)"})json";

//! Answers with its script of replies in order; the last reply repeats for ever, and an
//! empty script answers "<<DONE>>". Never fails; the request is not looked at.
class MockModelClient final : public ModelClient {
 public:
  explicit MockModelClient(std::vector<std::string> replies);

  boost::asio::awaitable<ModelResult> complete(ChatRequest request) override;

 private:
  //! Takes the next reply; the lock is held only for that.
  std::string next_reply();

  std::mutex mutex_;
  std::deque<std::string> mock_reply_script_;
};

}  // namespace morvaine::model_client
