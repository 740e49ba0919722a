// MCP servers' questions and sampling requests on their way to the user: the
// elicitation handler with the resolve route, and the sampling handler's consent and
// model call.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "elicit/elicit.hpp"
#include "morvaine/mcp/connect.hpp"
#include "morvaine/mcp/protocol.hpp"
#include "morvaine/mcp/render.hpp"
#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/testing/agent_loop.hpp"
#include "morvaine/testing/log_capture.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"
#include "routes/routes.hpp"
#include "sample/sample.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {
namespace {

namespace asio = boost::asio;
using mcp::ElicitAction;
using morvaine::testing::LogCapture;
using morvaine::testing::run_sync;
using platform::Json;

// Dereferences the parse result without checking it, so it is only for JSON literals written in
// this file; it keeps expected values and request bodies short.
Json json(std::string_view text) { return *platform::parse_json(text); }

// Builds a whole AppState over a temporary workspace and state directory, plus the router built
// from that state. Elicitation can then be driven from the handler side and through the HTTP
// resolve route, both against one pending table and one bus.
class Elicitation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state directory is pointed into the temporary tree before AppState is constructed, so
    // the state it creates lands under the test's own directory.
    env_.set("MORVAINE_STATE_DIR", (tmp_.path() / "state").c_str());
    const auto ws = tmp_.make("ws");
    // A single workspace directory serves as both the first root and the only listed root; the bus
    // and pending table on this state are shared by every elicitor and by the router.
    state_ = std::make_shared<AppState>(
        AppState::Parts{.roots = WorkspaceRoots{ws, {ws}}, .bus = event_bus::EventBus::create(16), .blocking = pool_});
    router_ = build_router(state_);
  }

  // Builds a handler over the same bus and pending table that the router's resolve route uses,
  // which is how a posted answer finds the waiting question. Tests that need a session start their
  // event logs before calling this, because the handler is constructed from last_session().
  GatewayElicitor elicitor(std::chrono::milliseconds limit = kElicitationLimit) {
    return GatewayElicitor(state_->bus, state_->pending, state_->sessions().last_session(), limit);
  }

  //! POST /v1/mcp/elicit/resolve through the route table.
  asio::awaitable<HttpResponse> resolve(std::string body) {
    // The request carries a host header and a JSON content type, and the body goes through
    // FixedBody, so the route reads and deserializes it the way it would read a real client's
    // POST.
    HttpRequest request;
    request.method = "POST";
    request.target = "/v1/mcp/elicit/resolve";
    request.headers.add("host", "127.0.0.1");
    request.headers.add("content-type", "application/json");
    FixedBody source(std::move(body));
    co_return co_await router_.handle(request, source);
  }

  //! The next `mcp_elicit` the bus carries.
  static asio::awaitable<event_bus::SessionEvent> next_question(event_bus::EventReceiver& events) {
    // Loops because the bus may carry other session events before the question. Any receive status
    // other than a value throws, so a closed bus fails the test instead of hanging it.
    for (;;) {
      auto got = co_await events.recv();
      if (got.status != event_bus::RecvStatus::value) throw std::runtime_error("the bus closed");
      if (std::holds_alternative<event_bus::McpElicit>(got.value->kind)) co_return std::move(*got.value);
    }
  }

  // Members are destroyed in reverse order, so router_ and state_ go first and pool_ and the
  // temporary directory outlive everything built from them.
  morvaine::testing::TempDir tmp_;
  morvaine::testing::ScopedEnv env_;
  platform::BlockingPool pool_{1};
  std::shared_ptr<AppState> state_;
  Router router_;
};

// With no event log started there is no session to attach the question to. The handler therefore
// answers Cancel with no content, adds nothing to the pending table, and logs exactly one warning.
TEST_F(Elicitation, WithoutASessionTheQuestionIsCancelledAtOnce) {
  LogCapture log("morvaine_orchestratord::elicit");
  auto handler = elicitor();
  const auto result = run_sync(handler.elicit("gh", "Which repo?", Json::object()));
  EXPECT_EQ(result.action, ElicitAction::Cancel);
  EXPECT_FALSE(result.content);
  EXPECT_EQ(state_->pending.size(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning mcp: `gh` asked a question with no session to ask in"});
}

TEST_F(Elicitation, TheAnswerPostedForTheAnnouncedIdReachesTheServer) {
  const auto session = platform::new_uuid_v4();
  const auto other = platform::new_uuid_v4();
  state_->sessions().start_event_log(other);
  state_->sessions().start_event_log(session);  // the last one started is asked
  auto handler = elicitor();
  // The question is spawned as its own task because elicit does not return until it is answered.
  // This leaves the test body free to read the announcement and post the answer while the handler
  // waits.
  run_sync([&]() -> asio::awaitable<void> {
    // The test subscribes before the question is spawned, so the announcement cannot be published
    // before a receiver exists.
    auto events = state_->bus.subscribe();
    auto asking = handler.elicit("gh", "Which repo?", json(R"({"type":"object","properties":{"repo":{}}})"));
    auto asked = platform::spawn(co_await asio::this_coro::executor, std::move(asking));
    const event_bus::SessionEvent event = co_await next_question(events);
    EXPECT_EQ(event.session_id, session);
    // The question comes from an MCP server, not from an agent, so the event carries no agent id.
    EXPECT_FALSE(event.agent_id);
    const auto& question = std::get<event_bus::McpElicit>(event.kind);
    // The id is a UUID in its 36-character hyphenated text form, and the resolve body must echo it
    // back exactly.
    EXPECT_EQ(question.id.size(), 36u);
    EXPECT_TRUE(platform::parse_uuid(question.id));
    EXPECT_EQ(question.server, "gh");
    EXPECT_EQ(question.message, "Which repo?");
    EXPECT_EQ(question.schema, json(R"({"type":"object","properties":{"repo":{}}})"));

    // A body the route refuses leaves the question waiting.
    const auto refused = co_await resolve(R"({"id":")" + question.id + R"("})");
    // This body has an id but no action, and the route's body type rejects it with 422 and a
    // deserialization message. The pending entry is not consumed, as the later accept shows.
    EXPECT_EQ(refused.status, 422u);
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << refused.body;

    const auto delivered =
        co_await resolve(R"({"id":")" + question.id + R"(","action":"accept","content":{"repo":"morvaine"}})");
    // A 204 with an empty body and no content type means the answer went to the waiting elicit.
    // That elicit then returns Accept together with the posted content.
    EXPECT_EQ(delivered.status, 204u);
    EXPECT_TRUE(delivered.body.empty());
    EXPECT_FALSE(delivered.headers.contains("content-type"));
    auto outcome = co_await asked.join();
    EXPECT_EQ(outcome.value->action, ElicitAction::Accept);
    EXPECT_EQ(outcome.value->content, json(R"({"repo":"morvaine"})"));

    // Once answered, the id is gone from the pending table, so a second resolve gets 404 and
    // nothing is delivered twice.
    const auto again = co_await resolve(R"({"id":")" + question.id + R"(","action":"accept"})");
    EXPECT_EQ(again.status, 404u);
    EXPECT_TRUE(again.body.empty());
  }());
}

// With a 50 ms limit and no answer posted, elicit ends as Cancel with no content and logs a
// warning. It also drops the id, so a late answer gets 404 and the pending table ends up empty.
TEST_F(Elicitation, AnUnansweredQuestionIsCancelledAfterTheLimitAndItsIdForgotten) {
  LogCapture log("morvaine_orchestratord::elicit");
  state_->sessions().start_event_log(platform::new_uuid_v4());
  auto handler = elicitor(std::chrono::milliseconds(50));
  run_sync([&]() -> asio::awaitable<void> {
    auto events = state_->bus.subscribe();
    auto asking = handler.elicit("gh", "Which repo?", Json::object());
    auto asked = platform::spawn(co_await asio::this_coro::executor, std::move(asking));
    const auto event = co_await next_question(events);
    auto outcome = co_await asked.join();
    EXPECT_EQ(outcome.value->action, ElicitAction::Cancel);
    EXPECT_FALSE(outcome.value->content);
    // The late resolve is posted only after the handler has returned. It therefore checks an id
    // that has already been forgotten, without racing the timeout.
    const auto late =
        co_await resolve(R"({"id":")" + std::get<event_bus::McpElicit>(event.kind).id + R"(","action":"accept"})");
    EXPECT_EQ(late.status, 404u);
  }());
  EXPECT_EQ(state_->pending.size(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning mcp: `gh` question went unanswered"});
}

// Only the exact lowercase strings "accept" and "decline" select those actions. Any other action,
// whether a different letter case, missing, not a string, or an answer that is not an object,
// gives Cancel. Content is kept whenever it is present and not null, whatever the action.
TEST(ElicitationAnswer, OnlyAnExactWordAcceptsOrDeclinesAndContentIsKeptWhateverTheAction) {
  struct Case {
    std::string_view name, answer;
    ElicitAction action;
    std::optional<std::string_view> content;
  };
  const Case cases[] = {
      {"accept with content", R"({"action":"accept","content":{"a":1}})", ElicitAction::Accept, R"({"a":1})"},
      {"accept without content", R"({"action":"accept","content":null})", ElicitAction::Accept, std::nullopt},
      {"decline keeps its content", R"({"action":"decline","content":{"a":1}})", ElicitAction::Decline, R"({"a":1})"},
      {"letter case differs", R"({"action":"Accept","content":"x"})", ElicitAction::Cancel, R"("x")"},
      {"explicit cancel", R"({"action":"cancel"})", ElicitAction::Cancel, std::nullopt},
      {"action missing", R"({"content":[1]})", ElicitAction::Cancel, "[1]"},
      {"action not a string", R"({"action":true})", ElicitAction::Cancel, std::nullopt},
      {"not an object", R"("accept")", ElicitAction::Cancel, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = elicitation_result(json(c.answer));
    EXPECT_EQ(result.action, c.action);
    // An expected nullopt requires the result to hold no content at all; this is how the
    // content:null case is checked to be dropped.
    EXPECT_EQ(result.content, c.content ? std::optional(json(*c.content)) : std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------
// Sampling

//! Answers every question with one result and records what it was asked.
class FixedElicitation final : public mcp::ElicitationHandler {
 public:
  explicit FixedElicitation(mcp::ElicitationResult answer) : answer_(std::move(answer)) {}
  // Records every call before answering, so a test can check the consent question's server, text
  // and schema. Each call returns a copy of the one stored answer.
  asio::awaitable<mcp::ElicitationResult> elicit(std::string server, std::string message, Json schema) override {
    asked.push_back({std::move(server), std::move(message), std::move(schema)});
    co_return answer_;
  }
  struct Asked {
    std::string server, message;
    Json schema;
  };
  std::vector<Asked> asked;

 private:
  mcp::ElicitationResult answer_;
};

// Defaults to 1024 tokens and no speed preference; the accepted-request test shows how
// prefer_speed changes the model class that is sent.
mcp::SamplingRequest sampling_request(std::vector<mcp::SamplingMessage> messages, std::uint32_t max_tokens = 1024,
                                      bool prefer_speed = false) {
  mcp::SamplingRequest request;
  request.messages = std::move(messages);
  request.max_tokens = max_tokens;
  request.prefer_speed = prefer_speed;
  return request;
}

// Pairs a scripted model with handler slots. sample() wires fresh slots and a fresh
// FixedElicitation that returns the given consent, then runs one create_message synchronously.
class Sampling : public ::testing::Test {
 protected:
  mcp::SamplingOutcome sample(mcp::ElicitAction consent, mcp::SamplingRequest request) {
    // Fresh slots each time: a slot keeps the first handler it is given.
    slots_ = std::make_unique<mcp::HandlerSlots>();
    // The content in this answer is never checked by these tests; only the consent action is
    // varied to choose between rejection and a model call.
    elicitation_ = std::make_shared<FixedElicitation>(mcp::ElicitationResult{consent, Json{{"ignored", true}}});
    slots_->set_elicitation_handler(elicitation_);
    // The sampler asks consent through the slots it is given, so the question reaches whatever
    // elicitation handler these slots hold.
    GatewaySampler sampler(model_, *slots_);
    return run_sync(sampler.create_message("gh", std::move(request)));
  }

  // Starts with no handlers set, which the first test relies on to run the sampler without any
  // elicitation handler.
  std::unique_ptr<mcp::HandlerSlots> slots_ = std::make_unique<mcp::HandlerSlots>();
  std::shared_ptr<FixedElicitation> elicitation_;
  std::shared_ptr<morvaine::testing::ScriptedModel> model_ = std::make_shared<morvaine::testing::ScriptedModel>();
};

// With no elicitation handler there is no way to ask for consent. The request is rejected without
// calling the model and without logging.
TEST_F(Sampling, WithoutAnElicitationHandlerTheRequestIsRejected) {
  LogCapture log("morvaine_orchestratord::sample");
  GatewaySampler sampler(model_, *slots_);
  const auto outcome = run_sync(sampler.create_message("gh", sampling_request({{"user", "hi"}})));
  EXPECT_EQ(std::get<mcp::SamplingError>(outcome), mcp::SamplingError::rejected());
  EXPECT_EQ(model_->calls(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

// Decline and Cancel each give the same rejection plus one info line naming the server. The
// model's call count stays zero across both runs because the model is only reached after Accept.
TEST_F(Sampling, AnythingButAcceptIsARejectionWithoutAModelCall) {
  for (const auto consent : {ElicitAction::Decline, ElicitAction::Cancel}) {
    LogCapture log("morvaine_orchestratord::sample");
    const auto outcome = sample(consent, sampling_request({{"user", "hi"}}));
    EXPECT_EQ(std::get<mcp::SamplingError>(outcome), mcp::SamplingError::rejected());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info mcp: sampling request declined server=gh"});
  }
  EXPECT_EQ(model_->calls(), 0u);
}

// The consent message names the server and max_tokens, then previews the last user-role message.
// In the first case the last user message is the 700-character text; it is cut to 600 characters
// plus "…", while the earlier "first" and the later assistant reply are left out. With no user
// message at all, the preview is empty.
TEST_F(Sampling, TheConsentQuestionShowsTheLimitAndAPreviewOfTheLastUserMessage) {
  const std::string long_text(700, 'x');
  struct Case {
    std::string_view name;
    std::vector<mcp::SamplingMessage> messages;
    std::string preview;
  };
  const Case cases[] = {
      {"cut at 600 characters", {{"user", "first"}, {"user", long_text}, {"assistant", "a"}},
       std::string(600, 'x') + "…"},
      {"only assistant messages", {{"assistant", "a"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply is queued for each case because an accepted request calls the model once.
    model_->push_reply("ok");
    sample(ElicitAction::Accept, sampling_request(c.messages, 4096));
    // Each sample() call builds a new FixedElicitation, so asked holds only this case's single
    // question.
    ASSERT_EQ(elicitation_->asked.size(), 1u);
    EXPECT_EQ(elicitation_->asked[0].server, "gh");
    EXPECT_EQ(elicitation_->asked[0].message,
              "`gh` wants to use your AI model (up to 4096 tokens, billed to you). It will send:\n\n" + c.preview);
    // The consent schema is an empty object, so the user's answer carries only an action.
    EXPECT_EQ(elicitation_->asked[0].schema.dump(), R"({"properties":{},"type":"object"})");
  }
}

// A reply whose finish reason is "length" is reported as hit_max_tokens, and the model name from
// the reply is passed back in the result.
TEST_F(Sampling, AnAcceptedRequestRunsOnTheModelAndReportsTheTokenLimit) {
  auto cut = morvaine::testing::ScriptedModel::reply("partial", "velkor-velto-1.0");
  std::get<model_client::ChatResponse>(cut.result).finish_reason = "length";
  model_->push(std::move(cut));
  auto request = sampling_request({{"user", "q1"}, {"assistant", "a1"}, {"tool", "q2"}}, 300, true);
  request.system_prompt = "be brief";
  const auto outcome = sample(ElicitAction::Accept, request);
  const auto& result = std::get<mcp::SamplingResult>(outcome);
  EXPECT_EQ(result.text, "partial");
  EXPECT_EQ(result.model, "velkor-velto-1.0");
  EXPECT_TRUE(result.hit_max_tokens);

  const auto sent = model_->requests();
  ASSERT_EQ(sent.size(), 1u);
  using model_client::ChatMessage;
  using model_client::Role;
  // The system prompt is prepended as a System message. The "tool" message q2 is sent as a User
  // message, so only system, user and assistant roles reach the model.
  EXPECT_EQ(sent[0].messages, (std::vector<ChatMessage>{{Role::System, "be brief", {}},
                                                        {Role::User, "q1", {}},
                                                        {Role::Assistant, "a1", {}},
                                                        {Role::User, "q2", {}}}));
  // prefer_speed set to true selects Velto here; the second request below, without it, selects
  // Vant.
  EXPECT_EQ(sent[0].model_class, model_client::ModelClass::Velto);
  EXPECT_EQ(sent[0].max_tokens, 300u);
  // The request is sent at a fixed temperature of 0.2, with no model override, no reasoning effort
  // and privacy_strict unset.
  EXPECT_FLOAT_EQ(sent[0].temperature, 0.2f);
  EXPECT_FALSE(sent[0].model_override);
  EXPECT_FALSE(sent[0].reasoning_effort);
  EXPECT_FALSE(sent[0].privacy_strict);

  // Other finish reasons end the turn normally; without a speed preference the default
  // model answers.
  model_->push_reply("whole");
  const auto normal = sample(ElicitAction::Accept, sampling_request({{"user", "q"}}));
  EXPECT_FALSE(std::get<mcp::SamplingResult>(normal).hit_max_tokens);
  // requests().back() is the second call, the one without a speed preference.
  EXPECT_EQ(model_->requests().back().model_class, model_client::ModelClass::Vant);
}

// A non-success status from the model becomes a failed error. Its text prefixes the model client's
// own message with "model call failed: ".
TEST_F(Sampling, AFailedModelCallIsReportedWithTheModelsText) {
  model_->push(morvaine::testing::ScriptedModel::status(503, "overloaded"));
  const auto outcome = sample(ElicitAction::Accept, sampling_request({{"user", "q"}}));
  EXPECT_EQ(std::get<mcp::SamplingError>(outcome),
            mcp::SamplingError::failed("model call failed: model gateway returned status 503: overloaded"));
}

// ---------------------------------------------------------------------------------------
// Against a real server: the everything server (npm peer) over stdio asks its questions
// and sampling requests through the daemon's own handlers.

const std::filesystem::path kEverything =
    (std::filesystem::path(MORVAINE_TEST_DATA_DIR) /
     "../../../tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js")
        .lexically_normal();

// Reuses Elicitation's state and router but connects a real MCP server over stdio on its own
// runtime. SetUp stops early if the npm peer is not installed, and it starts one session so the
// server's questions have somewhere to go.
class EverythingAsks : public Elicitation {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kEverything)) << "npm peer missing: run scripts/install-deps.sh";
    Elicitation::SetUp();
    state_->sessions().start_event_log(platform::new_uuid_v4());
  }

  // The client is taken out of client_ with std::exchange before its transport is closed on the
  // runtime, so the close runs at most once and client_ is null afterwards.
  void TearDown() override {
    if (client_) platform_run([](std::shared_ptr<mcp::McpClient> c) -> asio::awaitable<void> {
      co_await c->transport->close();
    }(std::exchange(client_, nullptr)));
  }

  template <typename T>
  T platform_run(asio::awaitable<T> body) {
    // All client work, including connecting, calling tools and closing, runs on executor 0 of the
    // fixture's runtime.
    return morvaine::testing::run_on(runtime_.executor_at(0), std::move(body));
  }

  //! Connects the server with the daemon's handlers in the test's own slots.
  void connect(std::chrono::milliseconds question_limit) {
    // The sampler asks consent through the same slots that hold this GatewayElicitor. A sampling
    // request therefore appears on the bus as an mcp_elicit question, like any other question.
    slots_->set_elicitation_handler(std::make_shared<GatewayElicitor>(
        state_->bus, state_->pending, state_->sessions().last_session(), question_limit));
    slots_->set_sampling_handler(std::make_shared<GatewaySampler>(model_, *slots_));
    mcp::McpServerConfig config;
    config.command = "/usr/bin/node";
    config.args = {kEverything.string(), "stdio"};
    mcp::ConnectOptions options;
    options.handlers = slots_;
    auto connected = platform_run(mcp::connect_within("everything", config, std::nullopt, options));
    // An empty result means the connect timed out, and a held error means it failed; the message
    // tells the two apart.
    ASSERT_TRUE(connected && *connected) << (connected ? connected->error().to_string() : "timed out");
    client_ = **connected;
  }

  //! Calls one of the server's tools and gives its text; "error: …" when the call fails.
  asio::awaitable<std::string> call_tool(std::string name, Json arguments) {
    // Either the request or the result parsing can fail; both become an "error: …" string, so
    // tests compare text instead of unwinding the coroutine.
    auto calling = client_->request("tools/call", Json{{"name", std::move(name)}, {"arguments", std::move(arguments)}});
    auto reply = co_await std::move(calling);
    if (!reply) co_return "error: " + reply.error().to_string();
    auto result = mcp::read_mcp_result<mcp::CallToolResult>(*reply, "tools/call");
    if (!result) co_return "error: " + result.error().to_string();
    co_return mcp::render_tool_content(*result);
  }

  //! Runs a tool call while `answer` plays the IDE: it gets each question the bus carries
  //! and gives the JSON to post for it (none: leave it unanswered).
  std::string call_answering(std::string tool, Json arguments,
                             std::function<std::optional<std::string>(const event_bus::McpElicit&)> answer) {
    // Subscribes before the tool call starts, so the server's question cannot be missed. The call
    // is spawned because it waits on the question, and only the first question of each call is
    // answered.
    return platform_run([&]() -> asio::awaitable<std::string> {
      auto events = state_->bus.subscribe();
      auto calling = call_tool(std::move(tool), std::move(arguments));
      auto call = platform::spawn(co_await asio::this_coro::executor, std::move(calling));
      const auto event = co_await next_question(events);
      const auto& question = std::get<event_bus::McpElicit>(event.kind);
      asked_.push_back(question);
      // When answer gives nothing, nothing is posted; the call then finishes only after the
      // elicitor's limit cancels the question.
      if (auto body = answer(question)) {
        const auto posted = co_await resolve(*body);
        EXPECT_EQ(posted.status, 204u);
      }
      auto outcome = co_await call.join();
      co_return std::move(*outcome.value);
    }());
  }

  platform::Runtime runtime_{2, 1};
  std::shared_ptr<mcp::HandlerSlots> slots_ = std::make_shared<mcp::HandlerSlots>();
  std::shared_ptr<morvaine::testing::ScriptedModel> model_ = std::make_shared<morvaine::testing::ScriptedModel>();
  std::shared_ptr<mcp::McpClient> client_;
  // Records questions in the order they arrive, so asked_.at(0) is the first call's question.
  std::vector<event_bus::McpElicit> asked_;
};

// Accepted content reaches the server and shows up in its tool reply. A decline posted with
// content gets a "User declined" reply that never contains that content.
TEST_F(EverythingAsks, TheAnswerReachesTheServerAndDeclinedContentStaysBack) {
  connect(kElicitationLimit);
  const std::string accepted =
      call_answering("trigger-elicitation-request", Json::object(), [](const event_bus::McpElicit& q) {
        return R"({"id":")" + q.id + R"(","action":"accept","content":{"name":"Ana Example","check":true}})";
      });
  EXPECT_NE(accepted.find("- Name: Ana Example"), std::string::npos) << accepted;
  EXPECT_EQ(asked_.at(0).server, "everything");
  EXPECT_EQ(asked_.at(0).message, "Please provide inputs for the following fields:");
  EXPECT_EQ(asked_.at(0).schema.at("required"), json(R"(["name"])"));

  const std::string declined = call_answering("trigger-elicitation-request", Json::object(),
                                              [](const event_bus::McpElicit& q) {
                                                return R"({"id":")" + q.id +
                                                       R"(","action":"decline","content":{"name":"kept back"}})";
                                              });
  EXPECT_NE(declined.find("User declined"), std::string::npos) << declined;
  EXPECT_EQ(declined.find("kept back"), std::string::npos) << declined;
}

// With a 100 ms limit and no answer, the server sees a cancel and reports it, and the pending
// table is left empty.
TEST_F(EverythingAsks, AnUnansweredQuestionEndsAsCancel) {
  connect(std::chrono::milliseconds(100));
  const std::string unanswered = call_answering("trigger-elicitation-request", Json::object(),
                                                [](const event_bus::McpElicit&) { return std::nullopt; });
  EXPECT_NE(unanswered.find("User cancelled"), std::string::npos) << unanswered;
  EXPECT_EQ(state_->pending.size(), 0u);
}

// Consent is asked before the model is touched, so declining leaves zero model calls. A request
// for 5000 tokens appears in the consent message as up to 4096.
TEST_F(EverythingAsks, SamplingAsksForConsentBeforeTheModelIsCalled) {
  connect(kElicitationLimit);
  const std::string refused =
      call_answering("trigger-sampling-request", Json{{"prompt", "say hi"}, {"maxTokens", 5000}},
                     [](const event_bus::McpElicit& q) { return R"({"id":")" + q.id + R"(","action":"decline"})"; });
  EXPECT_NE(refused.find("User rejected sampling request"), std::string::npos) << refused;
  EXPECT_EQ(model_->calls(), 0u);
  EXPECT_EQ(asked_.at(0).message,
            "`everything` wants to use your AI model (up to 4096 tokens, billed to you). It will send:\n\n"
            "Resource trigger-sampling-request context: say hi");

  model_->push_reply("hello from the user's model");
  const std::string sampled =
      call_answering("trigger-sampling-request", Json{{"prompt", "say hi"}, {"maxTokens", 50}},
                     [](const event_bus::McpElicit& q) { return R"({"id":")" + q.id + R"(","action":"accept"})"; });
  EXPECT_NE(sampled.find("hello from the user's model"), std::string::npos) << sampled;
  EXPECT_NE(sampled.find(R"("stopReason": "endTurn")"), std::string::npos) << sampled;
  ASSERT_EQ(model_->calls(), 1u);
  const auto request = model_->requests().at(0);
  // The 50-token request reaches the model unchanged; its first message is the server's own system
  // prompt, one of two messages sent.
  EXPECT_EQ(request.max_tokens, 50u);
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].text, "You are a helpful test server.");
}

}  // namespace
}  // namespace morvaine::api_gateway
