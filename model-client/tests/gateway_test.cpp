/*
 * Tests `GatewayClient` against a `ScriptedHttpServer`, where each enqueued reply answers the next
 * request. They pin the exact request body, including key order and which optional keys appear,
 * and the strict decoding of the reply. They also check how reply fields map into the result, the
 * headers and target sent, which failure kind each bad reply produces, and that `stream` sends
 * exactly one answer piece or none.
 */
#include <gtest/gtest.h>

#include "morvaine/model_client/gateway.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "test_support.hpp"

namespace morvaine::model_client {
namespace {

using morvaine::testing::run_sync;
using morvaine::testing::ScriptedHttpServer;
using morvaine::testing::ScriptedReply;
using test::drain;
using test::message;

// The class, `max_tokens` and a temperature are all set. A temperature of 1.0 checks that a whole
// number is written as "1.0".
ChatRequest gateway_request() {
  ChatRequest r;
  r.messages = {message(Role::User, "hi")};
  r.model_class = ModelClass::Brisane;
  r.max_tokens = 100;
  r.temperature = 1.0f;
  return r;
}

// `server.url("///")` gives a base with trailing slashes, which `create` strips, as the test below
// checks. A `nullopt` token is stored as an empty string. `EXPECT_TRUE` is used because an ASSERT
// cannot return from a function that returns a value.
GatewayClient gateway_client_for(const ScriptedHttpServer& server) {
  auto http = platform::HttpClient::create();
  EXPECT_TRUE(http);
  return GatewayClient::create(server.url("///"), std::nullopt, *http);
}

// Keys are written in a fixed order: messages, model_class, an optional model_override,
// max_tokens, temperature, "stream":false, then privacy_strict and reasoning_effort. The optional
// keys appear only when set, and an empty override still counts as set.
TEST(GatewayRequest, KeysInTheirOrderAndOnlyWhenSet) {
  auto plain = gateway_request();
  plain.model_class = ModelClass::Vant;
  EXPECT_EQ(write_gateway_chat_request(plain),
            R"({"messages":[{"role":"user","content":"hi"}],"model_class":"velkor-vant-1.0",)"
            R"("max_tokens":100,"temperature":1.0,"stream":false})");

  auto full = gateway_request();
  full.model_override = "";
  full.privacy_strict = true;
  full.reasoning_effort = " High";  // passed on unfiltered
  full.temperature = 0.2f;
  EXPECT_EQ(write_gateway_chat_request(full),
            R"({"messages":[{"role":"user","content":"hi"}],"model_class":"velkor-brisane-1.0","model_override":"",)"
            R"("max_tokens":100,"temperature":0.2,"stream":false,"privacy_strict":true,"reasoning_effort":" High"})");
}

TEST(GatewayReply, StrictDecoding) {
  struct Case {
    std::string_view name;
    std::string_view body;
    bool ok;
  };
  // Decoding is strict. "text" must be present and not null. Token counts must be non-negative
  // integers that fit in 32 bits, so 4294967296, which is 2^32, fails. "model" must not be null,
  // although "finish_reason" may be. Repeated keys, trailing data and non-objects are all
  // rejected, while unknown keys are ignored.
  const Case cases[] = {
      {"text only", R"({"text":""})", true},
      {"extra keys", R"({"text":"a","id":7,"usage":{"x":[1,2]}})", true},
      {"no text", R"({"model":"m"})", false},
      {"null text", R"({"text":null})", false},
      {"null count", R"({"text":"a","input_tokens":null})", false},
      {"negative count", R"({"text":"a","output_tokens":-3})", false},
      {"fractional count", R"({"text":"a","output_tokens":1.5})", false},
      {"large count", R"({"text":"a","cache_read_tokens":4294967296})", false},
      {"null model", R"({"text":"a","model":null})", false},
      {"null finish reason", R"({"text":"a","finish_reason":null})", true},
      {"repeated key", R"({"text":"a","text":"b"})", false},
      {"text after the object", R"({"text":"a"}{})", false},
      {"not an object", R"(["a"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bool(decode_gateway_chat_response(c.body)), c.ok);
  }
}

TEST(GatewayClient, CompleteMapsTheReplyAndSendsTheHeaders) {
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::json(200, R"({"text":"answer","finish_reason":"stop","input_tokens":5,)"
                                          R"("output_tokens":6,"cache_read_tokens":7,"cache_write_tokens":8,)"
                                          R"("cache_write_1h_tokens":9})"));
  auto client = gateway_client_for(server);
  EXPECT_EQ(client.base_url, server.url());
  EXPECT_EQ(client.bearer_token, "");
  auto result = run_sync(client.complete(gateway_request()));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "answer");
  // A reply without "model" leaves the model empty. The target is the base followed by "/v1/chat",
  // and an empty token is still sent as "Bearer ".
  EXPECT_EQ(result->model, "");  // not replaced by the class
  EXPECT_EQ(result->finish_reason, "stop");
  EXPECT_EQ(result->input_tokens, 5u);
  EXPECT_EQ(result->output_tokens, 6u);
  EXPECT_EQ(result->cache_read_tokens, 7u);
  EXPECT_EQ(result->cache_write_tokens, 8u);
  EXPECT_EQ(result->cache_write_1h_tokens, 9u);

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/v1/chat");
  EXPECT_EQ(received[0].header("authorization"), "Bearer ");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  EXPECT_EQ(received[0].body, write_gateway_chat_request(gateway_request()));
}

TEST(GatewayClient, Failures) {
  ScriptedHttpServer server;
  auto client = gateway_client_for(server);
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    ModelError expected;
  };
  // A non-2xx status becomes `Status` with the body kept verbatim, CRLF included. Every decode
  // problem yields the same generic `Decode` text, so the specific reason is not carried in the
  // error.
  const Case cases[] = {
      {"503 with a plain body", ScriptedReply::text(503, "try later\r\n"), ModelError::Status{503, "try later\r\n"}},
      {"no text", ScriptedReply::json(200, R"({"model":"m"})"), ModelError::Decode{"error decoding response body"}},
      {"null count", ScriptedReply::json(200, R"({"text":"x","input_tokens":null})"),
       ModelError::Decode{"error decoding response body"}},
      {"not json", ScriptedReply::text(200, "hello"), ModelError::Decode{"error decoding response body"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    auto result = run_sync(client.complete(gateway_request()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << result.error().to_string();
  }
}

TEST(GatewayClient, StreamSendsExactlyOneAnswerPieceOrNothing) {
  ScriptedHttpServer server;
  auto client = gateway_client_for(server);

  // The whole reply is sent as a single answer piece, even when it is empty, and the channel is
  // then closed.
  for (std::string_view text : {"whole reply", ""}) {
    SCOPED_TRACE(text);
    server.enqueue(ScriptedReply::json(200, R"({"text":")" + std::string(text) + R"("})"));
    auto [tx, rx] = platform::make_channel<StreamPiece>();
    auto result = run_sync(client.stream(gateway_request(), std::move(tx)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, text);
    EXPECT_EQ(drain(rx), std::vector<StreamPiece>{StreamPiece::answer(std::string(text))});
    EXPECT_TRUE(rx.is_closed());
  }

  // An error status sends nothing, closes the channel and returns the `Status` error.
  server.enqueue(ScriptedReply::text(500, "down"));
  auto [tx, rx] = platform::make_channel<StreamPiece>();
  auto failed = run_sync(client.stream(gateway_request(), std::move(tx)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ModelError(ModelError::Status{500, "down"}));
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(drain(rx).empty());
}

}  // namespace
}  // namespace morvaine::model_client
