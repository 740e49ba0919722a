// The model turn against a real OpenAI-compatible client and a scripted server that
// stalls: a server that never answers, or sends only keep-alive comments, ends each
// attempt at the stall limit, and the turn retries it as a dropped connection.
#include "loop_fixture.hpp"

#include "morvaine/model_client/openai.hpp"
#include "morvaine/testing/http_fixture.hpp"

namespace morvaine::agent_runtime::test {
namespace {

using namespace std::chrono_literals;
using testing::ReplyPart;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;

// Each keep-alive is an SSE comment line, not a data frame. It arrives every 20ms, well inside the
// 200ms stall limit. The expected stall error shows that comments never count as tokens, so the
// attempt still ends after 0.2s without output.
ScriptedReply comments_only() {
  // Twenty seconds of keep-alives, far beyond the stall limit.
  std::vector<ReplyPart> parts;
  for (int i = 0; i < 1000; ++i) parts.push_back({": keep-alive\n\n", 20ms});
  return ScriptedReply::sse(std::move(parts));
}

// Builds the whole answer as one streamed part: a single data frame whose only choice carries the
// full text with finish_reason "stop", then the [DONE] terminator.
ScriptedReply sse_answer(const std::string& text) {
  const platform::Json choice = {{"delta", {{"content", text}}}, {"finish_reason", "stop"}};
  const platform::Json frame = {{"choices", platform::Json::array({choice})}};
  return ScriptedReply::sse({{"data: " + frame.dump() + "\n\ndata: [DONE]\n\n"}});
}

// The 200ms stall limit keeps each stalled attempt short. The 60s stream timeout is far longer
// than any case, so every failure seen here comes from the stall limit.
std::shared_ptr<model_client::OpenAiClient> client_at(const std::string& base_url) {
  auto http = platform::HttpClient::create();
  EXPECT_TRUE(http);
  auto client = std::make_shared<model_client::OpenAiClient>(base_url, "", *http);
  client->stall_limit = 200ms;
  client->stream_timeout = 60s;  // only against hanging
  return client;
}

// Drops the "Thinking" status, so only retry labels such as "Reconnecting — retrying (2/4)" remain
// for comparison.
std::vector<std::string> retry_labels(EventLog& log) {
  std::vector<std::string> out;
  for (const auto& status : log.of<event_bus::Status>()) {
    if (status.label != "Thinking") out.push_back(status.label);
  }
  return out;
}

// Expected labels for a given retry count, always out of 4. For example, 2 gives "(1/4)" and
// "(2/4)".
std::vector<std::string> reconnecting(int attempts) {
  std::vector<std::string> out;
  for (int i = 1; i <= attempts; ++i) out.push_back("Reconnecting \u2014 retrying (" + std::to_string(i) + "/4)");
  return out;
}

// Wraps the last attempt's error in the fixed text that the turn returns once all four retries are
// spent.
std::string dropped_text(const std::string& last_error) {
  return "model error: The connection to the model dropped mid-reply and did not recover after 4 attempts. "
         "Nothing was lost \u2014 send a follow-up to continue. (" +
         last_error + ")";
}

// One server serves every case. Each case's script replaces the request handling before its run.
TEST_F(LoopTest, AModelServerThatStallsEndsEachAttemptAtTheStallLimit) {
  ScriptedHttpServer server;
  struct Case {
    std::string_view name;
    std::function<void()> script;
    std::optional<std::string> failure;  // nothing: the run completes
    int retries;
  };
  const std::vector<Case> cases = {
      {"no response head",
       [&] { server.on_request([](const testing::ReceivedRequest&) { return ScriptedReply::silence(); }); },
       dropped_text("transport error: error sending request for url (" + server.url("/v1/chat/completions") +
                    "): no response within 200ms (timed out)"),
       4},
      {"comments only", [&] { server.on_request([](const testing::ReceivedRequest&) { return comments_only(); }); },
       dropped_text("transport error: model stream stalled: no tokens for 0.2s"), 4},
      {"comments once, then an answer",
       [&] {
         // Clears the per-request handler so the queued replies are served in order. The first
         // request stalls on comments and the retried one gets the answer, so the turn retries
         // exactly once.
         server.on_request({});
         server.enqueue(comments_only());
         server.enqueue(sse_answer(done()));
       },
       std::nullopt, 1},
  };
  // Across all cases the server sees 5 + 5 + 2 = 11 requests. Each failing case makes a first try
  // plus four retries, and the last case makes two requests. That total is the disconnect count
  // awaited at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    // The log keeps events from earlier cases. The count taken here lets the slice below keep only
    // this case's labels.
    const std::size_t labels_before = retry_labels(log).size();
    // The fake sleeps are cleared per case so that each case's back-off is compared alone.
    sleeps.clear();
    AgentRun run = make_run(config());
    run.services.model = client_at(server.url("/v1"));
    const RunResult result = run_agent(run);
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), *c.failure);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
    }
    auto labels = retry_labels(log);
    labels.erase(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(labels_before));
    EXPECT_EQ(labels, reconnecting(c.retries));
    // Back-off doubles from one second. A case with n retries expects the first n waits; with one
    // retry that is just {1000ms}.
    const std::vector<std::chrono::milliseconds> backoff = {1000ms, 2000ms, 4000ms, 8000ms};
    EXPECT_EQ(sleeps, std::vector(backoff.begin(), backoff.begin() + c.retries));
  }
  // Every stalled request was dropped, none left running.
  EXPECT_TRUE(server.wait_for_disconnects(11));
}

}  // namespace
}  // namespace morvaine::agent_runtime::test
