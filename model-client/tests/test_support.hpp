#pragma once
// Helpers shared by the model client's tests.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/model_client/chat.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/testing/log_capture.hpp"

namespace morvaine::model_client::test {

using LogCapture = morvaine::testing::LogCapture;

//! Everything queued on a receiver whose senders are all gone.
inline std::vector<StreamPiece> drain(platform::Receiver<StreamPiece>& receiver) {
  std::vector<StreamPiece> out;
  while (auto piece = receiver.try_recv()) out.push_back(std::move(*piece));
  return out;
}

inline ChatMessage message(Role role, std::string text) { return ChatMessage{role, std::move(text), {}}; }

}  // namespace morvaine::model_client::test
