// web_fetch against a scripted loopback HTTP server, and open_browser.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "support/web_tools.hpp"
#include "morvaine/platform/address_policy.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "morvaine/testing/scoped_env.hpp"

namespace morvaine::tool_host {
namespace {

using namespace std::chrono_literals;
using morvaine::testing::ReceivedRequest;
using morvaine::testing::ScriptedHttpServer;
using morvaine::testing::ScriptedReply;

// This one text is used for every refused destination, whether it was caught by the URL's text or
// by a resolved address.
constexpr std::string_view kRefused = "refusing to fetch internal/metadata address";

// This address check accepts every peer: an empty optional means allowed, while a string is the
// reason to refuse, the same role refuse_address plays below.
std::optional<std::string> allow_all(const platform::PeerAddress&) { return std::nullopt; }

//! The server's URL written so that it holds none of the refused fragments ("127.1" is
//! 127.0.0.1 in short form).
std::string url_of(const ScriptedHttpServer& server, std::string_view path) {
  return "http://127.1:" + std::to_string(server.port()) + std::string(path);
}

class WebFetchTest : public ::testing::Test {
 protected:
  // This runs the call to completion on io_ and returns errors as they come rather than failing
  // the test.
  ToolResult call(const std::shared_ptr<Tool>& tool, Json args) {
    return morvaine::testing::run_sync(io_, tool->call(std::move(args)));
  }
  //! The output of a fetch through `tool` (the default: every address allowed, so the
  //! loopback server can answer).
  ToolOutput fetch(const std::string& url, std::shared_ptr<Tool> tool = nullptr) {
    // Without a tool argument, the fetch goes through open_.
    ToolResult r = call(tool ? tool : open_, {{"url", url}});
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      return ToolOutput::of("", false);
    }
    return std::move(*r);
  }

  boost::asio::io_context io_;
  ScriptedHttpServer server_;
  // open_ allows every address, with a 60 s total limit. guarded_ uses the defaults, which the
  // tests below show refuse loopback and metadata addresses.
  std::shared_ptr<Tool> open_ = make_web_fetch_tool({.total_timeout = 60s, .address_check = &allow_all});
  std::shared_ptr<Tool> guarded_ = make_web_fetch_tool();
};

// Everything here goes through open_, whose address check allows all, so these refusals come from
// the URL text alone. The scheme match is case-sensitive and allows no leading space. Internal
// fragments are caught anywhere in the URL, regardless of case, including the path and the query.
TEST_F(WebFetchTest, RefusesOtherSchemesAndInternalFragmentsBeforeSending) {
  struct Case {
    const char* url;
    std::string_view text;
  };
  const Case cases[] = {
      {"HTTP://example.test/", "only http(s) URLs are allowed"},
      {" http://example.test/", "only http(s) URLs are allowed"},
      {"ftp://example.test/", "only http(s) URLs are allowed"},
      {"file:///etc/passwd", "only http(s) URLs are allowed"},
      {"http://example.test/LocalHost/page", kRefused},
      {"https://example.test/?next=http://127.0.0.1:8088/v1", kRefused},
      {"http://169.254.169.254/latest/meta-data", kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto out = fetch(c.url);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, c.text);
  }
  EXPECT_TRUE(server_.requests().empty());
}

// Every notation of this machine and the metadata service, and names that resolve to
// them, are refused with the same text before anything is sent, whether or not a proxy
// from the environment (here a stand-in on loopback that answers every request itself)
// would carry the request.
TEST_F(WebFetchTest, RefusesLoopbackAndMetadataAddressesAsResolvedWithAndWithoutAProxy) {
  const std::string port = std::to_string(server_.port());
  // These are spellings of the same destinations: integer, hexadecimal and octal forms,
  // IPv4-mapped IPv6, and a link-local address. The lines without a port use the default one.
  std::vector<std::string> urls = {
      "http://[::1]:" + port + "/",           "http://0.0.0.0:" + port + "/",
      "http://127.0.0.2:" + port + "/",       "http://2130706433:" + port + "/",
      "http://0x7f000001:" + port + "/",      "http://0177.0.0.1:" + port + "/",
      "http://127.1:" + port + "/",           "http://[::ffff:7f00:1]:" + port + "/",
      "http://[0:0:0:0:0:ffff:127.0.0.1]:" + port + "/",
      "http://2852039166/latest/meta-data",   "http://[::ffff:a9fe:a9fe]/latest",
      "http://[fd00:ec2::254]/latest/meta-data",
      "http://[fe80::1]:" + port + "/",
  };
  // A name that the resolver maps to loopback, when this machine's hosts file has one
  // ("localhost" itself is refused by its text before any address is looked at).
  addrinfo* found = nullptr;
  // The case is added only when the name resolves on this machine. freeaddrinfo releases the list
  // that getaddrinfo allocated.
  if (::getaddrinfo("ip6-loopback", nullptr, nullptr, &found) == 0) {
    ::freeaddrinfo(found);
    urls.push_back("http://ip6-loopback:" + port + "/");
  }
  ScriptedHttpServer proxy;
  proxy.on_request([](const ReceivedRequest&) { return ScriptedReply::text(200, "via proxy"); });
  for (const bool proxied : {false, true}) {
    morvaine::testing::ScopedEnv env;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      env.set(name, nullptr);
    }
    if (proxied) env.set("http_proxy", proxy.url().c_str());
    for (const auto& url : urls) {
      SCOPED_TRACE(url + (proxied ? " through a proxy" : ""));
      auto out = fetch(url, guarded_);
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.text, kRefused);
    }
  }
  // Neither server receives anything, so the refusal happens before any connection, even to the
  // proxy.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(proxy.requests().empty());
}

// The proxy itself may be on loopback: what is checked is where the request goes.
TEST_F(WebFetchTest, AProxyOnLoopbackCarriesAllowedRequests) {
  ScriptedHttpServer proxy;
  proxy.on_request([](const ReceivedRequest&) { return ScriptedReply::text(200, "via proxy"); });
  morvaine::testing::ScopedEnv env("http_proxy", proxy.url().c_str());
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  // Loopback stands in for the outside here: the target passes the check and resolves.
  const std::uint16_t outside = server_.port();
  // Only the target's port passes, and every other address gets the real refuse_address check. The
  // proxy is on loopback on another port yet carries the request, so the proxy's own address is
  // not what gets checked.
  auto tool = make_web_fetch_tool({.address_check = [outside](const platform::PeerAddress& a) {
    if (a.port == outside) return std::optional<std::string>();
    return platform::refuse_address(a, platform::OutboundPolicy::model_fetch);
  }});
  auto out = fetch(url_of(server_, "/page"), tool);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "via proxy");
  // One request at the proxy and none at server_ shows the fetch went through the proxy, not
  // directly.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WebFetchTest, RefusesARedirectFromAnAllowedAddressToALocalOne) {
  ScriptedHttpServer target;
  target.on_request([](const ReceivedRequest&) { return ScriptedReply::text(200, "secret"); });
  // Only the first server counts as outside; every other address gets the real check.
  const std::uint16_t allowed_port = server_.port();
  // The check runs again for every redirect hop. The first hop passes by its port, and each
  // Location then points at the target on loopback.
  auto tool = make_web_fetch_tool({.address_check = [allowed_port](const platform::PeerAddress& a) {
    if (a.port == allowed_port) return std::optional<std::string>();
    return platform::refuse_address(a, platform::OutboundPolicy::model_fetch);
  }});
  const std::string port = std::to_string(target.port());
  for (const std::string& location : {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/",
                                     "http://[::ffff:127.0.0.1]:" + port + "/"}) {
    SCOPED_TRACE(location);
    // One redirect reply is queued per loop, so server_ ends with three requests and the target
    // with none.
    server_.enqueue(ScriptedReply::redirect(302, location));
    auto out = fetch(url_of(server_, "/start"), tool);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, kRefused);
  }
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_TRUE(target.requests().empty());
}

// ok follows the status: 404 is not ok but still carries its body, and 204 gives empty text with
// ok true.
TEST_F(WebFetchTest, ReturnsTheBodyWithOkByStatus) {
  server_.on_request([](const ReceivedRequest& r) {
    if (r.target == "/missing") return ScriptedReply::text(404, "<h1>not here</h1>");
    if (r.target == "/empty") {
      ScriptedReply reply;
      reply.status = 204;
      return reply;
    }
    // The declared Latin-1 character set is ignored. The byte that is not valid UTF-8 turns into
    // the replacement sequence in the expected text.
    if (r.target == "/latin1") return ScriptedReply::text(200, "caf\xe9 ok", "text/plain; charset=iso-8859-1");
    return ScriptedReply::text(200, "hello");
  });
  struct Case {
    const char* path;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"/missing", "<h1>not here</h1>", false},
      {"/empty", "", true},
      {"/latin1", "caf\xef\xbf\xbd ok", true},  // decoded as UTF-8 whatever the declared character set
      {"/page", "hello", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = fetch(url_of(server_, c.path));
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_TRUE(out.images.empty());
    EXPECT_FALSE(out.diff);
  }
  const auto sent = server_.requests().front();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("accept"), "*/*");
  EXPECT_FALSE(sent.header("user-agent"));
}

// The limit counts characters, not bytes. 20000 euro signs are three bytes each in UTF-8, 60000
// bytes in all, and are all kept, while "tail" is dropped.
TEST_F(WebFetchTest, KeepsTheFirst20000CharactersAndReadsNoFurther) {
  std::string euros;
  for (int i = 0; i < 20000; ++i) euros += "€";
  server_.on_request([&](const ReceivedRequest& r) {
    if (r.target == "/ascii") return ScriptedReply::text(200, std::string(20000, 'a') + std::string(5000, 'b'));
    if (r.target == "/euros") return ScriptedReply::text(200, euros + "tail");
    // 25000 characters, then nothing more while the connection stays open: the call
    // must answer from what it has rather than wait for the rest.
    ScriptedReply endless = ScriptedReply::text(200, std::string(25000, 'c'));
    endless.ending = ScriptedReply::Ending::hang;
    return endless;
  });
  // 25000 ASCII characters are cut to the first 20000 a's.
  EXPECT_EQ(fetch(url_of(server_, "/ascii")).text, std::string(20000, 'a'));
  EXPECT_EQ(fetch(url_of(server_, "/euros")).text, euros);
  auto endless = fetch(url_of(server_, "/endless"));
  EXPECT_TRUE(endless.ok);
  EXPECT_EQ(endless.text, std::string(20000, 'c'));
}

TEST_F(WebFetchTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  // The target "/rN", read from offset 2, holds N redirects to go. /r10 takes ten 302s to reach
  // the 200, and /r11 needs eleven, one more than allowed.
  server_.on_request([&](const ReceivedRequest& r) {
    const int left = std::stoi(r.target.substr(2));
    if (left == 0) return ScriptedReply::text(200, "arrived");
    return ScriptedReply::redirect(302, "/r" + std::to_string(left - 1));
  });
  auto ten = fetch(url_of(server_, "/r10"));
  EXPECT_TRUE(ten.ok);
  EXPECT_EQ(ten.text, "arrived");
  auto eleven = fetch(url_of(server_, "/r11"));
  EXPECT_FALSE(eleven.ok);
  // The error text begins with the original URL, not the last hop, and mentions redirects.
  EXPECT_TRUE(eleven.text.starts_with("fetch " + url_of(server_, "/r11") + ": ")) << eleven.text;
  EXPECT_NE(eleven.text.find("redirect"), std::string::npos) << eleven.text;
}

TEST_F(WebFetchTest, FailuresToConnectOrToAnswerInTimeAreReported) {
  // A port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  const std::string closed = "http://127.0.0.3:" + std::to_string(ntohs(address.sin_port)) + "/";
  auto refused = fetch(closed);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.text.starts_with("fetch " + closed + ": ")) << refused.text;

  // A server that does not answer within the limit.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler blocks for up to 60 s. The 200 ms total limit of the impatient tool ends the fetch
  // first, and set_value then frees the server's handler so it can finish.
  server_.on_request([released](const ReceivedRequest&) {
    released.wait_for(60s);
    return ScriptedReply::text(200, "late");
  });
  auto impatient = make_web_fetch_tool({.total_timeout = 200ms, .address_check = &allow_all});
  auto late = fetch(url_of(server_, "/slow"), impatient);
  release.set_value();
  EXPECT_FALSE(late.ok);
  EXPECT_TRUE(late.text.starts_with("fetch " + url_of(server_, "/slow") + ": ")) << late.text;

  // A body cut off by a reset reads as empty.
  ScriptedReply reset = ScriptedReply::text(200, "partial");
  reset.framing = ScriptedReply::Framing::chunked;
  reset.ending = ScriptedReply::Ending::reset;
  server_.enqueue(reset);
  auto cut = fetch(url_of(server_, "/reset"));
  EXPECT_EQ(cut.text, "");
  EXPECT_TRUE(cut.ok);
}

TEST_F(WebFetchTest, ArgumentErrors) {
  // A missing or non-string url is an error. A one-element array passes the url by position.
  EXPECT_EQ(call(open_, Json::object()).error().to_string(), "invalid arguments: missing field `url`");
  EXPECT_EQ(call(open_, {{"url", 1}}).error().to_string(),
            "invalid arguments: invalid type: integer `1`, expected a string");
  server_.enqueue(ScriptedReply::text(200, "by position"));
  auto positional = call(open_, Json::array({url_of(server_, "/p")}));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->text, "by position");
}

TEST(OpenBrowser, ChecksTheSchemeOfTheTrimmedUrl) {
  boost::asio::io_context io;
  auto tool = make_open_browser_tool();
  struct Case {
    Json args;
    std::string text;
    bool ok;
  };
  const std::string refused = "open_browser only accepts http(s) URLs (e.g. http://localhost:8080)";
  // The success text echoes the trimmed URL, not the argument as given.
  const Case cases[] = {
      {{{"url", "  http://localhost:5173/app \n"}}, "opened the in-built browser at http://localhost:5173/app", true},
      {{{"url", "https://example.test"}}, "opened the in-built browser at https://example.test", true},
      {{{"url", "http://"}}, "opened the in-built browser at http://", true},
      {Json::array({"http://127.0.0.1:8080"}), "opened the in-built browser at http://127.0.0.1:8080", true},
      {{{"url", "HTTP://localhost:8080"}}, refused, false},
      {{{"url", "file:///tmp/x.html"}}, refused, false},
      {{{"url", "localhost:8080"}}, refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto out = morvaine::testing::run_sync(io, tool->call(c.args));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, c.text);
    EXPECT_EQ(out->ok, c.ok);
  }
  EXPECT_EQ(morvaine::testing::run_sync(io, tool->call(Json::object())).error().to_string(), "invalid arguments: missing field `url`");
}

}  // namespace
}  // namespace morvaine::tool_host
