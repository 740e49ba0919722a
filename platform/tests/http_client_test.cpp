#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvaine/platform/address_policy.hpp"
#include "morvaine/platform/http_client.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "morvaine/testing/scoped_env.hpp"

namespace morvaine::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using morvaine::testing::ReplyPart;
using morvaine::testing::ScriptedHttpServer;
using morvaine::testing::ScriptedReply;
using morvaine::testing::run_sync;

HttpClient make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client);
  return *client;
}

//! A latch the server thread waits on, opened by the test.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void open() { promise.set_value(); }
  std::function<void()> wait() {
    return [f = future] { f.wait_for(30s); };
  }
};

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
  ScriptedHttpServer server;
  auto reply = ScriptedReply::json(201, R"({"ok":true})");
  reply.headers.emplace_back("X-Trace", "abc");
  server.enqueue(reply);

  auto client = make_client();
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/v1/things?x=1");
  request.headers = {{"authorization", "Bearer "}, {"content-type", "application/json"}, {"x-empty", ""}};
  request.body = R"({"a":1})";
  auto response = run_sync(client.fetch(request));
  ASSERT_TRUE(response) << response.error().chain_text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->url, server.url("/v1/things?x=1"));

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/v1/things?x=1");
  EXPECT_EQ(received[0].body, R"({"a":1})");
  // The value is sent as given, trailing blank included.
  EXPECT_EQ(received[0].header("authorization"), "Bearer ");
  EXPECT_EQ(received[0].header("x-empty"), "");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  EXPECT_FALSE(received[0].header("expect"));
}

TEST(HttpClient, HeadersOfTheResponseAreFoundWithoutRegardToCase) {
  ScriptedHttpServer server;
  auto reply = ScriptedReply::text(200, "");
  reply.headers.emplace_back("X-Trace", "abc");
  server.enqueue(reply);
  auto client = make_client();
  run_sync([&]() -> asio::awaitable<void> {
    auto response = co_await client.send(HttpRequest(server.url("/")));
    EXPECT_TRUE(response);
    if (!response) co_return;
    EXPECT_EQ(response->header("x-trace"), "abc");
    EXPECT_EQ(response->header("CONTENT-TYPE"), "text/plain");
    EXPECT_FALSE(response->header("x-missing"));
    auto body = co_await response->read_all();
    EXPECT_TRUE(body && body->empty());
  }());
}

TEST(HttpClient, BodyChunksArriveBeforeTheRestIsSent) {
  ScriptedHttpServer server;
  Gate gate;
  server.enqueue(ScriptedReply::sse({{"first"}, {"second", 0ms, gate.wait()}}));
  auto client = make_client();
  run_sync([&]() -> asio::awaitable<void> {
    auto response = co_await client.send(HttpRequest(server.url("/stream")));
    EXPECT_TRUE(response);
    if (!response) co_return;
    auto first = co_await response->read_chunk();
    EXPECT_TRUE(first && first->kind == BodyChunk::Kind::data);
    EXPECT_EQ(first->data, "first");
    gate.open();
    auto rest = co_await response->read_all();
    EXPECT_TRUE(rest);
    EXPECT_EQ(*rest, "second");
  }());
}

TEST(HttpClient, IdleLimitReportsSilenceWithoutLosingLaterBytes) {
  ScriptedHttpServer server;
  Gate gate;
  server.enqueue(ScriptedReply::sse({{"a"}, {"b", 0ms, gate.wait()}}));
  auto client = make_client();
  run_sync([&]() -> asio::awaitable<void> {
    auto response = co_await client.send(HttpRequest(server.url("/")));
    EXPECT_TRUE(response);
    if (!response) co_return;
    std::string got;
    for (;;) {
      auto chunk = co_await response->read_chunk(20ms);
      EXPECT_TRUE(chunk);
      if (!chunk || chunk->kind == BodyChunk::Kind::idle) break;
      got += chunk->data;
    }
    EXPECT_EQ(got, "a");
    gate.open();
    auto rest = co_await response->read_all();
    EXPECT_TRUE(rest);
    EXPECT_EQ(got + *rest, "ab");
  }());
}

TEST(HttpClient, ASlowReaderGetsALargeBodyIntact) {
  ScriptedHttpServer server;
  std::string body;
  for (int i = 0; body.size() < (6u << 20); ++i) body += std::to_string(i) + ",";
  server.enqueue(ScriptedReply::text(200, body));
  auto client = make_client();
  run_sync([&]() -> asio::awaitable<void> {
    auto response = co_await client.send(HttpRequest(server.url("/big")));
    EXPECT_TRUE(response);
    if (!response) co_return;
    std::string got;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Let the engine run ahead so that it has to pause the transfer.
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
      auto chunk = co_await response->read_chunk();
      EXPECT_TRUE(chunk);
      if (!chunk || chunk->kind == BodyChunk::Kind::end) break;
      got += chunk->data;
    }
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
  }());
}

TEST(HttpClient, ErrorsBeforeTheResponseNameTheRequest) {
  // A port that was just free: nothing listens there.
  std::uint16_t port;
  {
    ScriptedHttpServer probe;
    port = probe.port();
  }
  auto client = make_client();
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/x?token=abc";
  auto response = run_sync(client.fetch(HttpRequest(url)));
  ASSERT_FALSE(response);
  const auto& error = response.error();
  EXPECT_EQ(error.message, "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/x)");
  ASSERT_FALSE(error.causes.empty());
  EXPECT_FALSE(error.timed_out);
  EXPECT_EQ(error.chain_text().find("secret"), std::string::npos);
  EXPECT_EQ(error.chain_text().find("token"), std::string::npos);
}

TEST(HttpClient, RefusesBadRequestsBeforeSending) {
  ScriptedHttpServer server;
  auto client = make_client();
  struct Case {
    std::string_view name;
    HttpRequest request;
    std::string_view cause_part;
  };
  auto with_header = [&](std::string name, std::string value) {
    HttpRequest request(server.url("/"));
    request.headers.push_back({std::move(name), std::move(value)});
    return request;
  };
  const Case cases[] = {
      {"no scheme", HttpRequest("/v1/chat/completions"), "invalid URL"},
      {"empty", HttpRequest(""), "invalid URL"},
      {"ftp", HttpRequest("ftp://127.0.0.1/x"), "only http and https"},
      {"file", HttpRequest("file:///etc/passwd"), "only http and https"},
      {"header value with a line break", with_header("authorization", "Bearer se\r\ncret"),
       "invalid value for header authorization"},
      {"header name with a blank", with_header("bad name", "x"), "invalid header name"},
      {"method with a blank", HttpRequest("GE T", server.url("/")), "invalid method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = run_sync(client.fetch(c.request));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message.starts_with("error building request for url ("));
    ASSERT_EQ(response.error().causes.size(), 1u);
    EXPECT_NE(response.error().causes[0].find(c.cause_part), std::string::npos) << response.error().causes[0];
    EXPECT_EQ(response.error().chain_text().find("cret"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

// A process of its own for each case: libcurl is loaded, or not, once per process.
TEST(HttpClient, ALibcurlThatCannotBeLoadedFailsEveryRequestWithTheLoadersText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* library;
    const char* text;
  };
  const Case cases[] = {
      {"libmorvaine-no-such-curl.so.4",
       "libcurl could not be loaded: libmorvaine-no-such-curl.so.4: cannot open shared object file"},
      // Loads, but is not libcurl.
      {"libc.so.6", "libcurl lacks curl_global_init: .*undefined symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EXIT(
        {
          detail::set_http_library(c.library);
          auto client = make_client();
          bool expected = true;
          // The second request gets the first one's outcome.
          for (int i = 0; i < 2; ++i) {
            auto response = run_sync(client.fetch(HttpRequest("http://127.0.0.1:9/x?token=abc")));
            if (response) {
              expected = false;
              continue;
            }
            std::fprintf(stderr, "%s\n", response.error().chain_text().c_str());
            expected = expected && response.error().message == "error building request for url (http://127.0.0.1:9/x)";
          }
          std::_Exit(expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.text);
  }
}

TEST(HttpClient, FollowsRedirectsUnlessTheRequestSaysNot) {
  ScriptedHttpServer server;
  server.on_request([&](const morvaine::testing::ReceivedRequest& r) {
    if (r.target == "/old") return ScriptedReply::redirect(302, server.url("/new"));
    if (r.target == "/ftp") return ScriptedReply::redirect(302, "ftp://127.0.0.1/file");
    if (r.target == "/loop") return ScriptedReply::redirect(307, "/loop");
    // Statuses that are no redirect, whatever location they name.
    if (r.target == "/choices") return ScriptedReply::redirect(300, "/new");
    if (r.target == "/unchanged") return ScriptedReply::redirect(304, "/new");
    return ScriptedReply::text(200, "arrived at " + r.target);
  });
  auto client = make_client();

  auto followed = run_sync(client.fetch(HttpRequest(server.url("/old"))));
  ASSERT_TRUE(followed) << followed.error().chain_text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived at /new");
  EXPECT_EQ(followed->url, server.url("/new"));

  HttpRequest no_follow(server.url("/old"));
  no_follow.follow_redirects = false;
  auto kept = run_sync(client.fetch(no_follow));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->url, server.url("/old"));

  for (const auto& [path, status] : {std::pair{"/choices", 300}, std::pair{"/unchanged", 304}}) {
    auto answered = run_sync(client.fetch(HttpRequest(server.url(path))));
    ASSERT_TRUE(answered) << path << ": " << answered.error().chain_text();
    EXPECT_EQ(answered->status, status);
    EXPECT_EQ(answered->url, server.url(path));
  }

  auto ftp = run_sync(client.fetch(HttpRequest(server.url("/ftp"))));
  ASSERT_FALSE(ftp);
  EXPECT_TRUE(ftp.error().message.starts_with("error sending request"));

  auto loop = run_sync(client.fetch(HttpRequest(server.url("/loop"))));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().chain_text().find("redirect"), std::string::npos) << loop.error().chain_text();
}

bool holds_address(const HttpHop& hop, std::string_view address) {
  for (const auto& a : hop.addresses) {
    if (a.to_string() == address) return true;
  }
  return false;
}

TEST(HttpClient, HopChecksSeeEveryHopResolvedAndCanRefuseBeforeItIsSent) {
  ScriptedHttpServer first;
  ScriptedHttpServer second;
  first.on_request([&](const morvaine::testing::ReceivedRequest&) {
    return ScriptedReply::redirect(302, "http://localhost:" + std::to_string(second.port()) + "/b");
  });
  second.on_request([](const morvaine::testing::ReceivedRequest&) { return ScriptedReply::text(200, "b"); });

  std::vector<std::string> seen;
  HttpClientOptions options;
  options.hop_check = [&](HttpHop& hop) -> std::optional<std::string> {
    seen.push_back("client " + std::to_string(hop.index));
    return std::nullopt;
  };
  auto client = make_client(options);
  HttpRequest request(first.url("/a"));
  request.hop_check = [&](HttpHop& hop) -> std::optional<std::string> {
    seen.push_back(std::to_string(hop.index) + " " + hop.method + " " + hop.host + ":" + std::to_string(hop.port) +
                   (holds_address(hop, "127.0.0.1") ? " 127.0.0.1" : " ?") + (hop.through_proxy ? " proxy" : ""));
    return std::nullopt;
  };
  auto allowed = run_sync(client.fetch(request));
  ASSERT_TRUE(allowed) << allowed.error().chain_text();
  EXPECT_EQ(allowed->body, "b");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "client 0", "0 GET 127.0.0.1:" + std::to_string(first.port()) + " 127.0.0.1", "client 1",
                      "1 GET localhost:" + std::to_string(second.port()) + " 127.0.0.1"}));

  // Refusing the second hop: the first server answered, the second never saw a request.
  request.hop_check = [&](HttpHop& hop) -> std::optional<std::string> {
    if (hop.index == 1) return "not there";
    return std::nullopt;
  };
  auto refused = run_sync(client.fetch(request));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().refused);
  EXPECT_EQ(refused.error().causes.back(), "not there");
  EXPECT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(second.requests().size(), 1u);

  // A host that does not resolve here is not sent anywhere, and is no refusal.
  auto unknown = run_sync(client.fetch(HttpRequest("http://no-such-host.invalid/")));
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().refused);
  EXPECT_NE(unknown.error().chain_text().find("Could not resolve host: no-such-host.invalid"), std::string::npos)
      << unknown.error().chain_text();
}

// With a proxy in the environment the check still sees the target, resolved here, while
// the connection goes to the proxy, which may be on loopback.
TEST(HttpClient, AProxyFromTheEnvironmentHidesNoTargetFromTheHopCheck) {
  ScriptedHttpServer target;
  target.on_request([](const morvaine::testing::ReceivedRequest&) { return ScriptedReply::text(200, "direct"); });
  ScriptedHttpServer proxy;
  proxy.on_request([](const morvaine::testing::ReceivedRequest&) { return ScriptedReply::text(200, "via proxy"); });
  morvaine::testing::ScopedEnv env("http_proxy", proxy.url().c_str());
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  auto client = make_client();
  const std::string url = "http://2130706433:" + std::to_string(target.port()) + "/x";

  std::vector<std::string> seen;
  HttpRequest request(url);
  request.hop_check = [&](HttpHop& hop) -> std::optional<std::string> {
    seen.push_back(hop.host + (holds_address(hop, "127.0.0.1") ? " 127.0.0.1" : " ?") +
                   (hop.through_proxy ? " proxy" : " direct"));
    return hop.host == "127.0.0.1" ? std::optional<std::string>("loopback") : std::nullopt;
  };
  auto refused = run_sync(client.fetch(request));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().refused);
  EXPECT_TRUE(proxy.requests().empty());

  request.hop_check = [&](HttpHop& hop) -> std::optional<std::string> {
    seen.push_back(hop.host + (hop.through_proxy ? " proxy" : " direct"));
    return std::nullopt;
  };
  auto proxied = run_sync(client.fetch(request));
  ASSERT_TRUE(proxied) << proxied.error().chain_text();
  EXPECT_EQ(proxied->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);

  // An exemption in no_proxy sends the hop straight to the target, and the check says so.
  env.set("no_proxy", "example.test, 127.0.0.0/8");
  auto direct = run_sync(client.fetch(request));
  ASSERT_TRUE(direct) << direct.error().chain_text();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1 127.0.0.1 proxy", "127.0.0.1 proxy", "127.0.0.1 direct"}));
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(target.requests().size(), 1u);

  // A name is resolved here too, proxy or not.
  HttpRequest by_name("http://localhost:" + std::to_string(target.port()) + "/");
  by_name.hop_check = check_hop_addresses(OutboundPolicy::model_fetch);
  for (const char* no_proxy : {"", "localhost"}) {
    SCOPED_TRACE(no_proxy);
    env.set("no_proxy", no_proxy);
    auto local = run_sync(client.fetch(by_name));
    ASSERT_FALSE(local);
    EXPECT_TRUE(local.error().refused);
    EXPECT_NE(local.error().causes.back().find("loopback address"), std::string::npos);
  }
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST(HttpClient, RedirectsChangeTheMethodAsClientsDoAndKeepCredentialsOnTheirOrigin) {
  ScriptedHttpServer other;
  other.on_request([](const morvaine::testing::ReceivedRequest&) { return ScriptedReply::text(200, "other"); });
  ScriptedHttpServer server;
  server.on_request([&](const morvaine::testing::ReceivedRequest& r) {
    if (r.target == "/see-other") return ScriptedReply::redirect(303, "/landing");
    if (r.target == "/temporary") return ScriptedReply::redirect(307, "landing");
    if (r.target == "/away") return ScriptedReply::redirect(302, other.url("/landing"));
    return ScriptedReply::text(200, "landed");
  });
  auto client = make_client();
  auto post = [&](std::string path) {
    HttpRequest request("POST", server.url(path));
    request.headers = {{"content-type", "application/json"},
                       {"authorization", "Bearer t"},
                       {"cookie", "c=1"},
                       {"x-api-key", "k1", true}};
    request.body = "{}";
    return request;
  };
  for (const char* path : {"/see-other", "/temporary", "/away"}) {
    auto response = run_sync(client.fetch(post(path)));
    ASSERT_TRUE(response) << path << ": " << response.error().chain_text();
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  // 303: a GET without the body and what described it, credentials kept on the origin.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/landing");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].header("content-type"));
  EXPECT_EQ(seen[1].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[1].header("x-api-key"), "k1");
  // 307: the same method and body again.
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, "{}");
  EXPECT_EQ(seen[3].header("content-type"), "application/json");
  // Another origin gets neither the authorization nor the cookie.
  const auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].method, "GET");
  EXPECT_FALSE(away[0].header("authorization"));
  EXPECT_FALSE(away[0].header("cookie"));
  EXPECT_FALSE(away[0].header("x-api-key"));
}

TEST(HttpClient, TotalTimeOutOfTheRequestReplacesTheClients) {
  ScriptedHttpServer server;
  server.on_request([](const morvaine::testing::ReceivedRequest& r) {
    if (r.target == "/slow") {
      ScriptedReply reply = ScriptedReply::sse({{"late", 400ms}});
      return reply;
    }
    return ScriptedReply::sse({{"partial"}}, ScriptedReply::Ending::hang);
  });

  // The client's limit would end the slow reply; the request's own limit lets it finish.
  auto short_client = make_client({.total_timeout = 100ms});
  HttpRequest slow_request(server.url("/slow"));
  slow_request.total_timeout = 60s;
  auto slow = run_sync(short_client.fetch(slow_request));
  ASSERT_TRUE(slow) << slow.error().chain_text();
  EXPECT_EQ(slow->body, "late");
  // Zero: no total limit at all for this request.
  slow_request.total_timeout = 0ms;
  auto unlimited = run_sync(short_client.fetch(slow_request));
  ASSERT_TRUE(unlimited) << unlimited.error().chain_text();
  // Without its own limit the request has the client's, which the slow reply overruns.
  auto limited = run_sync(short_client.fetch(HttpRequest(server.url("/slow"))));
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().timed_out);

  // A body that never ends: the request's limit runs out while reading it.
  auto long_client = make_client({.total_timeout = 3600s});
  run_sync([&]() -> asio::awaitable<void> {
    HttpRequest request(server.url("/hang"));
    request.total_timeout = 200ms;
    auto response = co_await long_client.send(request);
    EXPECT_TRUE(response);
    if (!response) co_return;
    auto body = co_await response->read_all();
    EXPECT_FALSE(body);
    if (body) co_return;
    EXPECT_EQ(body.error().message, "error reading response body");
    EXPECT_TRUE(body.error().timed_out);
  }());
}

TEST(HttpClient, HeadTimeOutEndsTheWaitForAResponseThatNeverComes) {
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::silence());
  auto client = make_client({.total_timeout = 30s});  // only against hanging
  HttpRequest request("POST", server.url("/v1/chat?key=secret"));
  request.head_timeout = 200ms;
  auto response = run_sync(client.send(request));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().chain_text(),
            "error sending request for url (" + server.url("/v1/chat") + "): no response within 200ms");
  EXPECT_TRUE(response.error().timed_out);
  EXPECT_TRUE(server.wait_for_disconnects(1)) << "the transfer goes on";

  // The limit covers the head only: a body slower than it still arrives whole.
  server.enqueue(ScriptedReply::sse({{"a"}, {"b", 1500ms}}));
  HttpRequest slow(server.url("/"));
  slow.head_timeout = 1s;
  auto full = run_sync(client.fetch(slow));
  ASSERT_TRUE(full) << full.error().chain_text();
  EXPECT_EQ(full->body, "ab");
}

TEST(HttpClient, AnErrorBodyIsCutAtTheRequestsLimitAndTheTransferStops) {
  constexpr std::size_t kLimit = 64 * 1024;
  std::string big;
  while (big.size() < (16u << 20)) big += "0123456789abcdef";
  struct Case {
    std::string_view name;
    int status;
    std::size_t size;
    bool cut;
    std::size_t kept;
  };
  const Case cases[] = {
      {"an error body far over the limit", 500, big.size(), true, kLimit},
      {"an error body one byte over", 404, kLimit + 1, true, kLimit},
      {"an error body at the limit", 503, kLimit, false, kLimit},
      {"a success body is never cut", 200, 3 * kLimit, false, 3 * kLimit},
  };
  ScriptedHttpServer server;
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(ScriptedReply::text(c.status, big.substr(0, c.size)));
    HttpRequest request(server.url("/"));
    request.error_body_limit = kLimit;
    run_sync([&]() -> asio::awaitable<void> {
      auto response = co_await client.send(request);
      EXPECT_TRUE(response);
      if (!response) co_return;
      auto body = co_await response->read_all();
      EXPECT_TRUE(body) << body.error().chain_text();
      if (!body) co_return;
      EXPECT_EQ(body->size(), c.kept);
      EXPECT_TRUE(*body == big.substr(0, c.kept));
      EXPECT_EQ(response->body_cut(), c.cut);
    }());
  }
  // The 16 MiB body was not read on after its cut: the connection went at once.
  EXPECT_TRUE(server.wait_for_disconnects(1));
}

TEST(HttpClient, AResetAfterSomeBytesFailsTheBodyOnceTheyAreRead) {
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::sse({{"some bytes"}}, ScriptedReply::Ending::reset));
  auto client = make_client();
  run_sync([&]() -> asio::awaitable<void> {
    auto response = co_await client.send(HttpRequest(server.url("/")));
    EXPECT_TRUE(response);
    if (!response) co_return;
    std::string got;
    for (;;) {
      auto chunk = co_await response->read_chunk();
      if (!chunk) {
        EXPECT_EQ(chunk.error().message, "error reading response body");
        EXPECT_FALSE(chunk.error().timed_out);
        break;
      }
      EXPECT_NE(chunk->kind, BodyChunk::Kind::end);
      if (chunk->kind == BodyChunk::Kind::end) break;
      got += chunk->data;
    }
    EXPECT_EQ(got, "some bytes");
  }());
}

TEST(HttpClient, DroppingAResponseMidBodyClosesTheConnectionAtOnce) {
  ScriptedHttpServer server;
  server.enqueue(ScriptedReply::sse({{"hello"}}, ScriptedReply::Ending::hang));
  auto client = make_client({.total_timeout = 3600s});
  run_sync([&]() -> asio::awaitable<void> {
    auto response = co_await client.send(HttpRequest(server.url("/")));
    EXPECT_TRUE(response);
    if (!response) co_return;
    auto chunk = co_await response->read_chunk();
    EXPECT_TRUE(chunk && chunk->data == "hello");
  }());
  // Nothing else ends this connection: no time-out is anywhere near.
  EXPECT_TRUE(server.wait_for_disconnects(1));
}

TEST(HttpClient, CancellingAWaitingReadReturnsControlAndStopsTheTransfer) {
  // With and without an idle limit: only the cancellation ends each read.
  for (const auto idle : {std::optional<std::chrono::milliseconds>{}, std::optional(std::chrono::milliseconds(3600s))}) {
    SCOPED_TRACE(idle ? "with an idle limit" : "without an idle limit");
    ScriptedHttpServer server;
    server.enqueue(ScriptedReply::sse({{"hello"}}, ScriptedReply::Ending::hang));
    auto client = make_client({.total_timeout = 3600s});
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::atomic<bool> waiting{false};
    std::exception_ptr outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto response = co_await client.send(HttpRequest(server.url("/")));
          if (!response) co_return;
          auto first = co_await response->read_chunk(idle);
          EXPECT_TRUE(first && first->data == "hello");
          waiting = true;
          co_await response->read_chunk(idle);
          ADD_FAILURE() << "the read was not cancelled";
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { outcome = e; }));
    while (!waiting && !io.stopped()) io.run_one();
    // Let the read park, then cancel it from the coroutine's own thread.
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    ASSERT_TRUE(outcome);
    try {
      std::rethrow_exception(outcome);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_TRUE(server.wait_for_disconnects(1));
  }
}

TEST(HttpClient, ServesConcurrentRequestsFromSeveralThreads) {
  ScriptedHttpServer server;
  server.on_request([](const morvaine::testing::ReceivedRequest& r) {
    auto reply = ScriptedReply::sse({{r.target.substr(0, 4)}, {r.target.substr(4), 5ms}});
    return reply;
  });
  auto client = make_client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      run_sync([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
          const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
          auto response = co_await client.fetch(HttpRequest(server.url(path)));
          if (response && response->body == path) ++good;
        }
      }());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(HttpClient, ProxiesComeFromTheEnvironment) {
  ScriptedHttpServer proxy;
  proxy.enqueue(ScriptedReply::text(200, "via proxy"));
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  auto client = make_client();
  auto response = run_sync(client.fetch(HttpRequest("http://models.example.invalid/v1/models")));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(response) << response.error().chain_text();
  EXPECT_EQ(response->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://models.example.invalid/v1/models");
}

TEST(HttpClient, UrlForLogDropsUserInfoQueryAndFragment) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://user:pw@api.example.com:8443/v1?key=1#frag", "https://api.example.com:8443/v1"},
      {"http://tok@host", "http://host"},
      {"http://host/path/with@sign", "http://host/path/with@sign"},
      {"host:80/x?y", "host:80/x"},
      {"a:b@host/x", "host/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_log(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace morvaine::platform
