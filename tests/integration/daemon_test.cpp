// The real daemon binary, started with a chosen environment and driven over HTTP.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/session_daemon.hpp"

namespace morvaine::testing {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every CORS answer must carry exactly this Vary value, in this order and with these separators,
// since `expect_cors` and the preflight test compare it as a whole string.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";
// The daemon prints this on stdout when neither backend variable is set; the match is by
// substring, so the text must agree byte for byte, including the non-ASCII dash.
constexpr const char* kMockWarning =
    "no VELKOR_MODELS_URL or MORVAINE_GATEWAY_URL \xE2\x80\x94 using MockModelClient (dev only)";

// --------------------------------------------------------------------------------------
// Start-up from the environment

TEST(DaemonStartup, DefaultsToLoopbackTheMockBackendAndTheWorkingDirectory) {
  // No environment is passed, so every setting takes its default: loopback, the mock model client,
  // and the daemon's working directory as the only workspace root.
  SessionDaemon d;
  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();
  EXPECT_NE(d.process->out().find(kMockWarning), std::string::npos) << d.process->out();

  auto health = d.request("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->header("content-type"), "application/json");
  // With MORVAINE_ORCH_BUILD unset, the build field is the empty string. The pid must be the
  // spawned process's own pid, and the keys are expected in this exact order.
  EXPECT_EQ(health->body, R"({"build":"","pid":)" + std::to_string(d.process->pid()) + R"(,"status":"ok"})");

  auto roots = d.request("GET", "/v1/workspace/roots");
  ASSERT_TRUE(roots);
  // The single root is the workspace directory the fixture started the daemon in.
  EXPECT_EQ(roots->body, R"({"roots":[")" + d.workspace.string() + R"("]})");
}

TEST(DaemonStartup, BackendChoiceLines) {
  struct Case {
    DaemonProcess::Env env;
    std::string line;
    std::vector<std::string> absent;
  };
  // Each case gives the environment, the backend line expected after the log prefix, and words
  // that must not appear anywhere in stdout. If both URLs are set, VELKOR wins. An empty VELKOR
  // URL counts as unset, so the gateway is chosen and its URL is printed as given, trailing
  // slashes included. A gateway variable that is set but empty still selects the gateway, with an
  // empty address.
  const std::vector<Case> cases = {
      {{{"VELKOR_MODELS_URL", "http://127.0.0.1:9/v1"}, {"MORVAINE_GATEWAY_URL", "http://127.0.0.1:9"}},
       "model backend: VELKOR model gateway (VELKOR_MODELS_URL set)\n",
       {"control-plane gateway", "MockModelClient"}},
      {{{"VELKOR_MODELS_URL", ""}, {"MORVAINE_GATEWAY_URL", "http://127.0.0.1:9///"}},
       "model backend: control-plane gateway at http://127.0.0.1:9///\n",
       {"VELKOR model gateway", "MockModelClient"}},
      {{{"MORVAINE_GATEWAY_URL", ""}}, "model backend: control-plane gateway at \n", {"MockModelClient"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SessionDaemon d;
    ASSERT_TRUE(d.start(c.env)) << d.process->out() << d.process->err();
    const auto& out = d.process->out();
    // The backend line is logged under the `morvaine_orchestratord::state` target; the leading
    // space anchors the match after the log's own prefix.
    EXPECT_NE(out.find(" morvaine_orchestratord::state: " + c.line), std::string::npos) << out;
    for (const auto& word : c.absent) EXPECT_EQ(out.find(word), std::string::npos) << out;
  }
}

TEST(DaemonStartup, PortForms) {
  // A leading "+" or "0" must still parse to the same port; for example, port 41234 becomes
  // "+41234" or "041234", and /health must answer on d.port.
  for (const std::string prefix : {"+", "0"}) {
    SCOPED_TRACE(prefix);
    SessionDaemon d;
    ASSERT_TRUE(d.start({{"PORT", prefix + std::to_string(d.port)}})) << d.process->out() << d.process->err();
    auto health = d.request("GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200u);
  }
  // Port 0: the system picks one, and the line shows what was configured.
  SessionDaemon zero;
  // The second argument to `start` is the listening text to wait for. It reads ":0" even though
  // the kernel assigns a real port.
  EXPECT_TRUE(zero.start({{"PORT", "0"}}, "127.0.0.1:0\n")) << zero.process->out();
}

TEST(DaemonStartup, MalformedPortFallsBackTo8088) {
  // A malformed PORT makes the daemon bind 8088, so the test cannot run if anything else holds
  // that port.
  if (!port_is_free(8088)) GTEST_SKIP() << "port 8088 is taken on this machine";
  SessionDaemon d;
  // `request` goes to d.port, so it has to point at the fallback port rather than the one the
  // fixture picked.
  d.port = 8088;
  // The leading space makes " 8089" malformed rather than 8089, so the listening line must show
  // 8088.
  ASSERT_TRUE(d.start({{"PORT", " 8089"}}, "127.0.0.1:8088\n")) << d.process->out() << d.process->err();
  auto health = d.request("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
}

TEST(DaemonStartup, BindAddressForms) {
  {
    // A host name, a bracketed address or one with a port is malformed: loopback.
    for (const std::string bad : {"localhost", "[::1]", "127.0.0.1:80"}) {
      SCOPED_TRACE(bad);
      SessionDaemon d;
      // Each bad value still yields a daemon that starts on the fixture's port, so the malformed
      // address was replaced by the loopback default rather than refused.
      ASSERT_TRUE(d.start({{"BIND_ADDR", bad}})) << d.process->out() << d.process->err();
    }
  }
  if (has_ipv6_loopback()) {
    SessionDaemon d;
    // An IPv6 listener is reported in bracketed form, and the following request has to be sent to
    // ::1 explicitly.
    ASSERT_TRUE(d.start({{"BIND_ADDR", "::1"}}, "[::1]:" + std::to_string(d.port))) << d.process->out();
    auto health = d.request("GET", "/health", {}, {}, "::1");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200u);
  }
  {
    // Listening everywhere when asked to: any Host is fine then, foreign origins are not.
    SessionDaemon d;
    ASSERT_TRUE(d.start({{"BIND_ADDR", "0.0.0.0"}}, "0.0.0.0:" + std::to_string(d.port))) << d.process->out();
    auto any_host = d.request("GET", "/health", {{"Host", "my-machine.lan:" + std::to_string(d.port)}});
    ASSERT_TRUE(any_host);
    EXPECT_EQ(any_host->status, 200u);
    // The Origin check stays in force even when the Host check is off.
    auto foreign = d.request("GET", "/health", {{"Origin", "https://evil.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403u);
  }
}

TEST(DaemonStartup, SecondDaemonOnTheSamePortFails) {
  SessionDaemon first;
  ASSERT_TRUE(first.start()) << first.process->out() << first.process->err();
  SessionDaemon second;
  second.port = first.port;
  // The process is built directly rather than through `start`, because `start` waits for a
  // successful listening line and this one is expected to exit instead.
  second.process = std::make_unique<DaemonProcess>(MORVAINE_DAEMON_BINARY, second.env(), second.workspace);
  const auto status = second.process->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(second.process->err().starts_with("bind orchestrator port: ")) << second.process->err();
  // The failure must happen before anything is announced as listening.
  EXPECT_EQ(second.process->out().find("listening on"), std::string::npos);
  // The first one goes on serving.
  auto health = first.request("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
}

TEST(DaemonStartup, WorkspaceRootsFromTheEnvironment) {
  SessionDaemon d;
  const auto a = d.tmp.make("a");
  const auto b = d.tmp.make("b");
  const auto c = d.tmp.make("c");
  // The parts of this list are: empty, b, empty, a, a missing path, b with a trailing slash, c,
  // and empty. Together with ROOT "a/." (which normalizes to a), empties and the missing path are
  // dropped, and a and b/ collapse into earlier entries. The expected result is a, b, c in
  // first-seen order, with ROOT first.
  const std::string listed = ":" + b.string() + "::" + a.string() + ":" + (d.tmp.path() / "missing").string() + ":" +
                             b.string() + "/:" + c.string() + ":";
  ASSERT_TRUE(d.start({{"MORVAINE_WORKSPACE_ROOT", (d.tmp.path() / "a/.").string()},
                       {"MORVAINE_WORKSPACE_ROOTS", listed}}))
      << d.process->out() << d.process->err();
  auto roots = d.request("GET", "/v1/workspace/roots");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->body, R"({"roots":[")" + a.string() + R"(",")" + b.string() + R"(",")" + c.string() + R"("]})");

  // A further root, registered through its relative name, joins the end once.
  const auto extra = d.tmp.make("workspace/sub");
  // Posting the same root twice must return the same answer both times, and a later listing must
  // not contain a duplicate.
  for (int i = 0; i < 2; ++i) {
    // "sub" is resolved against the daemon's workspace directory, which gives the absolute path of
    // `extra`.
    auto registered = d.request("POST", "/v1/workspace/roots", {{"Content-Type", "application/json"}},
                                R"({"root":"sub"})");
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->body, R"({"ok":true,"root":")" + extra.string() + R"("})");
  }
  roots = d.request("GET", "/v1/workspace/roots");
  ASSERT_TRUE(roots);
  EXPECT_TRUE(roots->body.ends_with(R"(",")" + extra.string() + R"("]})")) << roots->body;
  // /dev/null exists but is not a directory, which produces a different refusal from a missing
  // path.
  auto not_dir = d.request("POST", "/v1/workspace/roots", {{"Content-Type", "application/json"}},
                           R"({"root":"/dev/null"})");
  ASSERT_TRUE(not_dir);
  EXPECT_EQ(not_dir->status, 400u);
  EXPECT_EQ(not_dir->body, "not a directory");
  auto missing = d.request("POST", "/v1/workspace/roots", {{"Content-Type", "application/json"}},
                           R"({"root":"nope"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400u);
  // For a path that does not exist, the operating system's error text is passed through verbatim.
  EXPECT_EQ(missing->body, "no such path: No such file or directory (os error 2)");
}

// --------------------------------------------------------------------------------------
// The HTTP surface, on one daemon for the whole suite.

class DaemonHttp : public ::testing::Test {
 protected:
  // One daemon serves every DaemonHttp test. It has a build name, so /health shows it, and two
  // listed origins for the Origin checks.
  static void SetUpTestSuite() {
    daemon_ = new SessionDaemon();
    ASSERT_TRUE(daemon_->start({{"MORVAINE_ORCH_BUILD", "abc"},
                                {"MORVAINE_ALLOWED_ORIGINS", "vscode-webview://ide-panel, https://ide.example"}}))
        << daemon_->process->out() << daemon_->process->err();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // This throws instead of returning an empty optional, so each test can use the response
  // directly; gtest reports the exception as a failure of that test.
  static RawResponse request(std::string_view method, std::string_view target, Headers headers = {},
                             std::string_view body = {}) {
    auto r = daemon_->request(method, target, std::move(headers), body);
    if (!r) throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(target));
    return *r;
  }
  static inline SessionDaemon* daemon_ = nullptr;
};

void expect_cors(const RawResponse& r) {
  // `all` returns every value of the header, so a duplicated allow-origin header would fail this
  // check even if each copy were "*".
  EXPECT_EQ(r.all("access-control-allow-origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(r.header("access-control-expose-headers"), "*");
  EXPECT_EQ(r.header("vary"), kVary);
}

TEST_F(DaemonHttp, HealthHeadMethodNotAllowedAndNotFound) {
  const auto get = request("GET", "/health");
  EXPECT_EQ(get.body, R"({"build":"abc","pid":)" + std::to_string(daemon_->process->pid()) + R"(,"status":"ok"})");
  expect_cors(get);

  const auto head = request("HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // HEAD returns no body but must announce the same length the GET body has.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  expect_cors(head);

  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  // A 405 lists the permitted methods in Allow. HEAD appears wherever GET does, and the sessions
  // collection accepts only POST.
  for (const Case& c : {Case{"POST", "/health", "GET,HEAD"}, Case{"DELETE", "/v1/workspace/roots", "GET,HEAD,POST"},
                        Case{"PUT", "/v1/workspace/roots", "GET,HEAD,POST"},
                        Case{"GET", "/v1/orchestrator/sessions", "POST"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = request(c.method, c.target);
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("allow"), c.allow);
    expect_cors(r);
  }
  // Matching is exact: a trailing slash or a bare prefix of a real route is a 404, not a redirect.
  for (const char* target : {"/nope", "/health/", "/v1/orchestrator"}) {
    SCOPED_TRACE(target);
    const auto r = request("GET", target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "");
    expect_cors(r);
  }
}

TEST_F(DaemonHttp, PreflightOnAnyPath) {
  // Preflight is answered before routing, so even a path with no route gets 200. It carries
  // wildcard allow headers and no expose, credentials or max-age headers.
  for (const char* target : {"/v1/workspace/roots", "/no/such/path"}) {
    SCOPED_TRACE(target);
    const auto r = request("OPTIONS", target, {{"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header("vary"), kVary);
    EXPECT_FALSE(r.header("access-control-expose-headers"));
    EXPECT_FALSE(r.header("access-control-allow-credentials"));
    EXPECT_FALSE(r.header("access-control-max-age"));
  }
}

TEST_F(DaemonHttp, HostAndOriginChecks) {
  const std::string port = std::to_string(daemon_->port);
  struct Case {
    Headers headers;
    unsigned status;
  };
  // Only loopback names (for example localhost or [::1]) with the daemon's port pass the Host
  // check. Allowed origins are the daemon's own, under either loopback name, and the two listed
  // ones. Another local port, an unlisted site and the opaque "null" origin all get 403.
  const std::vector<Case> cases = {
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "[::1]:" + port}}, 200},
      {{{"Host", "attacker.example:" + port}}, 403},
      {{{"Host", "192.168.1.10:" + port}}, 403},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Origin", "http://localhost:" + port}}, 200},
      {{{"Origin", "http://127.0.0.1:5173"}}, 403},
      {{{"Origin", "vscode-webview://ide-panel"}}, 200},
      {{{"Origin", "https://ide.example"}}, 200},
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    EXPECT_EQ(request("GET", "/health", c.headers).status, c.status);
  }
  // A refused preflight or body route never reaches the route.
  EXPECT_EQ(request("OPTIONS", "/v1/workspace/roots", {{"Origin", "https://evil.example"}}).status, 403u);
  // This would have added "/" as a root if the Origin check ran after the route. The listing below
  // confirms that it did not.
  EXPECT_EQ(request("POST", "/v1/workspace/roots",
                    {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}},
                    R"({"root":"/"})")
                .status,
            403u);
  const auto roots = request("GET", "/v1/workspace/roots");
  EXPECT_EQ(roots.body.find(R"(","/")"), std::string::npos) << roots.body;
}

TEST_F(DaemonHttp, JsonBodyRefusals) {
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string text;
  };
  // Content types are matched case-insensitively, with any +json suffix and parameters such as
  // charset accepted. A missing or plain-text type gives 415, JSON that does not parse gives 400,
  // and well-formed JSON of the wrong shape gives 422. Each message ends with the line and column
  // where the problem was found.
  const std::vector<Case> cases = {
      {std::nullopt, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", 400, parse + "EOF while parsing an object at line 1 column 1"},
      {"application/json", "{\n  \"root\": tru\n}", 400, parse + "root: expected ident at line 3 column 0"},
      {"application/json", "{}", 422, data + "missing field `root` at line 1 column 2"},
      {"application/json; charset=utf-8", R"({"root":5})", 422,
       data + "root: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"Application/Problem+JSON", R"({"root":"a","root":"b"})", 422, data + "duplicate field `root` at line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Headers headers;
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    const auto r = request("POST", "/v1/workspace/roots", headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    expect_cors(r);
  }
}

TEST_F(DaemonHttp, BodyLimitIsTwoMebibytes) {
  const std::string prefix = R"({"root":")" + daemon_->workspace.string() + R"(","pad":")";
  const std::string suffix = R"("})";
  // The padding is sized so the whole body is exactly 2,097,152 bytes. The unknown "pad" field is
  // ignored, and the root is the existing workspace, so the request is accepted.
  const std::string exact = prefix + std::string(2'097'152 - prefix.size() - suffix.size(), 'p') + suffix;
  ASSERT_EQ(exact.size(), 2'097'152u);
  const auto read = request("POST", "/v1/workspace/roots", {{"Content-Type", "application/json"}}, exact);
  EXPECT_EQ(read.status, 200u) << read.body;

  // A single byte over the limit is refused with 413 before the body is parsed.
  const auto refused = request("POST", "/v1/workspace/roots", {{"Content-Type", "application/json"}}, exact + " ");
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  expect_cors(refused);
}

TEST_F(DaemonHttp, KeepAliveAcrossRequests) {
  // All three requests go over one socket, so each later answer shows the connection stayed open
  // after the one before.
  RawConnection c("127.0.0.1", daemon_->port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(format_request("GET", "/health")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }
}

}  // namespace
}  // namespace morvaine::testing
