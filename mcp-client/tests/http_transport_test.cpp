// The streamable HTTP transport against a scripted HTTP server: the headers of every
// message, the session id and protocol version, the two reply forms, the statuses,
// server messages inside an event stream, redirects and the limits.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mcp_test_support.hpp"
#include "morvaine/mcp/http_transport.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/testing/http_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvaine::mcp {
namespace {

using morvaine::testing::ReceivedRequest;
using morvaine::testing::ReplyPart;
using morvaine::testing::ScriptedHttpServer;
using morvaine::testing::ScriptedReply;
using testing::json;
using morvaine::testing::run_on;

//! The headers the transport chose, in order: what the HTTP client adds by itself (the
//! host and the body's length) left out.
std::vector<std::string> sent_headers(const ReceivedRequest& request) {
  // The name comparison ignores case, so any spelling of host or content-length is dropped; every
  // other header keeps its received name and order.
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) {
    const std::string lower = platform::to_lower_ascii(name);
    if (lower == "host" || lower == "content-length") continue;
    out.push_back(name + ": " + value);
  }
  return out;
}

// A 200 reply with a JSON body; extra headers such as Mcp-Session-Id are appended after those
// ScriptedReply::json sets.
ScriptedReply json_reply(std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) {
  ScriptedReply reply = ScriptedReply::json(200, std::move(body));
  for (auto& header : extra) reply.headers.push_back(std::move(header));
  return reply;
}

// Each string becomes one part of the stream. The headers are replaced by a single Content-Type,
// so a test can send a variant spelling of it.
ScriptedReply sse_reply(std::vector<std::string> parts, std::string content_type = "text/event-stream") {
  std::vector<ReplyPart> chunks;
  for (auto& part : parts) chunks.push_back({std::move(part)});
  ScriptedReply reply = ScriptedReply::sse(std::move(chunks));
  reply.headers = {{"Content-Type", std::move(content_type)}};
  return reply;
}

// A plain-text reply with the given status, used for 202, 401, 404 and 5xx answers and any
// challenge headers.
ScriptedReply status_reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  ScriptedReply reply = ScriptedReply::text(status, std::move(body));
  for (auto& header : headers) reply.headers.push_back(std::move(header));
  return reply;
}

//! Records the notifications it is given; answers "ping" with {}.
class NotificationRecorder final : public ServerMessageHandler {
 public:
  // Answers every method with an empty object, not only ping, and records each call as "request
  // <method>".
  boost::asio::awaitable<RpcOutcome> handle_request(std::string method, std::optional<Json>) override {
    // Calls can arrive from the transport's side while the test thread reads seen(), so every
    // access to seen_ takes the mutex.
    std::lock_guard lock(mutex_);
    seen_.push_back("request " + method);
    co_return Json::object();
  }
  void on_notification(std::string_view method, const std::optional<Json>&) override {
    std::lock_guard lock(mutex_);
    seen_.push_back("notification " + std::string(method));
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// One scripted server per test; every transport a test makes points at that server's URL.
class HttpTransportTest : public ::testing::Test {
 protected:
  platform::Runtime runtime{2, 1};
  ScriptedHttpServer server;

  // Builds a transport for server.url(path); a failed create throws, so tests need not check the
  // result.
  std::shared_ptr<HttpTransport> make(std::map<std::string, std::string> headers = {},
                                      std::optional<std::string> authorization = std::nullopt,
                                      HttpTransportLimits limits = {}, std::string path = "/mcp") {
    auto made = HttpTransport::create(server.url(path), std::move(headers), std::move(authorization), limits);
    if (!made) throw std::runtime_error(made.error().to_string());
    return *made;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return run_on(runtime.executor_at(0), std::move(body));
  }

  //! "answer {compact message}" or the error's display text.
  std::string ask(HttpTransport& transport, std::uint64_t id = 5) {
    // Every call sends the same tools/call request, varying only the id. Only the reply's id and
    // result are copied into a fresh object, so any other fields never show in the answer text.
    auto reply = run(transport.request(RpcRequest{id, "tools/call", json(R"({"name":"x"})")}));
    if (!reply) return reply.error().to_string();
    Json message = Json::object();
    if (reply->id) message["id"] = *reply->id;
    if (reply->result) message["result"] = *reply->result;
    // A compact dump, matched byte for byte by the expected strings.
    return "answer " + message.dump();
  }
};

TEST_F(HttpTransportTest, EveryMessageCarriesTheHeadersSessionIdAndProtocolVersion) {
  auto transport = make({{"X-Api-Key", "k1"}, {"Accept", "text/plain"}}, "Bearer stored");
  // Closing before any session exists sends nothing.
  run(transport->close());  // no session yet: nothing is sent
  EXPECT_EQ(server.requests().size(), 0u);

  // Six replies are queued in the order that the six requests below consume them.
  server.enqueue(json_reply(R"({"jsonrpc":"2.0","id":1,"result":{}})", {{"Mcp-Session-Id", "s1"}}));
  // This session id must not be adopted: request 3 still sends s1.
  server.enqueue(json_reply(R"({"jsonrpc":"2.0","id":2,"result":{}})", {{"Mcp-Session-Id", "s\xc3\xa9"}}));
  server.enqueue(json_reply(R"({"jsonrpc":"2.0","id":3,"result":{}})", {{"Mcp-Session-Id", "s2"}}));
  // The 202 answers the notification; the 404 after it goes to the DELETE that close() sends once
  // a session exists.
  server.enqueue(status_reply(202, "", {}));
  server.enqueue(status_reply(404, "gone", {}));  // the DELETE: its failure is not reported
  server.enqueue(json_reply(R"({"jsonrpc":"2.0","id":4,"result":{}})"));

  EXPECT_EQ(ask(*transport, 1), R"(answer {"id":1,"result":{}})");
  // Set before request 2, so request 1 carries no version header and every later message does.
  transport->set_protocol_version("2025-03-26");
  EXPECT_EQ(ask(*transport, 2), R"(answer {"id":2,"result":{}})");  // an id of other bytes is not taken
  EXPECT_EQ(ask(*transport, 3), R"(answer {"id":3,"result":{}})");
  auto notified = run(transport->notify(RpcNotification{"notifications/initialized", std::nullopt}));
  EXPECT_TRUE(notified) << notified.error();
  run(transport->close());
  // The request after close still sends s2, so close does not clear the stored session id.
  EXPECT_EQ(ask(*transport, 4), R"(answer {"id":4,"result":{}})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  // The configured Accept does not replace the transport's own. Order is the transport's
  // content-type and accept, then configured headers, then the stored authorization.
  const std::vector<std::string> fixed = {"content-type: application/json",
                                          "accept: application/json, text/event-stream", "accept: text/plain",
                                          "x-api-key: k1", "authorization: Bearer stored"};
  auto with = [&](std::vector<std::string> extra) {
    auto all = fixed;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  EXPECT_EQ(sent_headers(requests[0]), fixed);
  EXPECT_EQ(sent_headers(requests[1]), with({"mcp-session-id: s1", "mcp-protocol-version: 2025-03-26"}));
  EXPECT_EQ(sent_headers(requests[2]), with({"mcp-session-id: s1", "mcp-protocol-version: 2025-03-26"}));
  EXPECT_EQ(requests[3].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(sent_headers(requests[3]), with({"mcp-session-id: s2", "mcp-protocol-version: 2025-03-26"}));
  EXPECT_EQ(requests[4].method, "DELETE");
  EXPECT_EQ(requests[4].body, "");
  // The DELETE drops content-type and the transport's accept, but keeps configured headers,
  // credentials, session id and version.
  EXPECT_EQ(sent_headers(requests[4]), (std::vector<std::string>{"accept: text/plain", "x-api-key: k1",
                                                                  "authorization: Bearer stored",
                                                                  "mcp-session-id: s2",
                                                                  "mcp-protocol-version: 2025-03-26"}));
  EXPECT_EQ(sent_headers(requests[5]), with({"mcp-session-id: s2", "mcp-protocol-version: 2025-03-26"}));
  EXPECT_EQ(requests[0].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})");
}

TEST_F(HttpTransportTest, ConfiguredHeadersReplaceTheSignInOrStopTheRequest) {
  server.on_request([](const ReceivedRequest&) { return json_reply(R"({"jsonrpc":"2.0","id":5,"result":{}})"); });
  // A configured header named Authorization, in any letter case, takes the place of the stored
  // sign-in, and only one authorization header is sent.
  auto configured = make({{"AuThOrIzAtIoN", "Basic abc"}}, "Bearer stored");
  EXPECT_EQ(ask(*configured), R"(answer {"id":5,"result":{}})");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Basic abc");
  EXPECT_EQ(sent_headers(server.requests()[0]).size(), 3u);  // content-type, accept, authorization

  // Values containing LF, CR or DEL must fail before anything is sent, and the error text must not
  // echo the value.
  for (const char* value : {"a\nb", "a\rb", "a\x7f"}) {
    auto invalid = make({{"X-Key", value}});
    const std::string failure = ask(*invalid);
    EXPECT_TRUE(failure.starts_with("transport error: ")) << failure;
    EXPECT_EQ(failure.find(value), std::string::npos) << "the value is not shown: " << failure;
  }
  EXPECT_EQ(server.requests().size(), 1u);  // nothing more was sent
}

TEST_F(HttpTransportTest, RepliesAsJsonOrEventStreamAndStatuses) {
  const std::string answer = R"({"jsonrpc":"2.0","id":5,"result":{"ok":1}})";
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})";
  const std::string expected = R"(answer {"id":5,"result":{"ok":1}})";
  const std::string ended = "protocol error: event stream ended before a response arrived";
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string outcome;
  };
  // What decides the reply form is the Content-Type, matched case-sensitively, so an upper-case
  // event-stream type is parsed as JSON and fails. A JSON body's id is not checked, but a stream
  // message must match the request id: "+5" does, while 5.0 and "-5" do not.
  const std::vector<Case> cases = {
      {"json body", json_reply(answer), expected},
      {"json id not examined", json_reply(R"({"jsonrpc":"2.0","id":99,"result":{"ok":1}})"),
       R"(answer {"id":99,"result":{"ok":1}})"},
      {"no content type", status_reply(200, answer, {}), expected},
      {"empty 202", status_reply(202, "", {}),
       "protocol error: bad JSON response: EOF while parsing a value at line 1 column 0"},
      {"events, lf", sse_reply({"data: " + note + "\n\n", "data: " + answer + "\n\n"}), expected},
      {"events, crlf", sse_reply({"event: message\r\ndata: " + note + "\r\n\r\ndata: " + answer + "\r\n\r\n"}),
       expected},
      {"charset parameter", sse_reply({"data: " + answer + "\n\n"}, "text/event-stream; charset=utf-8"), expected},
      {"capital content type is json", sse_reply({"data: " + answer + "\n\n"}, "TEXT/EVENT-STREAM"),
       "protocol error: bad JSON response: expected value at line 1 column 1"},
      {"split inside a data line", sse_reply({"da", "ta: {\"jsonrpc\":\"2.0\",\"id\":5,", "\"result\":{\"ok\":1}}\n", "\n"}),
       expected},
      {"fields and comments ignored",
       sse_reply({": comment\nid: 7\nretry: 10\nevent: message\ndata:   \ndata \ndata: " + answer + "\n\n"}), expected},
      {"id as text with plus", sse_reply({R"(data: {"id":"+5","result":{"ok":1}})" "\n\n"}),
       R"(answer {"id":"+5","result":{"ok":1}})"},
      {"id 5.0 and -5 are not the answer",
       sse_reply({R"(data: {"id":5.0,"result":{}})" "\n\n" R"(data: {"id":"-5","result":{}})" "\n\n"}), ended},
      {"last event without blank line", sse_reply({"data: " + note + "\n\ndata: " + answer}), expected},
      {"stream without the answer", sse_reply({"data: " + note + "\n\n"}), ended},
      {"401 with challenge", status_reply(401, "no", {{"WWW-Authenticate", "Bearer realm=\"x\""}}),
       "authentication required: Bearer realm=\"x\""},
      {"401 without challenge", status_reply(401, "no", {}),
       "authentication required: server requires authentication"},
      {"401 with other bytes", status_reply(401, "no", {{"WWW-Authenticate", "Bearer r\xc3\xa9"}}),
       "authentication required: server requires authentication"},
      {"500", status_reply(500, "boom", {}), "transport error: http 500: boom"},
      {"error body cut at the limit", status_reply(502, std::string(5000, 'e'), {}),
       "transport error: http 502: " + std::string(1024, 'e')},
  };
  // max_error_body of 1024 cuts the 5000-byte 502 body down to 1024 bytes in the message.
  HttpTransportLimits limits;
  limits.max_error_body = 1024;
  auto transport = make({}, std::nullopt, limits);
  // Every case runs one ask on the same transport, in table order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    EXPECT_EQ(ask(*transport), c.outcome);
  }
}

TEST_F(HttpTransportTest, CharacterSplitBetweenReadsStaysWhole) {
  // "é" is two bytes; the stream breaks between them.
  const std::string text = "caf\xc3\xa9 \xe2\x82\xac";
  const std::string event = R"(data: {"jsonrpc":"2.0","id":5,"result":{"text":")" + text + "\"}}\n\n";
  // The cut falls just after the first byte of the two-byte character, so one read ends
  // mid-character and the next starts with its second byte.
  const std::size_t cut = event.find("\xc3\xa9") + 1;
  // Pauses between the parts only make separate reads likely; the splitter test below
  // feeds bytes one at a time.
  server.enqueue(ScriptedReply::sse({{event.substr(0, cut)},
                                     {event.substr(cut, 3), std::chrono::milliseconds(20)},
                                     {event.substr(cut + 3), std::chrono::milliseconds(20)}}));
  auto transport = make();
  // The text comes back whole, so bytes split across reads are joined before the event is parsed.
  EXPECT_EQ(ask(*transport), R"(answer {"id":5,"result":{"text":")" + text + "\"}}");
}

TEST_F(HttpTransportTest, ServerRequestInTheStreamIsAnsweredBeforeTheStreamGoesOn) {
  // The stored "Bearer t" must also reach the POST that answers the ping.
  auto transport = make({}, "Bearer t");
  auto handler = std::make_shared<NotificationRecorder>();
  run(transport->set_handler(handler));
  // The answer is written only once the reply to the ping has arrived in a POST of its
  // own; that POST fails, which does not end the request.
  ScriptedReply stream = ScriptedReply::sse({
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":\"abc\",\"method\":\"ping\"}\n\n"},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n\n", {}, {}, 2},
  });
  // The session id from the stream's response head is used on the POST that answers the ping.
  stream.headers.emplace_back("Mcp-Session-Id", "s9");
  server.enqueue(stream);
  server.enqueue(status_reply(500, "no thanks", {}));

  // The request still completes from the stream even though the POST carrying the ping's answer
  // got the 500.
  EXPECT_EQ(ask(*transport), R"(answer {"id":5,"result":{}})");
  // The notification is handled before the ping, in the order of the stream.
  EXPECT_EQ(handler->seen(), (std::vector<std::string>{"notification notifications/tools/list_changed", "request ping"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The answer echoes the string id "abc", and its keys come out sorted, unlike the request
  // bodies.
  EXPECT_EQ(requests[1].body, R"({"id":"abc","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer t");
  EXPECT_EQ(requests[1].header("mcp-session-id"), "s9");
}

TEST_F(HttpTransportTest, LimitsEndAnOverlongEventAndASilentStream) {
  HttpTransportLimits small;
  // A cap of 1024 bytes, used below both for a single event and for a JSON body.
  small.max_message_bytes = 1024;
  auto transport = make({}, std::nullopt, small);

  // Complete events add up to more than the limit and pass; one unfinished event may not.
  const std::string filler = "data: " + std::string(700, 'x') + "\n\n";
  // Each filler event is 6+700+2 = 708 bytes, under 1024. The three together make 2124 bytes and
  // still pass, because the cap applies to one unfinished event.
  server.enqueue(sse_reply({filler, filler, filler, R"(data: {"id":5,"result":{}})" "\n\n"}));
  EXPECT_EQ(ask(*transport), R"(answer {"id":5,"result":{}})");
  // One event spread over two parts grows to 706 and then 1406 bytes with no blank line, so it
  // fails once it passes 1024.
  server.enqueue(sse_reply({"data: " + std::string(700, 'x'), std::string(700, 'x')}));
  EXPECT_EQ(ask(*transport), "transport error: event stream: an event grew past 1024 bytes without ending");
  // A reply in plain JSON has the same cap.
  const std::string padded = R"({"jsonrpc":"2.0","id":5,"result":{"pad":")" + std::string(1000, 'p') + R"("}})";
  // padded is 41 + 1000 + 3 = 1044 bytes, over the 1024 cap.
  server.enqueue(json_reply(padded));
  EXPECT_EQ(ask(*transport), "transport error: the reply grew past 1024 bytes");
  // Cut down to 1010 + 3 = 1013 bytes, the same reply fits and is answered.
  server.enqueue(json_reply(padded.substr(0, 1010) + R"("}})"));
  EXPECT_EQ(ask(*transport).substr(0, 20), R"(answer {"id":5,"resu)");

  HttpTransportLimits quick;
  // A 300ms limit; a response must be complete within it.
  quick.timeout = std::chrono::milliseconds(300);
  auto impatient = make({}, std::nullopt, quick);
  // One comment arrives and then the stream hangs: bytes that never complete a response still end
  // at the limit.
  server.enqueue(ScriptedReply::sse({{": still here\n\n"}}, ScriptedReply::Ending::hang));
  auto silent = run(impatient->request(RpcRequest{5, "tools/call", std::nullopt}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(), "transport error: error sending request for url (" + server.url("/mcp") +
                                            "): no complete response within 300ms");
  // The same for a server that never sends the head of its response.
  server.enqueue(ScriptedReply::silence());
  // A silent server fails with exactly the same text as the hanging stream.
  EXPECT_EQ(ask(*impatient), silent.error().to_string());
}

TEST_F(HttpTransportTest, AHundredMegabyteJsonReplyFailsAtItsCap) {
  // Streamed in pieces of 1 MiB; the transport stops reading past 64 MiB.
  ScriptedReply huge;
  huge.headers = {{"Content-Type", "application/json"}};
  huge.framing = ScriptedReply::Framing::chunked;
  huge.parts.push_back({R"({"jsonrpc":"2.0","id":5,"result":{"pad":")"});
  // 1 << 20 = 1048576 bytes; a hundred of these make a reply of about 100 MiB.
  const std::string mebibyte(std::size_t{1} << 20, 'p');
  for (int i = 0; i < 100; ++i) huge.parts.push_back({mebibyte});
  huge.parts.push_back({"\"}}"});
  server.enqueue(std::move(huge));
  auto transport = make();
  // 64 MiB is 67108864 bytes, the default cap reported in the message.
  EXPECT_EQ(ask(*transport), "transport error: the reply grew past 67108864 bytes");
}

//! Answers every question after `delay`, with "accept".
class SlowUser final : public ServerMessageHandler {
 public:
  // delay_ is how long each question waits before it is answered.
  explicit SlowUser(std::chrono::milliseconds delay) : delay_(delay) {}
  boost::asio::awaitable<RpcOutcome> handle_request(std::string method, std::optional<Json>) override {
    // Waits on a timer on the coroutine's own executor, so the delay blocks no thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Echoes the method, so the test can see which request this answer belongs to.
    co_return Json{{"action", "accept"}, {"asked", method}};
  }
  void on_notification(std::string_view, const std::optional<Json>&) override {}

 private:
  std::chrono::milliseconds delay_;
};

TEST_F(HttpTransportTest, TheLimitStandsStillWhileTheUserAnswersAQuestion) {
  // The user takes three limits to answer; the stream goes on once the reply arrived.
  HttpTransportLimits quick;
  // Wide enough that a loaded machine's first request (loading libcurl) fits in one.
  quick.timeout = std::chrono::milliseconds(1500);
  auto transport = make({}, std::nullopt, quick);
  // The 4500ms answer time is three times the 1500ms limit, yet the request must still succeed.
  run(transport->set_handler(std::make_shared<SlowUser>(std::chrono::milliseconds(4500))));
  server.enqueue(ScriptedReply::sse({
      {R"(data: {"jsonrpc":"2.0","id":"q1","method":"elicitation/create","params":{"message":"Name?"}})" "\n\n"},
      {R"(data: {"jsonrpc":"2.0","id":5,"result":{"done":true}})" "\n\n", {}, {}, 2},
  }));
  // The 202 answers the POST that carries the elicitation reply.
  server.enqueue(status_reply(202, "", {}));
  EXPECT_EQ(ask(*transport), R"(answer {"id":5,"result":{"done":true}})");
  ASSERT_EQ(server.requests().size(), 2u);
  // The reply POST carries the string id "q1" and the handler's object as its result.
  EXPECT_EQ(server.requests()[1].body,
            R"({"id":"q1","jsonrpc":"2.0","result":{"action":"accept","asked":"elicitation/create"}})");
}

TEST_F(HttpTransportTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  ScriptedHttpServer elsewhere;  // another port: another origin
  auto transport = make({{"X-Api-Key", "k1"}}, "Bearer stored");
  server.enqueue(ScriptedReply::redirect(307, "/moved"));
  server.enqueue(json_reply(R"({"jsonrpc":"2.0","id":5,"result":{}})", {{"Mcp-Session-Id", "s1"}}));
  // The second request is sent with a 308 to the other server's URL.
  server.enqueue(ScriptedReply::redirect(308, elsewhere.url("/mcp")));
  elsewhere.enqueue(json_reply(R"({"jsonrpc":"2.0","id":6,"result":{}})"));

  EXPECT_EQ(ask(*transport, 5), R"(answer {"id":5,"result":{}})");
  EXPECT_EQ(ask(*transport, 6), R"(answer {"id":6,"result":{}})");

  const auto home = server.requests();
  ASSERT_EQ(home.size(), 3u);
  // The same-origin 307 is followed to /moved, still as the request the server saw first.
  EXPECT_EQ(home[1].target, "/moved");
  EXPECT_EQ(home[1].header("authorization"), "Bearer stored");  // same origin: all kept
  EXPECT_EQ(home[1].header("x-api-key"), "k1");
  const auto away = elsewhere.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].method, "POST");
  EXPECT_EQ(away[0].body, R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"x"}})");
  // Off-origin, the configured key, the stored authorization and the session id s1 are all
  // dropped; only the transport's own content headers remain.
  EXPECT_EQ(sent_headers(away[0]), (std::vector<std::string>{"content-type: application/json",
                                                             "accept: application/json, text/event-stream"}));
}

TEST(EventStreamSplitter, EventsEndAtEitherSeparatorWhateverTheReads) {
  const std::string stream = "data: a\r\n\r\ndata: b\xc3\xa9\n\nid: 1\r\ndata: c\n\ndata: d";
  EventStreamSplitter splitter;
  std::vector<std::string> events;
  // Feeding one byte at a time shows that separators are found across append calls, including a CR
  // LF pair split between bytes.
  for (char byte : stream) {
    splitter.append(std::string_view(&byte, 1));
    while (auto event = splitter.next_event()) events.push_back(*event);
  }
  // Each event keeps its separator; the final unterminated event stays buffered until take_rest.
  EXPECT_EQ(events, (std::vector<std::string>{"data: a\r\n\r\n", "data: b\xc3\xa9\n\n", "id: 1\r\ndata: c\n\n"}));
  EXPECT_EQ(splitter.take_rest(), "data: d");
  // Of the four data-like lines in this body, only two produce messages.
  EXPECT_EQ(parse_event_stream_body("data: {\"id\":1}\r\ndata:{\"id\":2}\ndata: no\nDATA: {\"id\":3}").size(), 2u);
}

}  // namespace
}  // namespace morvaine::mcp
