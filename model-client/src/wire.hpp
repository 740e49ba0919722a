#pragma once
// Pieces of the wire form that both HTTP backends share.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "morvaine/model_client/chat.hpp"
#include "morvaine/platform/http_client.hpp"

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

//! A POST of a JSON body with the two headers every backend sends: "authorization"
//! ("Bearer {token}", also when the token is empty) and "content-type".
platform::HttpRequest json_post(std::string url, std::string_view bearer_token, std::string body);

//! Sends a backend request and waits for its response head. No head (no connection, a
//! refused request, a time-out): `Transport` from `error_chain_text`. A status outside
//! 200 to 299: `Status` with the body as text, of which no more than `kErrorBodyLimit`
//! bytes are read (a body that cannot be read counts as empty).
boost::asio::awaitable<boost::system::result<platform::HttpResponse, ModelError>> send_to_backend(
    const platform::HttpClient& client, platform::HttpRequest request);

}  // namespace morvaine::model_client::detail
