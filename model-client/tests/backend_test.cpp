/*
 * Tests that check which model backend is chosen from environment variables, how `OpenAiClient` is
 * built from its URL and token variables, and how `MockModelClient` and the default stream path
 * behave. Each test first clears all four backend variables through `backend_env` and then sets
 * its own, so the real process environment cannot affect a case. The `ScopedEnv` it returns puts
 * the old values back when the test's scope ends. `run_sync` turns each awaitable call into its
 * result. Log output is checked by capturing the lines logged under the
 * "morvaine_orchestratord::state" target.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "morvaine/model_client/backend.hpp"
#include "morvaine/model_client/gateway.hpp"
#include "morvaine/model_client/mock.hpp"
#include "morvaine/model_client/openai.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "test_support.hpp"

namespace morvaine::model_client {
namespace {

using morvaine::testing::run_sync;
using test::drain;
using test::LogCapture;

// These are the names `backend_env` resets before each test applies its own values.
constexpr const char* kVariables[] = {"VELKOR_MODELS_URL", "VELKOR_MODELS_TOKEN", "MORVAINE_GATEWAY_URL",
                                      "MORVAINE_GATEWAY_TOKEN"};

//! Sets the backend variables for one test (nothing: unset) and restores them after.
using Vars = std::map<std::string, std::optional<std::string>>;

// All of `kVariables` are unset before the map is applied, so a key in `values` overrides the
// reset, and any name left out stays unset. A `nullopt` value also unsets. The returned guard
// carries the restore to the caller's scope.
morvaine::testing::ScopedEnv backend_env(const Vars& values) {
  morvaine::testing::ScopedEnv env;
  for (const char* name : kVariables) env.set(name, nullptr);
  for (const auto& [name, value] : values) env.set(name.c_str(), value ? value->c_str() : nullptr);
  return env;
}

// A single user message "hi" with every other field left at its default, which is all the backends
// under test need.
ChatRequest any_request() {
  ChatRequest r;
  r.messages = {test::message(Role::User, "hi")};
  return r;
}

TEST(OpenAiFromEnv, BaseUrlAndToken) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> base;  // nothing: no client
  };
  const Case cases[] = {
      {"http://models.local:8080", "http://models.local:8080/v1"},
      {"http://models.local:8080///", "http://models.local:8080/v1"},
      {"https://api.example.com/v1/", "https://api.example.com/v1"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://api.example.com/V1", "https://api.example.com/V1/v1"},
      {"/", "/v1"},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"http://bad\xff/v1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(unset)"));
    auto env = backend_env(Vars{{"VELKOR_MODELS_URL", c.url}});
    auto client = OpenAiClient::from_env();
    ASSERT_EQ(client.has_value(), c.base.has_value());
    if (client) {
      EXPECT_EQ(client->base_url, *c.base);
      // Whatever the URL, an unset token gives an empty bearer token, and the timeouts are fixed:
      // 180 s total, 15 s to connect, and a 90 s stall limit.
      EXPECT_EQ(client->bearer_token, "");
      EXPECT_EQ(client->http_client.options().total_timeout, std::chrono::seconds(180));
      EXPECT_EQ(client->http_client.options().connect_timeout, std::chrono::seconds(15));
      EXPECT_EQ(client->stall_limit, std::chrono::seconds(90));
    }
  }
  // The token is kept exactly as written, surrounding spaces included. A token with an invalid
  // byte becomes empty instead of preventing the client from being built.
  for (const auto& [token, expected] : std::map<std::string, std::string>{{"  tok  ", "  tok  "}, {"a\xffz", ""}}) {
    auto env = backend_env(Vars{{"VELKOR_MODELS_URL", "http://h"}, {"VELKOR_MODELS_TOKEN", token}});
    EXPECT_EQ(OpenAiClient::from_env()->bearer_token, expected);
  }
}

TEST(BackendSelection, FirstMatchWinsAndEachChoiceIsLoggedOnce) {
  {
    SCOPED_TRACE("both set: the OpenAI-compatible client");
    // When both URLs are set, the models URL wins. The log line names only the variable, never the
    // URL or the token.
    auto env = backend_env(Vars{{"VELKOR_MODELS_URL", "http://models.local/"},
                   {"VELKOR_MODELS_TOKEN", "sk-secret"},
                   {"MORVAINE_GATEWAY_URL", "http://gateway.local"}});
    LogCapture log("morvaine_orchestratord::state");
    auto client = select_model_client();
    auto* openai = dynamic_cast<OpenAiClient*>(client.get());
    ASSERT_NE(openai, nullptr);
    EXPECT_EQ(openai->base_url, "http://models.local/v1");
    EXPECT_EQ(openai->bearer_token, "sk-secret");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info model backend: VELKOR model gateway (VELKOR_MODELS_URL set)"});
  }
  {
    SCOPED_TRACE("gateway: the value as given in the log, less user info and query");
    // The stored base loses its trailing slashes but keeps the user info. The log shows the value
    // as given, slashes included, with the user info and query removed.
    auto env = backend_env(Vars{{"VELKOR_MODELS_URL", ""},
                   {"MORVAINE_GATEWAY_URL", "https://user:pw@gateway.local/api//"},
                   {"MORVAINE_GATEWAY_TOKEN", "gw-secret"}});
    LogCapture log("morvaine_orchestratord::state");
    auto client = select_model_client();
    auto* gateway = dynamic_cast<GatewayClient*>(client.get());
    ASSERT_NE(gateway, nullptr);
    EXPECT_EQ(gateway->base_url, "https://user:pw@gateway.local/api");
    EXPECT_EQ(gateway->bearer_token, "gw-secret");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"info model backend: control-plane gateway at https://gateway.local/api//"});
  }
  {
    SCOPED_TRACE("an empty gateway URL counts as set");
    // Unlike an empty models URL, which falls through to the next choice, an empty gateway URL
    // still selects the gateway, and the log line ends with "at ".
    auto env = backend_env(Vars{{"MORVAINE_GATEWAY_URL", ""}});
    LogCapture log("morvaine_orchestratord::state");
    auto client = select_model_client();
    auto* gateway = dynamic_cast<GatewayClient*>(client.get());
    ASSERT_NE(gateway, nullptr);
    EXPECT_EQ(gateway->base_url, "");
    EXPECT_EQ(gateway->bearer_token, "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info model backend: control-plane gateway at "});
    // The unusable base fails per request, as a transport error.
    auto result = run_sync(gateway->complete(any_request()));
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<ModelError::Transport>(result.error().value));
  }
  {
    SCOPED_TRACE("nothing usable: the mock, with a warning");
    // An empty models URL counts as not set even when a token is present, so the mock is chosen
    // and a warning is logged.
    auto env = backend_env(Vars{{"VELKOR_MODELS_URL", ""}, {"VELKOR_MODELS_TOKEN", "sk-secret"}});
    LogCapture log("morvaine_orchestratord::state");
    auto client = select_model_client();
    ASSERT_NE(dynamic_cast<MockModelClient*>(client.get()), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning no VELKOR_MODELS_URL or MORVAINE_GATEWAY_URL "
                                                    "\u2014 using MockModelClient (dev only)"});
    // The fallback mock answers every call with the same "done" action. The size check pins the
    // exact 68 bytes of that text.
    for (int i = 0; i < 2; ++i) {
      auto reply = run_sync(client->complete(any_request()));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->text, R"json({"action":"done","summary":"mock run (no model backend configured)"})json");
      EXPECT_EQ(reply->text.size(), 68u);
    }
  }
}

// The script is served in order and then its last entry repeats. Every reply reports the model
// "mock", no finish reason, zero tokens of each kind and zero elapsed time.
TEST(MockModelClient, ScriptRunsInOrderAndItsLastReplyRepeats) {
  MockModelClient mock({"A", "B"});
  std::vector<std::string> replies;
  for (int i = 0; i < 4; ++i) {
    auto r = run_sync(mock.complete(any_request()));
    ASSERT_TRUE(r);
    replies.push_back(r->text);
    EXPECT_EQ(r->model, "mock");
    EXPECT_EQ(r->finish_reason, std::nullopt);
    EXPECT_EQ(r->input_tokens + r->output_tokens + r->cache_read_tokens + r->cache_write_tokens +
                  r->cache_write_1h_tokens,
              0u);
    EXPECT_EQ(r->elapsed_ms, 0u);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"A", "B", "B", "B"}));

  // An empty script answers "<<DONE>>" on every call.
  MockModelClient empty({});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run_sync(empty.complete(any_request()))->text, "<<DONE>>");
}

TEST(MockModelClient, ConcurrentCallsEachTakeTheNextReply) {
  std::vector<std::string> script;
  // The script has 101 replies (r0 to r100), and 4 threads making 25 calls each take 100 of them.
  // Seeing each of r0 to r99 exactly once shows that no two concurrent calls got the same reply
  // and none were skipped. r100 is never reached, so the repeat-last rule cannot mix in.
  for (int i = 0; i <= 100; ++i) script.push_back("r" + std::to_string(i));
  MockModelClient mock(script);
  std::mutex mutex;
  std::multiset<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = run_sync(mock.complete(any_request()));
        // `seen` is shared by the four threads, so each insert is done under the mutex.
        std::lock_guard lock(mutex);
        seen.insert(r->text);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen.count("r" + std::to_string(i)), 1u) << i;
}

// The default `stream` runs `complete`, sends the whole text as one answer piece (an empty text
// included), and then closes the channel.
TEST(DefaultStream, OnePieceThenTheSameResponse) {
  MockModelClient mock({"reply", ""});
  for (std::string_view expected : {"reply", ""}) {
    auto [tx, rx] = platform::make_channel<StreamPiece>();
    auto r = run_sync(mock.stream(any_request(), std::move(tx)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, expected);
    EXPECT_EQ(drain(rx), std::vector<StreamPiece>{StreamPiece::answer(std::string(expected))});
    EXPECT_TRUE(rx.is_closed());
  }
  // A receiver that went away before the reply: the response is whole all the same.
  auto [tx, rx] = platform::make_channel<StreamPiece>();
  { auto gone = std::move(rx); }
  // A receiver dropped before the reply does not turn the call into an error; the response still
  // comes back.
  auto r = run_sync(mock.stream(any_request(), std::move(tx)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "");
}

// This client overrides only `complete`, so `stream` on it runs the base class's default.
class FailingClient final : public ModelClient {
 public:
  boost::asio::awaitable<ModelResult> complete(ChatRequest) override {
    co_return ModelError::Transport{"no route"};
  }
};

// When `complete` fails, its error is passed through unchanged and the channel is closed without
// any piece being sent.
TEST(DefaultStream, AFailedCompleteSendsNothing) {
  FailingClient client;
  auto [tx, rx] = platform::make_channel<StreamPiece>();
  auto r = run_sync(client.stream(any_request(), std::move(tx)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ModelError(ModelError::Transport{"no route"}));
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(drain(rx).empty());
}

}  // namespace
}  // namespace morvaine::model_client
