// The server on a real socket: keep-alive, pipelining, bodies around the limit, the
// upgrade to a WebSocket, and many connections at once.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "http/extract.hpp"
#include "http/websocket.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"
#include "support/raw_http.hpp"

namespace morvaine::api_gateway {
namespace {

namespace asio = boost::asio;
using morvaine::testing::format_request;
using morvaine::testing::RawConnection;

// Body limit that the /body route passes to read_body. The tests send bodies of 16 and 17 bytes,
// and a 20-byte chunked body, around it.
constexpr std::size_t kSmallLimit = 16;

//! Blocks the test's thread until `task` has run to its end on `executor`.
template <typename T>
T block_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  // Spawns the task, then a second coroutine that joins it and hands the outcome to a
  // std::promise. The calling thread is outside the runtime, so it waits on an ordinary future
  // instead of co_await.
  auto handle = platform::spawn(executor, std::move(task));
  // The promise lives in this frame and reaches the waiter by reference; this function does not
  // return before get() has the value the waiter sets.
  std::promise<platform::TaskOutcome<T>> done;
  auto waiter = platform::spawn(executor, [](platform::TaskHandle<T> h,
                                             std::promise<platform::TaskOutcome<T>>& p) -> asio::awaitable<void> {
    p.set_value(co_await h.join());
  }(std::move(handle), done));
  // Blocks until the waiter has set the outcome. An outcome that did not complete becomes a
  // std::runtime_error carrying its error_text().
  auto outcome = done.get_future().get();
  if (!outcome.completed()) throw std::runtime_error("task did not complete: " + outcome.error_text());
  // Void tasks return nothing; otherwise the value is moved out of the outcome.
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

// Routes shared by every test: /health answers fixed JSON and /body echoes a body of at most
// kSmallLimit bytes. /ignore answers without touching its body, /ws echoes WebSocket texts, and
// the two /ws/... routes write a fixed list of texts.
Router test_router() {
  Router r;
  r.get("/health", [](RequestContext&) -> asio::awaitable<HttpResponse> {
    co_return HttpResponse::json(200, R"({"status":"ok"})");
  });
  r.post("/body", [](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    // read_body reports an over-long body through its fault field rather than by throwing.
    // body_fault_response turns that into the 413 the limit tests expect.
    auto body = co_await ctx.read_body(kSmallLimit);
    if (body.fault != BodyFault::none) co_return body_fault_response(body);
    co_return HttpResponse::text(200, "got " + body.bytes);
  });
  // Never reads its body, so the server must discard the unread bytes itself before the next
  // pipelined request can be parsed.
  r.post("/ignore", [](RequestContext&) -> asio::awaitable<HttpResponse> {
    co_return HttpResponse::text(200, "ignored");
  });
  r.get("/ws", [](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    // Without the upgrade headers the route answers a plain 400 instead of upgrading.
    if (!ctx.is_websocket_upgrade()) co_return HttpResponse::text(400, "not an upgrade");
    co_return upgrade_to_websocket([](WebSocket& ws) -> asio::awaitable<void> {
      // The loop ends when receive yields nothing or send_text returns false; the handler then
      // returns.
      while (auto message = co_await ws.receive()) {
        if (!co_await ws.send_text("echo " + *message)) break;
      }
    });
  });
  // The same messages one by one and together (see TextsSentTogether...).
  for (const bool together : {false, true}) {
    r.get(together ? "/ws/together" : "/ws/one-by-one", [together](RequestContext&) -> asio::awaitable<HttpResponse> {
      co_return upgrade_to_websocket([together](WebSocket& ws) -> asio::awaitable<void> {
        // Lengths sit at frame edges: 0 is the empty message, and 125 and 126 fall either side of
        // the largest length the 7-bit field holds. 4096 and 4097 straddle 4096, and 70000 is past
        // the 16-bit length's 65535. The accented and symbol text checks multi-byte UTF-8.
        const std::vector<std::string> texts = {"", "a", std::string(125, 'x'), std::string(126, 'y'),
                                                "gr\u00fc\u00dfe \u2014 \u2713", std::string(4096, 'z'),
                                                std::string(4097, 'w'), std::string(70000, 'v')};
        // The views point into texts, which lives for the whole coroutine, so every send reads
        // valid bytes.
        const std::vector<std::string_view> views(texts.begin(), texts.end());
        // Both branches end by returning, which is what lets the client see the close and compare
        // everything received before it.
        if (together) {
          co_await ws.send_texts(views);
          co_return;
        }
        for (const std::string_view text : views) {
          if (!co_await ws.send_text(text)) co_return;
        }
      });
    });
  }
  return r;
}

// Runs a real HttpServer on a loopback port. Each test calls start itself, and TearDown does
// nothing for a test that never did.
class ServerTest : public ::testing::Test {
 protected:
  // Binds port 0 so the system picks a free port, and reads the chosen port back for connect().
  // listen gives a value that is false on success, hence ASSERT_FALSE. serve() runs on executor 0,
  // and its handle is kept for TearDown.
  void start(ServerLimits limits = {}, CallerPolicy policy = {}) {
    // Each call builds a fresh router and service; the default policy applies unless a test passes
    // its own.
    auto service = std::make_shared<HttpService>(test_router(), std::move(policy));
    server_ = std::make_unique<HttpServer>(runtime_, service, limits);
    ASSERT_FALSE(server_->listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    port_ = server_->local_endpoint().port();
    serving_ = platform::spawn(runtime_.executor_at(0), server_->serve());
  }

  // Order matters: stop first, then wait for the open connections, then join the serve task. Each
  // step blocks the test thread through block_on, and the handle is moved into a coroutine because
  // join must be awaited.
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    block_on(runtime_.executor_at(0), server_->wait_connections());
    block_on(runtime_.executor_at(0), [](platform::TaskHandle<void> s) -> asio::awaitable<void> {
      co_await s.join();
    }(std::move(serving_)));
  }

  RawConnection connect() { return RawConnection("127.0.0.1", port_); }

  platform::Runtime runtime_{2, 1};
  std::unique_ptr<HttpServer> server_;
  platform::TaskHandle<void> serving_;
  std::uint16_t port_ = 0;
};

// Three requests arrive in one write. The server must parse them back to back and answer in the
// order sent, including a 404 with Content-Length 0 so the client can tell where the next response
// starts.
TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  start();
  auto c = connect();
  ASSERT_TRUE(c.send(format_request("GET", "/health") + format_request("POST", "/body", {}, "one") +
                     format_request("GET", "/nope")));
  auto first = c.read_response();
  auto second = c.read_response();
  auto third = c.read_response();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->body, R"({"status":"ok"})");
  EXPECT_EQ(second->body, "got one");
  EXPECT_EQ(third->status, 404u);
  EXPECT_EQ(third->header("content-length"), "0");

  // HEAD: the GET's headers and length, no body; the connection stays usable.
  ASSERT_TRUE(c.send(format_request("HEAD", "/health") + format_request("GET", "/health")));
  // head=true tells the reader to expect no body after the headers, since a HEAD answer carries
  // the GET's Content-Length but no bytes.
  auto head = c.read_response(/*head=*/true);
  auto get = c.read_response();
  ASSERT_TRUE(head && get);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->header("content-length"), std::to_string(get->body.size()));
  EXPECT_EQ(head->header("content-type"), "application/json");
}

TEST_F(ServerTest, ClosesAfterAnHttp10RequestOrConnectionClose) {
  start();
  {
    auto c = connect();
    // An HTTP/1.0 request with no Connection header gets its answer and then a closed connection.
    ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_TRUE(c.closed_by_peer());
  }
  auto c = connect();
  ASSERT_TRUE(c.send(format_request("GET", "/health", {{"Connection", "close"}})));
  ASSERT_TRUE(c.read_response());
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, BodiesOverTheReadersLimitAreRefusedAndTheConnectionGoesOn) {
  start();
  auto c = connect();
  // Exactly at the limit: read.
  ASSERT_TRUE(c.send(format_request("POST", "/body", {}, std::string(kSmallLimit, 'x'))));
  auto at_limit = c.read_response();
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->body, "got " + std::string(kSmallLimit, 'x'));

  // In pieces: chunks, and a body whose bytes come in two writes, arrive whole.
  ASSERT_TRUE(c.send(format_request("POST", "/body", {{"Transfer-Encoding", "chunked"}}) +
                     "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n"));
  auto in_chunks = c.read_response();
  ASSERT_TRUE(in_chunks);
  EXPECT_EQ(in_chunks->body, "got abcdefgh");
  const std::string split = format_request("POST", "/body", {}, "0123456789");
  // The last four bytes are the body's "6789". So the head and the first six body bytes come in
  // one write and the rest in another.
  ASSERT_TRUE(c.send(split.substr(0, split.size() - 4)));
  ASSERT_TRUE(c.send(split.substr(split.size() - 4)));
  auto in_two = c.read_response();
  ASSERT_TRUE(in_two);
  EXPECT_EQ(in_two->body, "got 0123456789");

  // One byte more, announced by its length: refused before it is read, then skipped.
  ASSERT_TRUE(c.send(format_request("POST", "/body", {}, std::string(kSmallLimit + 1, 'x')) +
                     format_request("GET", "/health")));
  auto over = c.read_response();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413u);
  EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);

  // Chunked: refused as soon as the chunks pass the limit, the rest skipped.
  ASSERT_TRUE(c.send(format_request("POST", "/body", {{"Transfer-Encoding", "chunked"}}) +
                     "a\r\n0123456789\r\na\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n" +
                     format_request("GET", "/health")));
  auto chunked = c.read_response();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413u);
  auto after_chunked = c.read_response();
  ASSERT_TRUE(after_chunked);
  EXPECT_EQ(after_chunked->status, 200u);

  // A body the route never reads is skipped, however large.
  ASSERT_TRUE(c.send(format_request("POST", "/ignore", {}, std::string(300'000, 'y')) +
                     format_request("GET", "/health")));
  auto ignored = c.read_response();
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->body, "ignored");
  auto last = c.read_response();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200u);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  start();
  {
    auto c = connect();
    ASSERT_TRUE(c.send(format_request("POST", "/body", {{"Expect", "100-continue"}, {"Content-Length", "5"}})));
    // stop_at_interim makes the reader return the 100 Continue instead of skipping to the final
    // answer; the body is sent only after it arrives.
    auto interim = c.read_response(false, /*stop_at_interim=*/true);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    ASSERT_TRUE(c.send("hello"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got hello");
  }
  {
    // The client waits for "100 Continue" before sending a body the server refuses by
    // its length: the answer comes at once, and the connection ends.
    auto c = connect();
    // 1000 exceeds 16, so the 413 comes from the length alone. The client never sends the body,
    // and the server closes rather than waiting to skip it.
    ASSERT_TRUE(c.send(format_request("POST", "/body", {{"Expect", "100-continue"}, {"Content-Length", "1000"}})));
    auto r = c.read_response(false, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  start();
  {
    auto c = connect();
    // A start line that cannot be parsed gets 400, and the connection is closed.
    ASSERT_TRUE(c.send("NOT HTTP AT ALL\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_TRUE(c.closed_by_peer());
  }
  auto c = connect();
  // A single 70 KiB header makes the head too large, which is answered with 431.
  ASSERT_TRUE(c.send(format_request("GET", "/health", {{"X-Big", std::string(70 * 1024, 'z')}})));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431u);
}

TEST_F(ServerTest, SilentConnectionsEndAfterTheIdleLimit) {
  ServerLimits limits;
  // With a 50 ms idle limit, a connection that sends nothing is closed by the server;
  // closed_by_peer waits for that close.
  limits.idle = std::chrono::milliseconds(50);
  start(limits);
  auto c = connect();
  EXPECT_TRUE(c.closed_by_peer());
}

// A head that trickles in is cut at the head limit, counted from its first byte, while
// a connection that says nothing waits for the idle limit.
TEST_F(ServerTest, AHeadSentAByteAtATimeIsCutWhileASilentConnectionWaits) {
  ServerLimits limits;
  limits.idle = std::chrono::seconds(60);
  // The head limit is 300 ms and the idle limit 60 s. The request is over 30 bytes with 50 ms
  // between bytes, so it needs over 1.5 s, far past 300 ms. The server cuts it, later sends may
  // fail, and no response can be read.
  limits.head = std::chrono::milliseconds(300);
  start(limits);
  auto silent = connect();
  auto slow = connect();
  const std::string request = format_request("GET", "/health");
  ASSERT_GT(request.size(), 30u);
  for (const char byte : request) {
    if (!slow.send(std::string_view(&byte, 1))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(slow.read_response());

  // silent has waited through the whole trickle without being cut, because the head limit starts
  // only at a first byte; it is then served normally.
  ASSERT_TRUE(silent.send(request));
  auto served = silent.read_response();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200u);
}

TEST_F(ServerTest, ServesManyConnectionsAtOnce) {
  start();
  std::vector<std::unique_ptr<RawConnection>> connections;
  // All 300 connections are open before any request is written, so the server must hold them all
  // at the same time.
  for (int i = 0; i < 300; ++i) connections.push_back(std::make_unique<RawConnection>("127.0.0.1", port_));
  for (auto& c : connections) ASSERT_TRUE(c->send(format_request("GET", "/health")));
  int ok = 0;
  for (auto& c : connections) {
    auto r = c->read_response();
    if (r && r->status == 200) ++ok;
  }
  EXPECT_EQ(ok, 300);
}

// The key is a fixed value, so the expected Sec-WebSocket-Accept is fixed too. Extra headers go
// after the four upgrade headers.
std::string websocket_handshake(std::vector<std::pair<std::string, std::string>> extra = {},
                                const std::string& path = "/ws") {
  std::vector<std::pair<std::string, std::string>> headers = {{"Upgrade", "websocket"},
                                                              {"Connection", "Upgrade"},
                                                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                              {"Sec-WebSocket-Version", "13"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return format_request("GET", path, headers);
}

//! A client's text frame: masked, as the protocol requires.
std::string masked_text_frame(std::string_view text) {
  // 0x81 marks a final text frame. The second byte sets the mask bit 0x80 with the length in its
  // low seven bits, so only texts of up to 125 bytes can be framed.
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  frame.push_back(static_cast<char>(0x80 | text.size()));
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  // Each payload byte is XORed with the mask byte at i % 4: for "hi", 'h' takes 0x11 and 'i' takes
  // 0x22.
  for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  return frame;
}

TEST_F(ServerTest, UpgradesToAWebSocketThroughTheSameLayers) {
  start();
  auto c = connect();
  // An Origin naming the server's own port passes the caller check. The 101 then carries the
  // accept value derived from the key, plus the same CORS header as other answers.
  ASSERT_TRUE(c.send(websocket_handshake({{"Origin", "http://localhost:" + std::to_string(port_)}})));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 101u);
  EXPECT_EQ(r->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(r->header("access-control-allow-origin"), "*");

  ASSERT_TRUE(c.send(masked_text_frame("hi")));
  while (c.pending().size() < 9) ASSERT_TRUE(c.fill());
  // Server frames are unmasked: 0x81, then length 7 for "echo hi", nine bytes in all. fill reads
  // more until that many are pending.
  EXPECT_EQ(c.pending().substr(0, 9), std::string("\x81\x07") + "echo hi");
}

TEST_F(ServerTest, WebSocketUpgradeFromAForeignPageIsRefused) {
  start();
  // Each is refused with 403 before any upgrade: a foreign origin, a loopback page on another
  // port, and a Host that is not a loopback name.
  for (auto extra : std::vector<std::pair<std::string, std::string>>{{"Origin", "https://evil.example"},
                                                                     {"Origin", "http://localhost:5173"},
                                                                     {"Host", "evil.example:8088"}}) {
    SCOPED_TRACE(extra.second);
    auto c = connect();
    ASSERT_TRUE(c.send(websocket_handshake({extra})));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403u);
  }
}

// Messages written together are on the wire exactly as when Beast writes them one by
// one: 7- and 16-bit lengths, an empty one, and fragments past the write buffer.
TEST_F(ServerTest, TextsSentTogetherAreTheBytesOfOneByOne) {
  start();
  // Upgrades on path and waits for the server to close once its handler returns. It then gives
  // back every byte received after the 101.
  auto wire = [&](const std::string& path) {
    auto c = connect();
    EXPECT_TRUE(c.send(websocket_handshake({}, path)));
    auto r = c.read_response();
    EXPECT_TRUE(r && r->status == 101u);
    EXPECT_TRUE(c.closed_by_peer());
    return c.pending();
  };
  const std::string one_by_one = wire("/ws/one-by-one");
  // The first frame is a final text frame with length 0, two bytes in all.
  EXPECT_EQ(one_by_one.substr(0, 2), std::string("\x81\x00", 2));  // the empty message first
  // The 70000-, 4097- and 4096-byte payloads alone exceed this, so the whole stream was captured,
  // not just its start.
  EXPECT_GT(one_by_one.size(), 70000u + 4097u + 4096u);
  // The batch route must put exactly the same bytes on the wire, framing included.
  EXPECT_EQ(wire("/ws/together"), one_by_one);
}

}  // namespace
}  // namespace morvaine::api_gateway
