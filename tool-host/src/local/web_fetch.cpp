// web_fetch: one GET request; the response body as text, cut to 20000 characters.

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/web_tools.hpp"
#include "morvaine/platform/address_policy.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::tool_host {
namespace {

using platform::json_member;

constexpr std::string_view kWebFetchDescription = "HTTP GET a URL and return the body text. args: {url}";
//! Characters of the body returned, and so read: Unicode scalar values.
constexpr std::size_t kBodyChars = 20000;
constexpr std::string_view kRefused = "refusing to fetch internal/metadata address";
// A URL containing any of these, in any letter case and anywhere in its text, including path or
// query, is refused before any request is made.
constexpr std::string_view kRefusedFragments[] = {"169.254.169.254", "localhost", "127.0.0.1"};

struct FetchArgs {
  std::string url;
};

constexpr auto kFetchArgs = platform::json_record<FetchArgs>("FetchArgs", {json_member<&FetchArgs::url>("url")});

void read_from_json(platform::JsonValueReader& r, FetchArgs& out) { kFetchArgs.read(r, out); }

class WebFetchTool final : public Tool {
 public:
  // hop_check_ follows the configured address check when one is set, and otherwise the model_fetch
  // outbound policy.
  WebFetchTool(platform::HttpResult<platform::HttpClient> client, WebFetchOptions options)
      : client_(std::move(client)),
        options_(std::move(options)),
        hop_check_(options_.address_check ? platform::check_hop_addresses(options_.address_check)
                                          : platform::check_hop_addresses(platform::OutboundPolicy::model_fetch)) {}

  std::string_view name() const override { return "web_fetch"; }
  ToolTraits traits() const override { return ToolTraits::inspector(); }
  std::string_view description() const override { return kWebFetchDescription; }

  boost::asio::awaitable<ToolResult> call(Json args) override {
    auto parsed = platform::read_json_value_as<FetchArgs>(args);
    if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
    const std::string url = std::move(parsed->url);

    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      co_return ToolOutput::of("only http(s) URLs are allowed", false);
    }
    const std::string lowered = platform::to_lower_ascii(url);
    for (const auto fragment : kRefusedFragments) {
      if (lowered.find(fragment) != std::string::npos) co_return ToolOutput::of(std::string(kRefused), false);
    }
    // client_ holds the result of creating the client once; if that failed, every call reports the
    // same error.
    if (!client_) co_return ToolOutput::of(fmt::format("fetch {}: {}", url, client_.error().chain_text()), false);

    // The check sees the resolved target of every hop, the first and each redirect's; a
    // refusal anywhere reads as the fragment refusal does.
    platform::HttpRequest request(url);
    request.headers.push_back({"accept", "*/*"});
    request.total_timeout = options_.total_timeout;
    request.hop_check = hop_check_;
    auto response = co_await client_->send(std::move(request));
    if (!response) {
      if (response.error().refused) co_return ToolOutput::of(std::string(kRefused), false);
      co_return ToolOutput::of(fmt::format("fetch {}: {}", url, response.error().chain_text()), false);
    }
    // Bodies of non-2xx responses are still returned, with the output marked as failed.
    const bool ok = response->status() >= 200 && response->status() <= 299;

    // Read only as far as the characters returned; a body that fails to arrive whole
    // (reset, time-out) counts as empty.
    platform::Utf8StreamDecoder decoder;
    std::string text;
    std::size_t chars = 0;
    for (;;) {
      auto chunk = co_await response->read_chunk();
      // A failed read keeps the status-based ok flag but drops any text gathered so far.
      if (!chunk) co_return ToolOutput::of("", ok);
      if (chunk->kind == platform::BodyChunk::Kind::end) {
        text += decoder.finish();
        break;
      }
      // Chunks that are neither data nor end are skipped.
      if (chunk->kind != platform::BodyChunk::Kind::data) continue;
      std::string piece = decoder.feed(chunk->data);
      chars += platform::char_count(piece);
      text += piece;
      // The limit is checked per decoded piece, so the text can overshoot before the cut below.
      // Pieces of 15000 and 8000 characters stop the loop at 23000, and the resize then keeps the
      // first 20000.
      if (chars >= kBodyChars) break;
    }
    // cancel runs whether the body ended or was cut short.
    response->cancel();
    text.resize(platform::byte_offset_of_char(text, kBodyChars));
    co_return ToolOutput::of(std::move(text), ok);
  }

 private:
  platform::HttpResult<platform::HttpClient> client_;
  WebFetchOptions options_;
  platform::HopCheck hop_check_;
};

}  // namespace

// HttpClient::create runs once per tool, and its result, success or error, is kept in client_.
std::shared_ptr<Tool> make_web_fetch_tool(WebFetchOptions options) {
  return std::make_shared<WebFetchTool>(platform::HttpClient::create(), std::move(options));
}

}  // namespace morvaine::tool_host
