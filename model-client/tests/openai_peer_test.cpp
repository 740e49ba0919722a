// The OpenAI-compatible backend against a server written by others: the npm package
// @dwmkerr/mock-llm, installed by scripts/install-deps.sh from tests/peers.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvaine/model_client/openai.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "test_support.hpp"

namespace morvaine::model_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using morvaine::testing::run_sync;

// Lexically: the test data folder itself need not exist.
const fs::path kMockLlm =
    (fs::path(MORVAINE_TEST_DATA_DIR) / "../../../tests/peers/node_modules/@dwmkerr/mock-llm/dist/main.js")
        .lexically_normal();

// Small chunks, quickly: a reply arrives as many frames.
constexpr std::string_view kConfig = R"yaml(streaming:
  chunkSize: 6
  chunkIntervalMs: 5
rules:
  - path: "/v1/chat/completions"
    match: "@"
    response:
      status: 200
      content: |
        {
          "id": "chatcmpl-1",
          "object": "chat.completion",
          "model": "{{jmes request body.model}}",
          "choices": [{
            "message": {"role": "assistant", "content": "{{jmes request body.messages[-1].content}}"},
            "finish_reason": "stop"
          }]
        }
  - path: "/v1/chat/completions"
    match: "contains(body.messages[-1].content, 'error-401')"
    response:
      status: 401
      content: |
        {"error": {"message": "Incorrect API key provided.", "type": "invalid_request_error", "code": "invalid_api_key"}}
)yaml";

// Gets an unused loopback port by binding to port zero, so the kernel picks one, then reading the
// chosen number back with getsockname. The socket is closed before returning so that the child
// server can bind that port itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The mock server's rule echoes `body.messages[-1].content`, so putting the text in the last
// message makes it the expected reply text. The system message only fills out the request.
ChatRequest request_saying(std::string text) {
  ChatRequest r;
  r.messages = {test::message(Role::System, "be an echo"), test::message(Role::User, std::move(text))};
  r.model_class = ModelClass::Velto;
  r.max_tokens = 64;
  r.temperature = 0.2f;
  return r;
}

// Skips when the server script is not installed. Otherwise it writes the YAML rules to a temporary
// folder, starts the server under node on a chosen port, and waits for it to answer. It then
// checks a streamed echo, a plain completion, and a 401 reply seen through both calls.
TEST(OpenAiPeer, StreamsAndCompletesAgainstMockLlm) {
  if (!fs::exists(kMockLlm)) GTEST_SKIP() << "mock-llm is not installed (scripts/install-deps.sh)";
  // The process id in the folder name keeps concurrent test processes from sharing one config
  // file.
  const auto dir = fs::temp_directory_path() / ("morvaine-mock-llm-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto config = dir / "mock-llm.yaml";
  std::ofstream(config) << kConfig;
  // The port is chosen before the spawn because it must go into the child's environment.
  const auto port = free_port();

  run_sync([&]() -> asio::awaitable<void> {
    platform::SpawnOptions options;
    options.program = "node";
    options.args = {kMockLlm.string(), "--config", config.string()};
    // The child inherits this process's environment, plus the port and a loopback host.
    auto env = platform::child_environment();
    env.push_back("PORT=" + std::to_string(port));
    env.push_back("HOST=127.0.0.1");
    options.env = env;
    options.working_dir = dir;
    // Server output is thrown away so it does not mix with the test log.
    options.stdout_mode = platform::Stdio::null;
    options.stderr_mode = platform::Stdio::null;
    auto child = platform::ChildProcess::spawn(co_await asio::this_coro::executor, options);
    if (!child) {
      ADD_FAILURE() << "node could not be started: " << child.error().message();
      co_return;
    }

    auto http = platform::HttpClient::create();
    // The base ends in `/v1`. The client appends its own paths to it, so the probe below targets
    // `/v1/models`.
    OpenAiClient client("http://127.0.0.1:" + std::to_string(port) + "/v1", "test-token", *http);

    // Wait (boundedly) until the server answers.
    bool up = false;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // At most 300 tries, with a 100 ms wait after each failed one, so the wait for start-up is
    // bounded to about thirty seconds plus the probe times.
    for (int attempt = 0; attempt < 300 && !up; ++attempt) {
      auto probe = co_await http->fetch(platform::HttpRequest(client.base_url + "/models"));
      up = bool(probe);  // any answer will do
      if (!up) {
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    if (!up) {
      ADD_FAILURE() << "mock-llm did not come up";
      co_return;
    }

    // Multi-byte UTF-8 text. With `chunkSize: 6` the echo arrives in many small frames, and the
    // joined pieces and final text must still match it byte for byte.
    const std::string text = "Grüße aus Köln, naïve café — 日本語のテキスト, and then some more words.";
    {
      auto [tx, rx] = platform::make_channel<StreamPiece>();
      auto request = request_saying(text);
      auto result = co_await client.stream(std::move(request), std::move(tx));
      EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
      const auto pieces = test::drain(rx);
      if (result) {
        EXPECT_EQ(result->text, text);
        EXPECT_EQ(result->finish_reason, "stop");
        // The config echoes the request's model, so this is the id the client wrote for
        // `ModelClass::Velto`.
        EXPECT_EQ(result->model, "velkor-velto-1.0");
        // The mock sends no usage, so the count is estimated from answer bytes. For example, 80
        // bytes of text gives 20 tokens.
        EXPECT_EQ(result->output_tokens, text.size() / 4);  // no usage sent: estimated
      }
      // More than five pieces shows the reply was really streamed, not delivered as one frame.
      EXPECT_GT(pieces.size(), 5u);
      std::string joined;
      for (const auto& p : pieces) joined += p.text;
      EXPECT_EQ(joined, text);
    }
    {
      // The non-streaming path against the same echo rule.
      auto result = co_await client.complete(request_saying("plain echo"));
      EXPECT_TRUE(result);
      if (result) {
        EXPECT_EQ(result->text, "plain echo");
      }
    }
    {
      // An error arrives inside the stream as a data frame.
      auto [tx, rx] = platform::make_channel<StreamPiece>();
      // Streamed, the failure shows up as an error frame, which the client reports as status 502
      // carrying the frame's message.
      auto result = co_await client.stream(request_saying("error-401 please"), std::move(tx));
      EXPECT_FALSE(result);
      if (!result) {
        EXPECT_EQ(result.error(), ModelError(ModelError::Status{502, "Incorrect API key provided."}));
      }
      // Nothing from the failed stream reaches the receiver.
      EXPECT_TRUE(test::drain(rx).empty());

      // Unstreamed, the same request yields the server's real 401 status, with the raw JSON body
      // kept as the error body.
      auto whole = co_await client.complete(request_saying("error-401 please"));
      EXPECT_FALSE(whole);
      if (!whole) {
        const auto error = whole.error();
        const auto* status = std::get_if<ModelError::Status>(&error.value);
        EXPECT_NE(status, nullptr);
        if (status) {
          EXPECT_EQ(status->code, 401);
          EXPECT_NE(status->body.find("Incorrect API key provided."), std::string::npos);
        }
      }
    }
  }());
  // This runs even after an `ADD_FAILURE` inside the coroutine, because `ADD_FAILURE` does not
  // abort the test.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morvaine::model_client
