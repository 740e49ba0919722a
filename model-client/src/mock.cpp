/*
 * Scripted model client for development: each complete call takes the next reply from a queue
 * guarded by a mutex, leaves the last reply in place so it repeats, and answers "<<DONE>>" when
 * built with no replies.
 */
#include "morvaine/model_client/mock.hpp"

namespace morvaine::model_client {

MockModelClient::MockModelClient(std::vector<std::string> replies)
    : mock_reply_script_(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end())) {}

std::string MockModelClient::next_reply() {
  std::lock_guard lock(mutex_);
  if (mock_reply_script_.empty()) return "<<DONE>>";
  if (mock_reply_script_.size() == 1) return mock_reply_script_.front();  // the last reply repeats
  std::string reply = std::move(mock_reply_script_.front());
  mock_reply_script_.pop_front();
  return reply;
}

// The request is ignored; only text and the model name "mock" are set, other fields keep their
// defaults.
boost::asio::awaitable<ModelResult> MockModelClient::complete(ChatRequest) {
  ChatResponse response;
  response.text = next_reply();
  response.model = "mock";
  co_return response;
}

}  // namespace morvaine::model_client
