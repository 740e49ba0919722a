// The stdio transport against a scripted server (tests/data/scripted_mcp_server.py) that
// replies out of order, prints junk, exits, stalls and asks questions of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mcp_test_support.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvaine/mcp/routing.hpp"
#include "morvaine/mcp/stdio_transport.hpp"

namespace morvaine::mcp {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::json;
using morvaine::testing::run_on;
using testing::start_on;

using testing::kScriptedServer;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

class StdioTransportTest : public ::testing::Test {
 protected:
  // Callers on one io thread, the transport on another.
  platform::Runtime runtime{2, 1};
  std::vector<int> groups;

  void TearDown() override {
    for (int group : groups) EXPECT_TRUE(testing::group_gone(group)) << "process group " << group << " left behind";
  }

  std::shared_ptr<StdioTransport> start(StdioLimits limits = {}, std::string_view banner = {}) {
    platform::SpawnOptions options;
    options.program = testing::python_program();
    options.args = {"-u", kScriptedServer.string()};
    if (!banner.empty()) options.args.push_back(hex(banner));
    auto transport = StdioTransport::spawn(runtime.executor_at(1), std::move(options), limits);
    if (!transport) throw std::runtime_error(transport.error().to_string());
    groups.push_back((*transport)->pid());
    return *transport;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return run_on(runtime.executor_at(0), std::move(body));
  }

  McpResult<Json> call(McpClient& client, std::string method, std::optional<Json> params = std::nullopt) {
    return run(client.request(std::move(method), std::move(params)));
  }

  std::string failure(McpClient& client, std::string method, std::optional<Json> params = std::nullopt) {
    auto result = call(client, std::move(method), std::move(params));
    return result ? "succeeded: " + platform::to_compact(*result) : result.error().to_string();
  }
};

boost::asio::awaitable<std::vector<McpResult<Json>>> hold_hold_release(McpClient& client) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Named first: GCC 12 can destroy a temporary argument of a coroutine call made inside
  // `co_await` twice (see morvaine/platform/task.hpp).
  auto first = client.request("hold", json(R"({"n":1})"));
  auto second = client.request("hold", json(R"({"n":2})"));
  auto release = client.request("release");
  auto [a, b, c] = co_await (std::move(first) && std::move(second) && std::move(release));
  co_return std::vector<McpResult<Json>>{a, b, c};
}

TEST_F(StdioTransportTest, RepliesOutOfOrderReachTheirWaiters) {
  // A banner, a line of blanks and "\r", then replies in reverse order of the requests.
  McpClient client("scripted", start({}, "Starting scripted server...\n  \t\r\n"));
  const auto results = run(hold_hold_release(client));
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(results[0].value()["params"], json(R"({"n":1})"));
  EXPECT_EQ(results[1].value()["params"], json(R"({"n":2})"));
  EXPECT_EQ(results[2].value()["method"], "release");

  // A reply ending in "\r\n" reads the same; request 4 is the "say" itself.
  auto crlf = call(client, "say", json(R"({"hex":")" + hex("{\"id\":4,\"result\":{\"crlf\":true}}\r\n") +
                                       R"(","reply":false})"));
  ASSERT_TRUE(crlf) << crlf.error().to_string();
  EXPECT_EQ(*crlf, json(R"({"crlf":true})"));

  // What the server read: one compact request per line, "params" only when given.
  auto lines = call(client, "lines");
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)["lines"][0], R"({"jsonrpc":"2.0","id":1,"method":"hold","params":{"n":1}})");
  EXPECT_EQ((*lines)["lines"][2], R"({"jsonrpc":"2.0","id":3,"method":"release"})");
}

boost::asio::awaitable<std::vector<McpResult<Json>>> three_echoes(McpClient& client) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto big_a = client.request("echo", Json{{"pad", std::string(1 << 20, 'a')}});
  auto small = client.request("echo", Json{{"pad", "s"}});
  auto big_b = client.request("echo", Json{{"pad", std::string(1 << 20, 'b')}});
  auto [a, s, b] = co_await (std::move(big_a) && std::move(small) && std::move(big_b));
  co_return std::vector<McpResult<Json>>{a, s, b};
}

TEST_F(StdioTransportTest, LinesLargerThanThePipeTravelWhole) {
  // Each 1 MiB line fills the pipe many times over; lines written meanwhile queue
  // behind it instead of cutting in.
  McpClient client("scripted", start());
  const auto results = run(three_echoes(client));
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(results[0].value()["params"]["pad"], std::string(1 << 20, 'a'));
  EXPECT_EQ(results[1].value()["params"]["pad"], "s");
  EXPECT_EQ(results[2].value()["params"]["pad"], std::string(1 << 20, 'b'));
}

TEST_F(StdioTransportTest, UnreadableLinesAreSkippedAndTheConnectionLivesOn) {
  McpClient client("scripted", start());
  const std::string junk = std::string("\xff\xfe not UTF-8 at all\n") +  // one stray byte must not kill it
                           "[{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}]\n" +  // a batch is no message
                           "{\"a\":1}{\"b\":2}\n" +                              // two objects on one line
                           "{\"id\":1,\"error\":{\"message\":\"no code\"}}\n" + "42\n";
  auto said = call(client, "say", Json{{"hex", hex(junk)}});
  ASSERT_TRUE(said) << said.error().to_string();
  auto echo = call(client, "echo", json(R"({"x":1})"));
  ASSERT_TRUE(echo) << echo.error().to_string();
  EXPECT_EQ((*echo)["params"], json(R"({"x":1})"));
}

TEST_F(StdioTransportTest, ServerExitFailsWaitingAndLaterRequestsWithItsStderr) {
  std::vector<std::string> many;
  std::string many_suffix;
  for (int i = 1; i <= 25; ++i) {
    many.push_back("line " + std::to_string(i));
    if (i >= 6) many_suffix += (i == 6 ? "" : " | ") + many.back();
  }
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"A", "B"}, " (stderr: A | B)"},
      {many, " (stderr: " + many_suffix + ")"},
      // Bytes that are not UTF-8 are kept, replaced; empty lines are kept too.
      {{"bad \xff byte", ""}, " (stderr: bad \xEF\xBF\xBD byte | )"},
  };
  for (const auto& [stderr_lines, suffix] : cases) {
    SCOPED_TRACE(suffix);
    McpClient client("scripted", start());
    Json hexed = Json::array();
    for (const auto& line : stderr_lines) hexed.push_back(hex(line));
    const std::string closed = "transport error: server closed the connection" + suffix;
    EXPECT_EQ(failure(client, "exit", Json{{"stderr", hexed}, {"code", 3}}), closed);
    // The transport knows it is closed: later requests fail at once with the same text.
    EXPECT_EQ(failure(client, "echo"), closed);
    auto notified = run(client.transport->notify({"notifications/initialized", std::nullopt}));
    ASSERT_FALSE(notified);
    EXPECT_EQ(notified.error().to_string(), closed);
  }
}

// Long enough for a live server to answer on a loaded machine.
constexpr milliseconds kShortLimit{3000};

TEST_F(StdioTransportTest, ServerThatNeverAnswersTimesOut) {
  StdioLimits limits;
  limits.request_timeout = kShortLimit;
  McpClient client("scripted", start(limits));
  ASSERT_TRUE(call(client, "echo"));  // the server is up
  auto silent = call(client, "hold");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), McpError::Kind::Timeout);
  EXPECT_TRUE(silent.error().to_string().starts_with("timed out: no response to `hold` within "))
      << silent.error().to_string();
  // A caller that stops waiting takes its entry with it.
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto transport = client.transport;
    auto abandoned = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor, milliseconds(50));
      auto held = client.request("hold");
      co_await (std::move(held) || soon.async_wait(boost::asio::use_awaitable));
    };
    run(abandoned());
    EXPECT_EQ(std::static_pointer_cast<StdioTransport>(transport)->waiting_requests(), 0u);
  }
  // The held requests are answered late, after "release": dropped, while "release" is
  // answered normally.
  auto release = call(client, "release");
  ASSERT_TRUE(release) << release.error().to_string();
  EXPECT_EQ((*release)["method"], "release");
}

TEST_F(StdioTransportTest, OverlongLineEndsTheConnection) {
  StdioLimits limits;
  limits.max_line_bytes = 4096;
  McpClient client("scripted", start(limits));
  // A line of exactly the limit is read (and skipped: it is no message).
  auto fits = call(client, "say", Json{{"hex", hex(std::string(4096, 'x') + "\n")}});
  ASSERT_TRUE(fits) << fits.error().to_string();
  // The child may still complain on stderr (a broken pipe) before the text is made.
  const std::string ended = "transport error: server sent a stdout line longer than 4096 bytes";
  const std::string overlong = failure(client, "say", Json{{"hex", hex(std::string(4097, 'x') + "\n")}});
  EXPECT_TRUE(overlong.starts_with(ended)) << overlong;
  const std::string later = failure(client, "echo");
  EXPECT_TRUE(later.starts_with(ended)) << later;
}

TEST_F(StdioTransportTest, ServerRequestsAreAnsweredWhileOtherTrafficFlows) {
  auto transport = start();
  McpClient client("scripted", transport);
  auto slots = std::make_shared<HandlerSlots>();
  auto elicitation = std::make_shared<testing::ScriptedElicitation>();
  slots->set_elicitation_handler(elicitation);
  run(transport->set_handler(std::make_shared<ClientHandler>(std::vector<fs::path>{"/work/proj"}, "scripted",
                                                             client.catalog_changed, slots)));

  auto asked = start_on(runtime.executor_at(0),
                        client.request("ask", json(R"({"id":"e1","method":"elicitation/create",
                                                        "params":{"message":"Name?"}})")));
  ASSERT_TRUE(elicitation->wait_for_question());
  // While the user has not answered, the same server's traffic goes on.
  auto echo = call(client, "echo", json(R"({"while":"waiting"})"));
  ASSERT_TRUE(echo) << echo.error().to_string();
  auto roots = call(client, "ask", json(R"({"id":9,"method":"roots/list"})"));
  ASSERT_TRUE(roots) << roots.error().to_string();
  EXPECT_EQ((*roots)["answer"],
            json(R"({"id":9,"jsonrpc":"2.0","result":{"roots":[{"name":"proj","uri":"file:///work/proj"}]}})"));

  elicitation->answer({ElicitAction::Accept, json(R"({"name":"Ana"})")});
  auto answered = asked.get();
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ((*answered)["answer"],
            json(R"({"id":"e1","jsonrpc":"2.0","result":{"action":"accept","content":{"name":"Ana"}}})"));
  EXPECT_EQ(elicitation->asked().at(0).message, "Name?");
}

TEST_F(StdioTransportTest, LimitsStandStillWhileAQuestionIsOpen) {
  StdioLimits limits;
  limits.request_timeout = kShortLimit;
  auto transport = start(limits);
  McpClient client("scripted", transport);
  auto slots = std::make_shared<HandlerSlots>();
  auto elicitation = std::make_shared<testing::ScriptedElicitation>();
  slots->set_elicitation_handler(elicitation);
  run(transport->set_handler(
      std::make_shared<ClientHandler>(std::vector<fs::path>{}, "scripted", client.catalog_changed, slots)));

  // The request that made the server ask waits for the user, who takes longer than the
  // limit; so does a request sent meanwhile, which is never answered.
  auto asked = start_on(runtime.executor_at(0),
                        client.request("ask", json(R"({"id":"e1","method":"elicitation/create"})")));
  ASSERT_TRUE(elicitation->wait_for_question());
  auto held = start_on(runtime.executor_at(0), client.request("hold"));
  std::this_thread::sleep_for(kShortLimit + milliseconds(1000));
  const auto answered_at = std::chrono::steady_clock::now();
  elicitation->answer({ElicitAction::Accept, json(R"({"name":"Ana"})")});

  auto answered = asked.get();
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ((*answered)["answer"]["result"]["action"], "accept");
  // The other one's limit runs whole from the answer on.
  auto unanswered = held.get();
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().kind(), McpError::Kind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - answered_at, kShortLimit);
}

//! Counts notifications; at the first one it posts a marker to its own thread and
//! records how many notifications had been handed over when the marker ran.
class FloodWatcher final : public ServerMessageHandler {
 public:
  explicit FloodWatcher(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  boost::asio::awaitable<RpcOutcome> handle_request(std::string, std::optional<Json>) override {
    co_return Json::object();
  }
  void on_notification(std::string_view, const std::optional<Json>&) override {
    if (seen++ == 0) boost::asio::post(executor_, [this] { at_marker = seen.load(); });
  }
  std::atomic<int> seen{0};
  std::atomic<int> at_marker{-1};

 private:
  boost::asio::any_io_executor executor_;
};

TEST_F(StdioTransportTest, AFloodOfNotificationsLetsOtherWorkOnItsThreadRun) {
  auto transport = start();
  McpClient client("scripted", transport);
  auto watcher = std::make_shared<FloodWatcher>(runtime.executor_at(1));  // the transport's thread
  run(transport->set_handler(watcher));
  // A thousand notifications written at once, read in one go or a few.
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += R"({"jsonrpc":"2.0","method":"notifications/x"})" "\n";
  ASSERT_TRUE(call(client, "say", Json{{"hex", hex(flood)}}));
  EXPECT_EQ(watcher->seen.load(), 1000);
  // Other work on that thread waited for one turn of the reader at most.
  EXPECT_GE(watcher->at_marker.load(), 1);
  EXPECT_LE(watcher->at_marker.load(), static_cast<int>(kMessagesPerTurn) + 1);
}

TEST_F(StdioTransportTest, ServerRequestWithoutHandlerIsMethodNotFound) {
  McpClient client("scripted", start());
  auto answered = call(client, "ask", json(R"({"id":7,"method":"ping"})"));
  ASSERT_TRUE(answered) << answered.error().to_string();
  auto lines = call(client, "lines");
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)["lines"].back(), R"({"error":{"code":-32601,"message":"method not found: ping"},"id":7,"jsonrpc":"2.0"})");
}

TEST_F(StdioTransportTest, WritesToAChildThatStopsReadingAreBounded) {
  StdioLimits limits;
  limits.request_timeout = kShortLimit;
  McpClient client("scripted", start(limits));
  ASSERT_TRUE(call(client, "stall"));  // answered, then the server reads no more
  // More than a pipe holds: the write cannot finish and gives up at the limit.
  const std::string stuck = failure(client, "echo", Json{{"pad", std::string(1 << 20, 'p')}});
  EXPECT_TRUE(stuck.starts_with("timed out: server did not read `echo` within 3s")) << stuck;
}

TEST_F(StdioTransportTest, CloseEndsWaitingRequestsAndKillsTheChild) {
  auto transport = start();
  McpClient client("scripted", transport);
  auto waiting = start_on(runtime.executor_at(0), client.request("hold"));
  // Once "echo" is answered, "hold" has been read and waits.
  ASSERT_TRUE(call(client, "echo"));
  run(transport->close());
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "transport error: server closed the connection");
  EXPECT_EQ(failure(client, "echo"), "transport error: server closed the connection");
  run(transport->close());  // the child has gone already
}

TEST_F(StdioTransportTest, ProgramThatCannotStart) {
  platform::SpawnOptions options;
  options.program = "no-such-mcp-server";
  auto transport = StdioTransport::spawn(runtime.executor_at(1), options);
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().to_string(), "spawn failed: failed to start `no-such-mcp-server`: No such file or directory");
}

}  // namespace
}  // namespace morvaine::mcp
