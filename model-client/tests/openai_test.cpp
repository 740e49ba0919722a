/*
 * Tests the OpenAI-compatible client at each layer. The request-body writer and reasoning-effort
 * filter are tested on their own, as are the strict decoders for whole replies and stream chunks.
 * `OpenAiStreamReader` is fed raw byte chunks directly, and `complete` and `stream` run against a
 * `ScriptedHttpServer` that plays queued replies, delays, hangs and resets. Shared helpers build
 * one fixed request and a client aimed at the server's `/v1`, and wrap payloads as SSE frames.
 * `run_stream` runs a streamed call to completion, then drains the piece channel and checks that
 * the call released its sending end. `read_chunks` drives a reader by hand and snapshots its
 * response with a fixed request model and a 401-byte request size.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "morvaine/model_client/openai.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "test_support.hpp"

namespace morvaine::model_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using morvaine::testing::ReplyPart;
using morvaine::testing::run_sync;
using morvaine::testing::ScriptedHttpServer;
using morvaine::testing::ScriptedReply;
using test::drain;
using test::LogCapture;
using test::message;

// This is the fixed request that most expectations are written against. Its two message texts,
// "sys" and "hi", total 5 bytes, which is what the byte-based input estimates work from.
ChatRequest basic_request() {
  ChatRequest r;
  r.messages = {message(Role::System, "sys"), message(Role::User, "hi")};
  r.model_class = ModelClass::Brisane;
  r.max_tokens = 512;
  r.temperature = 0.2f;
  return r;
}

// With the default empty token the client still sends an `authorization` header, as "Bearer " with
// nothing after it.
OpenAiClient client_for(const ScriptedHttpServer& server, std::string token = "") {
  auto http = platform::HttpClient::create();
  EXPECT_TRUE(http);
  return OpenAiClient(server.url("/v1"), std::move(token), *http);
}

// One `data:` line and a blank line make one complete SSE frame.
std::string sse(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

// The content is pasted into the JSON unescaped, so callers only pass text that needs no escaping.
std::string delta_frame(std::string_view content) {
  return sse(R"({"choices":[{"delta":{"content":")" + std::string(content) + R"("}}]})");
}

struct StreamOutcome {
  ModelResult result;
  std::vector<StreamPiece> pieces;
};

// The channel is drained only after the call has returned, so it sees every piece the call sent.
// `is_closed` then shows that the call gave up its sender when it finished.
StreamOutcome run_stream(OpenAiClient& client, ChatRequest request) {
  auto [tx, rx] = platform::make_channel<StreamPiece>();
  auto result = run_sync(client.stream(std::move(request), std::move(tx)));
  auto pieces = drain(rx);
  EXPECT_TRUE(rx.is_closed()) << "the sending end was not released";
  return {std::move(result), std::move(pieces)};
}

// Reasoning pieces are skipped, so this is the answer text alone.
std::string answer_of(const std::vector<StreamPiece>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (p.kind == StreamPiece::Kind::Answer) out += p.text;
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Request body

TEST(OpenAiRequest, KeysInFixedOrderWithOptionalOnesOnlyWhenSet) {
  // The JSON the writer must produce for `basic_request`'s two messages.
  const std::string messages = R"([{"role":"system","content":"sys"},{"role":"user","content":"hi"}])";
  struct Case {
    std::string_view name;
    std::function<void(ChatRequest&)> change;
    bool streaming;
    std::string expected;
  };
  // The expected key order is: model, messages, max_tokens, temperature, stream, then
  // stream_options only when streaming. `privacy_strict` and `reasoning_effort` come last and
  // appear only when set. Temperatures are written in shortest form (0.2f as 0.2, 1.0f as 1.0),
  // and a NaN temperature becomes null.
  const std::vector<Case> cases = {
      {"plain", [](ChatRequest&) {}, false,
       R"({"model":"velkor-brisane-1.0","messages":)" + messages +
           R"(,"max_tokens":512,"temperature":0.2,"stream":false})"},
      {"streaming", [](ChatRequest&) {}, true,
       R"({"model":"velkor-brisane-1.0","messages":)" + messages +
           R"(,"max_tokens":512,"temperature":0.2,"stream":true,"stream_options":{"include_usage":true}})"},
      {"everything", [](ChatRequest& r) {
         // The quote in the override must come out JSON-escaped in the model field.
         r.model_override = "gpt-x/\"mini\"";
         r.privacy_strict = true;
         r.reasoning_effort = "xhigh";
         r.temperature = 1.0f;
       },
       true,
       R"({"model":"gpt-x/\"mini\"","messages":)" + messages +
           R"(,"max_tokens":512,"temperature":1.0,"stream":true,"stream_options":{"include_usage":true},)"
           R"("privacy_strict":true,"reasoning_effort":"xhigh"})"},
      {"empty override", [](ChatRequest& r) { r.model_override = ""; }, false,
       R"({"model":"","messages":)" + messages + R"(,"max_tokens":512,"temperature":0.2,"stream":false})"},
      {"not finite", [](ChatRequest& r) { r.temperature = std::nanf(""); }, false,
       R"({"model":"velkor-brisane-1.0","messages":)" + messages +
           R"(,"max_tokens":512,"temperature":null,"stream":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = basic_request();
    c.change(r);
    // An override, even an empty one, replaces the class's model id, as the client does before
    // calling the writer.
    const auto model = r.model_override ? *r.model_override : std::string(model_id(r.model_class));
    EXPECT_EQ(write_openai_chat_request(r, model, c.streaming), c.expected);
  }
}

TEST(OpenAiRequest, ReasoningEffortFilterKeepsOnlyExactKnownWords) {
  // Only these exact lowercase words pass. Any change of case, any padding, an empty string or
  // another word turns the value into nullopt.
  for (std::string_view kept : {"low", "medium", "high", "xhigh", "max"}) {
    EXPECT_EQ(reasoning_effort_filter(std::string(kept)), std::string(kept));
  }
  for (std::string_view dropped : {"High", " high", "", "minimal"}) {
    EXPECT_EQ(reasoning_effort_filter(std::string(dropped)), std::nullopt) << dropped;
  }
  EXPECT_EQ(reasoning_effort_filter(std::nullopt), std::nullopt);
  auto r = basic_request();
  r.reasoning_effort = "High";
  // A filtered-out effort leaves the key out of the body entirely rather than writing it as null.
  EXPECT_EQ(write_openai_chat_request(r, "m", false).find("reasoning_effort"), std::string::npos);
}

// ---------------------------------------------------------------------------------
// Reply decoding

TEST(OpenAiReply, StrictDecoding) {
  struct Case {
    std::string_view name;
    std::string_view body;
    bool ok;
  };
  // Unknown keys are accepted at any depth. Rejected: null in a typed field, a missing `choices`
  // key, a choice without `message`, duplicate keys at any level, and counts that are negative,
  // fractional (even 12.0), in exponent form, strings, or above 4294967295, the largest 32-bit
  // value. `prompt_tokens_details` alone may be null.
  const Case cases[] = {
      {"minimal", R"({"choices":[{"message":{}}]})", true},
      {"unknown keys anywhere", R"({"id":"x","object":"y","created":1,"choices":[{"index":0,)"
                                R"("message":{"role":"assistant","content":"a","reasoning_content":"r"}}]})",
       true},
      {"white space around", " \n{\"choices\":[]}\n ", true},
      {"no choices key", R"({"model":"m"})", false},
      {"null choices", R"({"choices":null})", false},
      {"null usage", R"({"choices":[],"usage":null})", false},
      {"null model", R"({"choices":[],"model":null})", false},
      {"null content", R"({"choices":[{"message":{"content":null}}]})", false},
      {"choice without message", R"({"choices":[{"finish_reason":"stop"}]})", false},
      {"duplicate key", R"({"choices":[],"model":"a","model":"b"})", false},
      {"duplicate nested key", R"({"choices":[{"message":{"content":"a","content":"b"}}]})", false},
      {"count -1", R"({"choices":[],"usage":{"prompt_tokens":-1}})", false},
      {"count 12.5", R"({"choices":[],"usage":{"prompt_tokens":12.5}})", false},
      {"count 12.0", R"({"choices":[],"usage":{"completion_tokens":12.0}})", false},
      {"count 1e3", R"({"choices":[],"usage":{"completion_tokens":1e3}})", false},
      {"count 2^32", R"({"choices":[],"usage":{"prompt_tokens":4294967296}})", false},
      {"count 2^32-1", R"({"choices":[],"usage":{"prompt_tokens":4294967295}})", true},
      {"count as string", R"({"choices":[],"usage":{"prompt_tokens":"5"}})", false},
      {"count null", R"({"choices":[],"usage":{"cache_write_tokens":null}})", false},
      {"null details", R"({"choices":[],"usage":{"prompt_tokens_details":null}})", true},
      {"null cached count", R"({"choices":[],"usage":{"prompt_tokens_details":{"cached_tokens":null}}})", false},
      {"trailing text", R"({"choices":[]} x)", false},
      {"not json", "<html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply that decodes but has no choices is rejected later, by `complete`, not here.
    auto decoded = decode_openai_chat_response(c.body);
    EXPECT_EQ(bool(decoded), c.ok) << (decoded ? "" : decoded.error().to_string());
  }
}

TEST(OpenAiReply, StreamFrameRules) {
  // "thinking" is read into `reasoning_content`, and `"usage":null` means no usage.
  auto chunk = decode_stream_chunk(R"({"choices":[{"delta":{"thinking":"t"}}],"usage":null})");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->choices[0].delta.reasoning_content, "t");
  EXPECT_FALSE(chunk->usage);
  // Unlike a whole reply, a stream chunk with no `choices` key decodes as an empty list. An
  // explicit null is still an error.
  auto empty = decode_stream_chunk(R"({"model":"m"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->choices.empty());
  EXPECT_FALSE(decode_stream_chunk(R"({"choices":null})"));
  EXPECT_FALSE(decode_stream_chunk(R"({"choices":[{"delta":null}]})"));

  // Real servers name the reasoning twice, often with one name null; null details in a
  // usage frame are no details.
  auto with_usage = decode_stream_chunk(
      R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2,"prompt_tokens_details":null}})");
  ASSERT_TRUE(with_usage);
  ASSERT_TRUE(with_usage->usage);
  // Null details count as zero cached tokens, and the two cache-write counts default to zero.
  EXPECT_EQ(*with_usage->usage, (OpenAiUsage{7, 2, 0, 0, 0}));

  struct Case {
    std::string_view name;
    std::string_view delta;
    std::optional<std::string> reasoning;
  };
  // The reasoning may come under `reasoning_content`, `reasoning` or `thinking`. Null or empty
  // ones are skipped. When two of them carry different text, `reasoning_content` is used.
  const Case cases[] = {
      {"reasoning", R"({"reasoning":"r"})", "r"},
      {"both with the same text", R"({"reasoning":"r","reasoning_content":"r","content":"a"})", "r"},
      {"reasoning_content null", R"({"reasoning_content":null,"reasoning":"r"})", "r"},
      {"reasoning null", R"({"reasoning":null,"reasoning_content":"r"})", "r"},
      {"one empty", R"({"reasoning_content":"","reasoning":"r"})", "r"},
      {"two texts: reasoning_content wins", R"({"reasoning":"b","reasoning_content":"a","thinking":"c"})", "a"},
      {"all null", R"({"reasoning":null,"reasoning_content":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decode_stream_chunk(R"({"choices":[{"delta":)" + std::string(c.delta) + "}]}");
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->choices[0].delta.reasoning_content, c.reasoning);
  }
  // Tool calls are only noticed, whatever the server writes under the key.
  const std::pair<std::string_view, bool> tool_calls[] = {
      {R"([{"index":0,"function":{"name":"f"}}])", true}, {"[]", false}, {"null", false}, {R"({"a":1})", false},
      {R"("text")", false}};
  // Only a non-empty array marks a tool call. Any other JSON value under the key is accepted
  // without error and marks nothing.
  for (const auto& [value, carried] : tool_calls) {
    SCOPED_TRACE(value);
    auto frame = decode_stream_chunk(R"({"choices":[{"delta":{"tool_calls":)" + std::string(value) + "}}]}");
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->choices[0].delta.tool_call, carried);
  }
  // One name written twice is still a duplicate.
  auto twice = decode_stream_chunk(R"({"choices":[{"delta":{"reasoning":"a","reasoning":null}}]})");
  // The same key twice fails even when one copy is null, and the error names the key with its line
  // and column.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "duplicate field `reasoning` at line 1 column 49");
}

// ---------------------------------------------------------------------------------
// complete

TEST(OpenAiComplete, SendsThePostAndMapsTheReply) {
  // Only the first choice counts. Its null finish_reason stays nullopt although the second choice
  // says "stop". The empty model in the reply falls back to the request's model id.
  // `cached_tokens` becomes `cache_read_tokens`, and absent cache-write counts are zero.
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::json(
      200, R"({"model":"","choices":[{"message":{"content":"first"},"finish_reason":null},)"
           R"({"message":{"content":"second"},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":1200,"completion_tokens":80,"prompt_tokens_details":{"cached_tokens":1000}}})"));
  auto client = client_for(server);
  auto request = basic_request();
  auto result = run_sync(client.complete(std::move(request)));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "first");
  EXPECT_EQ(result->model, "velkor-brisane-1.0");  // the reply's model is empty
  EXPECT_EQ(result->finish_reason, std::nullopt);
  EXPECT_EQ(result->input_tokens, 1200u);
  EXPECT_EQ(result->output_tokens, 80u);
  EXPECT_EQ(result->cache_read_tokens, 1000u);
  EXPECT_EQ(result->cache_write_tokens, 0u);
  EXPECT_EQ(result->cache_write_1h_tokens, 0u);

  // One POST to the base plus `/chat/completions`, carrying a bearer header, JSON content type,
  // and exactly the non-streaming body the writer produces.
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/v1/chat/completions");
  EXPECT_EQ(received[0].header("authorization"), "Bearer ");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  EXPECT_EQ(received[0].body, write_openai_chat_request(basic_request(), "velkor-brisane-1.0", false));
}

TEST(OpenAiComplete, ModelAndFinishReasonComeFromTheFirstChoice) {
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::json(200, R"({"model":"served-model","choices":[{"message":{"content":"x"},)"
                                          R"("finish_reason":"stop"}]})"));
  // The token is sent verbatim, inner space included.
  auto client = client_for(server, "tok en");
  auto result = run_sync(client.complete(basic_request()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->model, "served-model");
  EXPECT_EQ(result->finish_reason, "stop");
  // Without usage, `complete` reports 0 input tokens, whereas a stream estimates them from request
  // bytes.
  EXPECT_EQ(result->input_tokens, 0u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok en");
}

// Each case queues one reply on the same server. A non-2xx status keeps its body byte for byte,
// except that invalid UTF-8 is replaced by U+FFFD (EF BF BD). Empty choices fail after decoding
// with their own message, while an undecodable 200 body gives the generic decode error.
TEST(OpenAiComplete, Failures) {
  ScriptedHttpServer server;
  auto client = client_for(server);
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    ModelError expected;
  };
  const Case cases[] = {
      {"500 keeps its exact body", ScriptedReply::text(500, "  upstream exploded\n"),
       ModelError::Status{500, "  upstream exploded\n"}},
      {"429 with an empty body", ScriptedReply::text(429, ""), ModelError::Status{429, ""}},
      {"invalid UTF-8 in an error body", ScriptedReply::text(503, "bad \xff byte"),
       ModelError::Status{503, "bad \xef\xbf\xbd byte"}},
      {"empty choices", ScriptedReply::json(200, R"({"choices":[]})"), ModelError::Decode{"no choices in response"}},
      {"no choices", ScriptedReply::json(200, R"({"usage":{}})"), ModelError::Decode{"error decoding response body"}},
      {"null usage", ScriptedReply::json(200, R"({"choices":[{"message":{}}],"usage":null})"),
       ModelError::Decode{"error decoding response body"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    auto result = run_sync(client.complete(basic_request()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << result.error().to_string();
  }
}

TEST(OpenAiComplete, TransportFailuresCarryTheHttpChain) {
  std::string url;
  {
    // The server is destroyed when the block ends, so its URL points at a port where nobody is
    // listening.
    ScriptedHttpServer gone;
    url = gone.url("/v1");
  }
  auto http = platform::HttpClient::create();
  ASSERT_TRUE(http);
  OpenAiClient client(url, "", *http);
  auto result = run_sync(client.complete(basic_request()));
  ASSERT_FALSE(result);
  const auto text = result.error().to_string();
  // The message names the full request URL, base plus `/chat/completions`, before the lower-level
  // cause.
  EXPECT_TRUE(text.starts_with("transport error: error sending request for url (" + url + "/chat/completions): "))
      << text;

  // A base that is no URL at all fails in the backend, not at start-up.
  OpenAiClient broken("/v1", "", *http);
  auto refused = run_sync(broken.complete(basic_request()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<ModelError::Transport>(refused.error().value));
}

TEST(OpenAiComplete, AReadFailureOfA2xxBodyIsADecodeError) {
  ScriptedHttpServer server;
  // A 200 whose body breaks off mid-JSON. For `complete` this is a Decode error, whereas the same
  // reset during a stream is a transport error.
  server.enqueue(ScriptedReply::sse({{R"({"choices":)"}}, ScriptedReply::Ending::reset));
  auto client = client_for(server);
  auto result = run_sync(client.complete(basic_request()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ModelError(ModelError::Decode{"error reading response body"}));
}

// ---------------------------------------------------------------------------------
// Stream reading, chunk by chunk

struct ReaderRun {
  // `pieces` holds what the reader sent. `error` comes from the first feed that failed, `done` is
  // set when a feed reported the `[DONE]` marker, and `response` is the reader's result at the
  // end.
  std::vector<StreamPiece> pieces;
  std::optional<ModelError> error;
  bool done = false;
  ChatResponse response;
};

// Feeding stops at the first error or `done`, so later chunks are never seen. The response is
// taken with model "request-model" and a 401-byte request, and `close` releases the sender so that
// `drain` ends.
ReaderRun read_chunks(const std::vector<std::string>& chunks, std::size_t max_line = kMaxStreamLine) {
  auto [tx, rx] = platform::make_channel<StreamPiece>();
  OpenAiStreamReader reader(std::move(tx), max_line);
  ReaderRun run;
  for (const auto& chunk : chunks) {
    auto step = reader.feed(chunk);
    if (!step) {
      run.error = step.error();
      break;
    }
    if (*step == OpenAiStreamReader::Progress::done) {
      run.done = true;
      break;
    }
  }
  // 401 request bytes give an input estimate of 100 tokens (401/4, rounded down) when no usage
  // arrives.
  run.response = reader.response("request-model", 401);
  reader.close();
  run.pieces = drain(rx);
  return run;
}

TEST(OpenAiStreamReader, EverySplitOfTheBytesGivesTheSameResult) {
  const std::string body = ": keep-alive\r\n\r\nevent: message\r\n" + sse(R"({"choices":[{"delta":{"content":"Grüße "}}]})") +
                           "data:" + R"({"choices":[{"delta":{"reasoning_content":"💭","content":"naïve 日本"}}]})" +
                           "\r\n\r\n" + sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"model":"m1"})") +
                           "data: [DONE]\r\n" + delta_frame("after done");
  // The body mixes a comment line, an event line, CRLF endings, `data:` without a space and
  // multi-byte text. It also has `[DONE]` followed by a frame that must never be read.
  const auto whole = read_chunks({body});
  ASSERT_TRUE(whole.done);
  EXPECT_EQ(whole.response.text, "Grüße naïve 日本");
  EXPECT_EQ(whole.response.model, "m1");
  EXPECT_EQ(whole.response.finish_reason, "stop");
  // The three pieces are the answer "Grüße ", then the reasoning, then the second answer text.
  ASSERT_EQ(whole.pieces.size(), 3u);
  EXPECT_EQ(whole.pieces[1], StreamPiece::reasoning("💭"));
  EXPECT_EQ(whole.pieces[2], StreamPiece::answer("naïve 日本"));

  // Every first cut, and a second cut up to two bytes later (an empty middle chunk when they are
  // equal), must give the same pieces and response as the whole body.
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 < std::min(body.size(), cut + 3); ++cut2) {
      const auto split = read_chunks({body.substr(0, cut), body.substr(cut, cut2 - cut), body.substr(cut2)});
      ASSERT_EQ(split.pieces, whole.pieces) << "cut at " << cut << "," << cut2;
      ASSERT_EQ(split.response, whole.response) << "cut at " << cut << "," << cut2;
    }
  }
}

TEST(OpenAiStreamReader, DoneMarkerForms) {
  // The marker is accepted with or without a space, with CRLF, and with blanks around the line,
  // and the frame after it is not read.
  for (std::string_view line : {"data:[DONE]\n", "data: [DONE]\n", "data: [DONE]\r\n", "  data: [DONE]  \n"}) {
    SCOPED_TRACE(line);
    auto run = read_chunks({delta_frame("a"), std::string(line), delta_frame("b")});
    EXPECT_TRUE(run.done);
    EXPECT_EQ(run.response.text, "a");
  }
  LogCapture log("morvaine_model_client");
  // Lowercase `[done]` is not the marker. It is logged as an unreadable frame, and reading
  // continues.
  auto lower = read_chunks({"data: [done]\n", delta_frame("b")});
  EXPECT_FALSE(lower.done);
  EXPECT_EQ(lower.response.text, "b");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning dropped an unparseable stream frame frame=\"[done]\""});
}

TEST(OpenAiStreamReader, LinesThatAreNotDataAreIgnoredAndIncompleteLastLinesUnread) {
  LogCapture log("morvaine_model_client");
  // `id`, `retry`, comments and uppercase `DATA` lines are skipped without a log line. The last
  // data line has no newline, so it is never processed: "cut" is missing and the reader is not
  // done.
  auto run = read_chunks({"id: 1\nretry: 5\n:comment\n\n" + std::string("DATA: {}\n") + delta_frame("x") +
                          R"(data: {"choices":[{"delta":{"content":"cut"}}]})"});
  EXPECT_FALSE(run.done);
  EXPECT_EQ(run.response.text, "x");
  EXPECT_TRUE(log.lines().empty());

  // An empty payload, with or without blanks, is logged and sends nothing. The capture keeps the
  // lines from above, which were none.
  auto empty_payload = read_chunks({"data:\n", "data:   \n"});
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(empty_payload.pieces.empty());
}

TEST(OpenAiStreamReader, ErrorFrames) {
  struct Case {
    std::string_view name;
    std::string payload;
    std::optional<std::string> message;  // nothing: not an error frame
  };
  // The message comes from: a string error; the string message of an error object (even an empty
  // one); the object's own JSON when its message is not a string; or a number's text. An escaped
  // key still counts. A payload that is not JSON but starts with `{"error"` or `{ "error"` is used
  // whole. An empty-string or null error is not an error, and that frame's choices are read as
  // usual.
  const std::vector<Case> cases = {
      {"string", R"({"error":"rate limited"})", "rate limited"},
      {"object with message", R"({"error":{"message":"overloaded","code":529}})", "overloaded"},
      {"object with empty message", R"({"error":{"message":""}})", ""},
      {"object without a string message", R"({"error":{"code":5,"message":7}})", R"({"code":5,"message":7})"},
      {"number", R"({"error":42})", "42"},
      {"escaped key", R"({"\u0065rror":"x"})", "x"},
      {"not json with the prefix", R"({"error": oops)", R"({"error": oops)"},
      {"not json with one blank", R"({ "error" oops)", R"({ "error" oops)"},
      {"empty string", R"({"error":"","choices":[{"delta":{"content":"ok"}}]})", std::nullopt},
      {"null", R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = read_chunks({delta_frame("before"), sse(c.payload), delta_frame("after")});
    if (c.message) {
      ASSERT_TRUE(run.error);
      // Every error frame becomes status 502. Pieces sent before it stay, and the frame after it
      // is never read.
      EXPECT_EQ(*run.error, ModelError(ModelError::Status{502, *c.message}));
      EXPECT_EQ(answer_of(run.pieces), "before");
    } else {
      EXPECT_FALSE(run.error);
      EXPECT_EQ(run.response.text, "beforeokafter");
    }
  }
  // Two blanks after the brace: only an unreadable frame.
  LogCapture log("morvaine_model_client");
  // With two blanks after the brace the payload no longer matches the error prefix, so it is only
  // an unreadable frame: logged once and not an error.
  auto spaced = read_chunks({sse(R"({  "error" oops)")});
  EXPECT_FALSE(spaced.error);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(OpenAiStreamReader, FramesFillTheResponse) {
  {
    SCOPED_TRACE("reasoning first, empty content sends nothing, second choice ignored");
    // In one delta the reasoning piece is sent before the answer piece. Only choice 0 is read, and
    // empty content sends no piece.
    auto run = read_chunks({sse(R"({"choices":[{"delta":{"thinking":"hmm","content":"A"}},{"delta":{"content":"Z"}}]})"),
                            sse(R"({"choices":[{"delta":{"content":""}}]})")});
    ASSERT_EQ(run.pieces.size(), 2u);
    EXPECT_EQ(run.pieces[0], StreamPiece::reasoning("hmm"));
    EXPECT_EQ(run.pieces[1], StreamPiece::answer("A"));
    EXPECT_EQ(run.response.text, "A");
  }
  {
    SCOPED_TRACE("no usage: estimates from bytes; reasoning does not count");
    // "0123456789" is 10 bytes, giving 2 output tokens. The 14 bytes of reasoning are not counted.
    // The model falls back to the request's model.
    auto run = read_chunks({sse(R"({"choices":[{"delta":{"content":"0123456789","reasoning":"long reasoning"}}]})")});
    EXPECT_EQ(run.response.input_tokens, 100u);  // 401 bytes of request text
    EXPECT_EQ(run.response.output_tokens, 2u);
    EXPECT_EQ(run.response.model, "request-model");
    EXPECT_EQ(run.response.finish_reason, std::nullopt);
  }
  {
    SCOPED_TRACE("completion count only");
    // `prompt_tokens` of 0 leaves the byte estimate of 100 in place, while the nonzero completion
    // count replaces its estimate.
    auto run = read_chunks({sse(R"({"choices":[],"usage":{"completion_tokens":12,"prompt_tokens":0}})")});
    EXPECT_EQ(run.response.output_tokens, 12u);
    EXPECT_EQ(run.response.input_tokens, 100u);
  }
  {
    SCOPED_TRACE("a frame naming its reasoning twice and a usage with null details both count");
    auto run = read_chunks({sse(R"({"choices":[{"delta":{"reasoning":"why","reasoning_content":"why","content":"A"}}]})"),
                            sse(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4,)"
                                R"("prompt_tokens_details":null}})")});
    EXPECT_EQ(run.pieces, (std::vector<StreamPiece>{StreamPiece::reasoning("why"), StreamPiece::answer("A")}));
    EXPECT_EQ(run.response.text, "A");
    EXPECT_EQ(run.response.input_tokens, 9u);
    EXPECT_EQ(run.response.output_tokens, 4u);
  }
  {
    // The second usage replaces the first one whole, so cache counts it lacks fall back to zero
    // rather than keeping 5, 2 and 1.
    SCOPED_TRACE("the last usage wins, zeros included");
    auto run = read_chunks(
        {sse(R"({"usage":{"prompt_tokens":7,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":5},)"
             R"("cache_write_tokens":2,"cache_write_1h_tokens":1}})"),
         sse(R"({"usage":{"prompt_tokens":9,"completion_tokens":4}})")});
    EXPECT_EQ(run.response.input_tokens, 9u);
    EXPECT_EQ(run.response.output_tokens, 4u);
    EXPECT_EQ(run.response.cache_read_tokens, 0u);
    EXPECT_EQ(run.response.cache_write_tokens, 0u);
    EXPECT_EQ(run.response.cache_write_1h_tokens, 0u);
  }
}

TEST(OpenAiStreamReader, FinishedFlag) {
  auto [tx, rx] = platform::make_channel<StreamPiece>();
  OpenAiStreamReader reader(std::move(tx));
  ASSERT_TRUE(reader.feed(delta_frame("a")));
  EXPECT_FALSE(reader.finished());
  // Any `finish_reason`, even an empty string, marks the reader finished and is kept as is.
  ASSERT_TRUE(reader.feed(sse(R"({"choices":[{"delta":{},"finish_reason":""}]})")));
  EXPECT_TRUE(reader.finished());
  EXPECT_EQ(reader.response("m", 0).finish_reason, "");

  auto [tx2, rx2] = platform::make_channel<StreamPiece>();
  OpenAiStreamReader by_usage(std::move(tx2));
  // A usage frame marks it finished only when `completion_tokens` is above zero.
  ASSERT_TRUE(by_usage.feed(sse(R"({"usage":{"completion_tokens":0}})")));
  EXPECT_FALSE(by_usage.finished());
  ASSERT_TRUE(by_usage.feed(sse(R"({"usage":{"completion_tokens":1}})")));
  EXPECT_TRUE(by_usage.finished());
}

TEST(OpenAiStreamReader, UnreadableFramesAreLoggedWithABoundedPreview) {
  LogCapture log("morvaine_model_client");
  // `{` plus 398 x's is 399 bytes, so é takes bytes 400 and 401. A 400-byte preview would split
  // it, so the logged preview stops before it, at 399 bytes.
  const std::string long_payload = "{" + std::string(398, 'x') + "é tail";  // é straddles byte 400
  auto run = read_chunks({sse(R"({"choices":"nope"})"), sse(long_payload), delta_frame("ok")});
  EXPECT_EQ(run.response.text, "ok");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The preview is logged quoted, with its inner quotes escaped.
  EXPECT_EQ(lines[0], R"(warning dropped an unparseable stream frame frame="{\"choices\":\"nope\"}")");
  EXPECT_EQ(lines[1], "warning dropped an unparseable stream frame frame=\"{" + std::string(398, 'x') + "\"");
}

TEST(OpenAiStreamReader, AnOverlongLineIsATransportError) {
  // The limit applies to the line still being gathered. 46 bytes plus 40 more with no newline is
  // 86, which exceeds 64 and fails before any newline arrives.
  auto run = read_chunks({"data: " + std::string(40, 'x'), std::string(40, 'y')}, 64);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->to_string(), "transport error: model stream sent a line longer than 64 bytes");
  auto whole_line = read_chunks({"data: " + std::string(100, 'x') + "\n"}, 64);
  ASSERT_TRUE(whole_line.error);
  // A 46-byte frame line fits under 64 bytes.
  auto fits = read_chunks({delta_frame("ok")}, 64);
  EXPECT_FALSE(fits.error);
}

// ---------------------------------------------------------------------------------
// stream against a server

TEST(OpenAiStream, PiecesArriveAsFramesAreReadAndJoinIntoTheAnswer) {
  ScriptedHttpServer server;
  // The answer mixes two-byte and four-byte UTF-8 characters.
  const std::string frame = R"({"choices":[{"delta":{"content":"héllo wörld 🌍"}}]})";
  const std::string text = "data: " + frame + "\r\n\r\n";
  // `find` gives the first byte of é, so +1 cuts between its two bytes. Likewise +2 lands inside
  // the globe's four bytes.
  const auto split = text.find("é") + 1;  // inside the two bytes of é
  const auto split2 = text.find("🌍") + 2;  // inside the four bytes of the globe
  server.enqueue(ScriptedReply::sse({
      {text.substr(0, split)},
      {text.substr(split, split2 - split), 5ms},
      {text.substr(split2), 5ms},
      {sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":3}})"),
       5ms},
      {"data: [DONE]\n\n"},
  }));
  auto client = client_for(server, "secret");
  auto out = run_stream(client, basic_request());
  ASSERT_TRUE(out.result) << out.result.error().to_string();
  EXPECT_EQ(out.result->text, "héllo wörld 🌍");
  EXPECT_EQ(answer_of(out.pieces), "héllo wörld 🌍");
  EXPECT_EQ(out.result->finish_reason, "stop");
  EXPECT_EQ(out.result->input_tokens, 11u);
  EXPECT_EQ(out.result->output_tokens, 3u);
  EXPECT_EQ(out.result->model, "velkor-brisane-1.0");

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/v1/chat/completions");
  EXPECT_EQ(received[0].header("authorization"), "Bearer secret");
  // The streaming body, which includes `stream_options`, was sent to the same path.
  EXPECT_EQ(received[0].body, write_openai_chat_request(basic_request(), "velkor-brisane-1.0", true));
}

TEST(OpenAiStream, EndingsOfTheBody) {
  ScriptedHttpServer server;
  auto client = client_for(server);
  // A short stall limit keeps the hanging cases brief. The error text reports it in seconds, as
  // 0.3s.
  client.stall_limit = 300ms;
  const auto finish = sse(R"({"choices":[{"delta":{"content":"done."},"finish_reason":"length"}]})");
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    std::optional<std::string> error;  // nothing: success
    std::string text;
  };
  // After a finish reason, a hang or a reset ends in success. A hang with no finish reason ends
  // with the stall error. A body that simply ends without `[DONE]` succeeds. An error frame fails
  // the call but keeps the pieces sent before it.
  const std::vector<Case> cases = {
      {"finish reason, then a hang: success at the stall limit",
       ScriptedReply::sse({{delta_frame("all ")}, {finish}}, ScriptedReply::Ending::hang), std::nullopt, "all done."},
      {"a hang without a finish: the stall error",
       ScriptedReply::sse({{delta_frame("half")}}, ScriptedReply::Ending::hang),
       "transport error: model stream stalled: no tokens for 0.3s", "half"},
      {"a reset after the finish: success", ScriptedReply::sse({{finish}}, ScriptedReply::Ending::reset), std::nullopt,
       "done."},
      {"the body ends without [DONE]: success", ScriptedReply::sse({{delta_frame("a")}, {delta_frame("b")}}),
       std::nullopt, "ab"},
      {"an error frame after pieces", ScriptedReply::sse({{delta_frame("a")}, {sse(R"({"error":"boom"})")}}),
       "model gateway returned status 502: boom", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    auto out = run_stream(client, basic_request());
    EXPECT_EQ(answer_of(out.pieces), c.text);
    if (c.error) {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(out.result) << out.result.error().to_string();
      EXPECT_EQ(out.result->text, c.text);
    }
  }
}

// A server that drips keep-alives (comments, frames with nothing in them, frames that do
// not read) makes no progress: the stall limit ends the call as if it were silent.
// Frames with answer or reasoning text, a tool call or usage hold it off.
TEST(OpenAiStream, OnlyFramesThatCarrySomethingHoldTheStallLimitOff) {
  // Returns `count` copies of `text`, each sent `every` after the one before.
  const auto drip = [](std::string_view text, int count, std::chrono::milliseconds every) {
    std::vector<ReplyPart> parts;
    for (int i = 0; i < count; ++i) parts.push_back({std::string(text), every});
    return parts;
  };
  // Every frame here decodes or is empty, yet carries nothing: empty content, null content with an
  // empty tool list, no choices with null usage, `{}` and a bare `data:` line.
  const std::string empty_frames = sse(R"({"choices":[{"delta":{"content":""}}]})") +
                                   sse(R"({"choices":[{"delta":{"content":null,"tool_calls":[]},"finish_reason":null}]})") +
                                   sse(R"({"choices":[],"usage":null,"model":"m"})") + sse("{}") + "data:\n\n";
  struct Case {
    std::string_view name;
    std::vector<ReplyPart> parts;
    std::chrono::milliseconds stall_limit;
    std::optional<std::string> error;  // nothing: success
    std::string text;
  };
  const std::vector<Case> cases = {
      // Twenty seconds of keep-alives, then the end: without the limit a success.
      {"comments only", drip(": keep-alive\n\n", 1000, 20ms), 300ms,
       "transport error: model stream stalled: no tokens for 0.3s", ""},
      {"comments after a data line",
       [&] {
         auto parts = drip(": keep-alive\n\n", 1000, 20ms);
         parts.insert(parts.begin(), ReplyPart{delta_frame("x")});
         return parts;
       }(),
       300ms, "transport error: model stream stalled: no tokens for 0.3s", "x"},
      {"empty frames", drip(empty_frames, 1000, 20ms), 300ms,
       "transport error: model stream stalled: no tokens for 0.3s", ""},
      {"unreadable frames", drip("data: {\"choices\":\n\n", 1000, 20ms), 300ms,
       "transport error: model stream stalled: no tokens for 0.3s", ""},
      {"answer text closer than the limit", drip(delta_frame("x") + ": ping\n\n", 8, 100ms), 500ms, std::nullopt,
       "xxxxxxxx"},
      {"reasoning only", drip(sse(R"({"choices":[{"delta":{"reasoning_content":"r"}}]})"), 8, 100ms), 500ms,
       std::nullopt, ""},
      {"tool calls only",
       drip(sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{"}}]}}]})"), 8, 100ms),
       500ms, std::nullopt, ""},
      {"usage only", drip(sse(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":0}})"), 8, 100ms), 500ms,
       std::nullopt, ""},
  };
  ScriptedHttpServer server;
  auto client = client_for(server);
  // Counts the failing cases, for the disconnect check below.
  std::size_t stalled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(ScriptedReply::sse(c.parts));
    client.stall_limit = c.stall_limit;
    auto out = run_stream(client, basic_request());
    EXPECT_EQ(answer_of(out.pieces), c.text);
    if (c.error) {
      ++stalled;
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(out.result) << out.result.error().to_string();
      EXPECT_EQ(out.result->text, c.text);
    }
  }
  // The stalled requests were dropped, not left to run.
  EXPECT_TRUE(server.wait_for_disconnects(stalled));
}

TEST(OpenAiStream, AServerThatNeverAnswersStallsAtTheLimit) {
  ScriptedHttpServer silent;
  silent.enqueue(ScriptedReply::silence());
  auto client = client_for(silent);
  client.stall_limit = 300ms;
  // The overall timeout is far above the stall limit, so the stall limit must be what ends a
  // server that sends no headers at all.
  client.stream_timeout = 30s;  // only against hanging
  auto out = run_stream(client, basic_request());
  ASSERT_FALSE(out.result);
  // Waiting for the response itself is bounded by the stall limit, and the error names the URL and
  // the limit in milliseconds.
  EXPECT_EQ(out.result.error().to_string(), "transport error: error sending request for url (" +
                                                silent.url("/v1/chat/completions") +
                                                "): no response within 300ms (timed out)");
  EXPECT_TRUE(silent.wait_for_disconnects(1));
}

TEST(OpenAiClientErrors, ErrorBodiesAreCutAt64KiB) {
  std::string huge;
  while (huge.size() < (16u << 20)) huge += "upstream exploded; ";
  // Error bodies keep the first `kErrorBodyLimit` bytes, followed by `kErrorBodyCutMark`.
  const std::string kept = huge.substr(0, kErrorBodyLimit) + std::string(kErrorBodyCutMark);
  ScriptedHttpServer server;
  auto client = client_for(server);

  server.enqueue(ScriptedReply::text(500, huge));
  auto completed = run_sync(client.complete(basic_request()));
  ASSERT_FALSE(completed);
  EXPECT_TRUE(completed.error() == ModelError(ModelError::Status{500, kept}));

  // The streaming path cuts its error body the same way.
  server.enqueue(ScriptedReply::text(503, huge));
  auto streamed = run_stream(client, basic_request());
  ASSERT_FALSE(streamed.result);
  EXPECT_TRUE(streamed.result.error() == ModelError(ModelError::Status{503, kept}));
  // Neither read the rest: both connections went as soon as the limit was passed.
  EXPECT_TRUE(server.wait_for_disconnects(2));

  const std::string message(100'000, 'm');
  // A message inside an error frame is cut the same way and reported as status 502.
  server.enqueue(ScriptedReply::sse({{sse(R"({"error":")" + message + R"("})")}}));
  auto framed = run_stream(client, basic_request());
  ASSERT_FALSE(framed.result);
  EXPECT_TRUE(framed.result.error() ==
              ModelError(ModelError::Status{502, message.substr(0, kErrorBodyLimit) + std::string(kErrorBodyCutMark)}));
}

TEST(OpenAiStream, AResetBeforeTheFinishIsATransportError) {
  ScriptedHttpServer server;
  // A reset before any finish reason ends a stream with a transport error while reading, and the
  // piece already sent stays.
  server.enqueue(ScriptedReply::sse({{delta_frame("part")}}, ScriptedReply::Ending::reset));
  auto client = client_for(server);
  auto out = run_stream(client, basic_request());
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(out.result.error().to_string().starts_with("transport error: error reading response body: "))
      << out.result.error().to_string();
  EXPECT_EQ(answer_of(out.pieces), "part");
}

TEST(OpenAiStream, ErrorStatusSendsNothing) {
  ScriptedHttpServer server;
  // A non-2xx reply to a stream is a Status error with the raw body, and no pieces are sent.
  server.enqueue(ScriptedReply::json(401, R"({"error":{"message":"bad key"}})"));
  auto client = client_for(server);
  auto out = run_stream(client, basic_request());
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), ModelError(ModelError::Status{401, R"({"error":{"message":"bad key"}})"}));
  EXPECT_TRUE(out.pieces.empty());
}

TEST(OpenAiStream, AServerThatIgnoresStreamingGivesAnEmptyAnswer) {
  ScriptedHttpServer server;
  // A plain JSON reply to a streaming request has no data lines, so the call succeeds with empty
  // text. Input is estimated as 5 request bytes / 4 = 1, and output as 0.
  server.enqueue(ScriptedReply::json(200, R"({"choices":[{"message":{"content":"whole"}}]})"));
  auto client = client_for(server);
  auto out = run_stream(client, basic_request());
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->text, "");
  EXPECT_EQ(out.result->model, "velkor-brisane-1.0");
  EXPECT_EQ(out.result->input_tokens, 1u);  // "sys" + "hi": 5 bytes
  EXPECT_EQ(out.result->output_tokens, 0u);
}

TEST(OpenAiStream, ADroppedReceiverStillGetsTheFullResponse) {
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::sse({{delta_frame("one ")}, {delta_frame("two")}, {"data: [DONE]\n"}}));
  auto client = client_for(server);
  auto [tx, rx] = platform::make_channel<StreamPiece>();
  { auto gone = std::move(rx); }
  auto result = run_sync(client.stream(basic_request(), std::move(tx)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "one two");
}

TEST(OpenAiStream, CancellingMidReplyStopsAtOnce) {
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::sse({{delta_frame("first")}}, ScriptedReply::Ending::hang));
  auto client = client_for(server);
  // The reply hangs after one frame, and the stall limit is an hour, so only the cancellation can
  // end the call.
  client.stall_limit = std::chrono::hours(1);  // only the cancellation can end this

  asio::io_context io;
  asio::cancellation_signal cancel;
  auto [tx, rx] = platform::make_channel<StreamPiece>();
  std::exception_ptr outcome;
  bool completed = false;
  auto request = basic_request();
  // The completion handler gets an exception pointer and a result. A cancelled call is expected to
  // complete with an exception and no result.
  asio::co_spawn(io, client.stream(std::move(request), std::move(tx)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ModelResult) {
                   outcome = e;
                   completed = true;
                 }));
  std::vector<StreamPiece> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = co_await rx.recv();
        if (first) seen.push_back(*first);
        // Terminal cancellation is sent only after the first piece has arrived, so the call is
        // cancelled mid-reply.
        cancel.emit(asio::cancellation_type::terminal);
        // The sending end goes with the cancelled call: the channel ends.
        auto end = co_await rx.recv();
        EXPECT_FALSE(end);
      },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          ADD_FAILURE() << "consumer: " << x.what();
        }
      });
  // This returns once both coroutines are done: the cancelled call and the consumer that saw the
  // channel end.
  io.run();
  ASSERT_TRUE(completed);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], StreamPiece::answer("first"));
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    // The cancelled call reports `operation_aborted`.
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The server sees the connection dropped, so the hanging request was not left running.
  EXPECT_TRUE(server.wait_for_disconnects(1));
}

}  // namespace
}  // namespace morvaine::model_client
