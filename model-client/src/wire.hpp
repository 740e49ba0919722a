#pragma once
// Pieces of the wire form that both HTTP backends share.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "morvaine/model_client/chat.hpp"

namespace morvaine::model_client::detail {

//! Appends a 32-bit float in its shortest round-trip decimal form, with a fraction digit
//! for whole numbers ("0.2", "1.0", "1e-7"), or `null` when it is not finite.
void write_json_f32(std::string& out, float value);

//! Whole milliseconds since `start` on the monotonic clock, 0 if the clock went back.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

//! The "model" a call sends: the override when set (even empty), else the class id.
std::string request_model(const ChatRequest& request);

//! Bytes of the text of every message (images do not count).
std::uint64_t request_text_bytes(std::span<const ChatMessage> messages);

//! "Bearer {token}", also when the token is empty.
std::string bearer(std::string_view token);

}  // namespace morvaine::model_client::detail
