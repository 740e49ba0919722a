// The client's answers to a server's own requests, its notifications, and the handler
// slots.

#include <gtest/gtest.h>

#include "mcp_test_support.hpp"
#include "morvaine/mcp/server_requests.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/testing/log_capture.hpp"
#include "morvaine/testing/run_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace morvaine::mcp {
namespace {

using morvaine::testing::run_sync;
using testing::json;
using testing::ScriptedElicitation;
using testing::ScriptedSampling;

//! Lets the client's debug lines through while it lives.
class DebugLevel {
 public:
  // Saves the logger's current level before lowering it to debug, so the destructor can put it
  // back and later tests log at their usual level.
  DebugLevel() : logger_(platform::log::get("morvaine_mcp_client")), level_(logger_.level()) {
    logger_.set_level(spdlog::level::debug);
  }
  ~DebugLevel() { logger_.set_level(level_); }

 private:
  // The named logger whose level is changed and later restored.
  spdlog::logger& logger_;
  // Level in force at construction, restored on destruction.
  spdlog::level::level_enum level_;
};

// Each test gets fresh empty slots and a cleared change flag, both shared with the handler. The
// handler knows one root and the server name "srv".
struct HandlerTest : ::testing::Test {
  std::shared_ptr<HandlerSlots> slots = std::make_shared<HandlerSlots>();
  std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(false);
  ClientHandler handler{{"/home/ana/proj"}, "srv", changed, slots};

  // Runs one request to completion and returns the raw outcome, whether result or error.
  RpcOutcome ask(std::string method, std::optional<Json> params = std::nullopt) {
    return run_sync(handler.handle_request(std::move(method), std::move(params)));
  }
};

// Throws with the error's message when the reply is an error, so an unexpected refusal fails with
// a readable reason.
Json result_of(const RpcOutcome& outcome) {
  if (const auto* error = std::get_if<RpcError>(&outcome)) {
    throw std::runtime_error("error reply: " + error->message);
  }
  return std::get<Json>(outcome);
}

// std::get throws bad_variant_access when the outcome is a result, which fails the test.
RpcError error_of(const RpcOutcome& outcome) { return std::get<RpcError>(outcome); }

// ping ignores its params and answers an empty object, and roots/list gives one entry per root.
// Method names match case-sensitively, so "Ping" is unknown. Elicitation and sampling also count
// as unknown while their slots are empty.
TEST_F(HandlerTest, PingRootsAndUnknownMethods) {
  EXPECT_EQ(result_of(ask("ping", json(R"({"a":1})"))), Json::object());
  EXPECT_EQ(result_of(ask("roots/list")), json(R"({"roots":[{"name":"proj","uri":"file:///home/ana/proj"}]})"));
  EXPECT_EQ(error_of(ask("Ping")), (RpcError{-32601, "method not found: Ping", std::nullopt}));
  // Without handlers in the slots the two user-facing requests are unknown too.
  EXPECT_EQ(error_of(ask("elicitation/create")),
            (RpcError{-32601, "method not found: elicitation/create", std::nullopt}));
  EXPECT_EQ(error_of(ask("sampling/createMessage", json(R"({"messages":[]})"))),
            (RpcError{-32601, "method not found: sampling/createMessage", std::nullopt}));

  // No slots at all: the same.
  ClientHandler no_roots({}, "srv", changed, nullptr);
  // With no roots the list is empty rather than an error. With null slots the user-facing methods
  // are unknown, just as with empty slots.
  EXPECT_EQ(result_of(run_sync(no_roots.handle_request("roots/list", std::nullopt))), json(R"({"roots":[]})"));
  EXPECT_EQ(error_of(run_sync(no_roots.handle_request("elicitation/create", std::nullopt))),
            (RpcError{-32601, "method not found: elicitation/create", std::nullopt}));
}

// The name is the last path component, ignoring a trailing slash that the uri keeps; "/" names
// itself. A path containing the byte 0xFF yields no entry at all.
TEST(RootsListEntries, PathsAreShownAsWritten) {
  // No percent-encoding or separator conversion: the text follows "file://" as stored.
  EXPECT_EQ(roots_list_entry("/tmp/my proj"), json(R"({"name":"my proj","uri":"file:///tmp/my proj"})"));
  EXPECT_EQ(roots_list_entry("/srv/app/"), json(R"({"name":"app","uri":"file:///srv/app/"})"));
  EXPECT_EQ(roots_list_entry("/"), json(R"({"name":"/","uri":"file:///"})"));
  EXPECT_EQ(roots_list_entry(std::string("/tmp/\xff")), std::nullopt);
}

// Queued answers are used in order. Accept sends its content back, decline drops the content it
// was given, and accept without content leaves the member out.
TEST_F(HandlerTest, ElicitationShapesTheQuestionAndTheReply) {
  auto elicitation = std::make_shared<ScriptedElicitation>();
  ASSERT_TRUE(slots->set_elicitation_handler(elicitation));
  elicitation->queue({ElicitAction::Accept, json(R"({"name":"x"})")});
  elicitation->queue({ElicitAction::Decline, json(R"({"name":"x"})")});
  elicitation->queue({ElicitAction::Accept, std::nullopt});
  elicitation->queue({ElicitAction::Cancel, std::nullopt});

  EXPECT_EQ(result_of(ask("elicitation/create",
                          json(R"({"message":"Name?","requestedSchema":{"type":"object","properties":{"name":{}}}})"))),
            json(R"({"action":"accept","content":{"name":"x"}})"));
  // Without params the user sees a default message and an empty object schema.
  EXPECT_EQ(result_of(ask("elicitation/create")), json(R"({"action":"decline"})"));
  // An explicit empty message is kept, and a null schema is passed on as null rather than replaced
  // by the default.
  EXPECT_EQ(result_of(ask("elicitation/create", json(R"({"message":"","requestedSchema":null})"))),
            json(R"({"action":"accept"})"));
  // A message that is not a string falls back to the default text.
  EXPECT_EQ(result_of(ask("elicitation/create", json(R"({"message":5})"))), json(R"({"action":"cancel"})"));

  const auto asked = elicitation->asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].server_name, "srv");
  EXPECT_EQ(asked[0].message, "Name?");
  EXPECT_EQ(asked[0].schema, json(R"({"type":"object","properties":{"name":{}}})"));
  const Json default_schema = json(R"({"type":"object","properties":{}})");
  EXPECT_EQ(asked[1].message, "This server needs more information.");
  EXPECT_EQ(asked[1].schema, default_schema);
  EXPECT_EQ(asked[2].message, "");
  EXPECT_TRUE(asked[2].schema.is_null());
  EXPECT_EQ(asked[3].message, "This server needs more information.");
}

// With the third SamplingResult field set to true, the reply carries stopReason "maxTokens". The
// reply is shaped as an assistant text message naming the model.
TEST_F(HandlerTest, SamplingIsCheckedBeforeTheHandlerSeesIt) {
  auto sampling = std::make_shared<ScriptedSampling>(SamplingResult{"answer", "velkor-vant-1.0", true});
  ASSERT_TRUE(slots->set_sampling_handler(sampling));
  EXPECT_EQ(result_of(ask("sampling/createMessage",
                          json(R"({"messages":[{"role":"user","content":{"type":"text","text":"hi"}}]})"))),
            json(R"({"role":"assistant","content":{"type":"text","text":"answer"},"model":"velkor-vant-1.0",
                     "stopReason":"maxTokens"})"));
  // A bad role is refused with -32602 before the handler is called, as the single recorded request
  // confirms.
  EXPECT_EQ(error_of(ask("sampling/createMessage", json(R"({"messages":[{"role":"system"}]})"))),
            (RpcError{-32602, "role must be user or assistant", std::nullopt}));
  EXPECT_EQ(sampling->requests().size(), 1u);  // the refused request never reached it
  EXPECT_EQ(sampling->requests()[0].first, "srv");

  // Handler failures map to JSON-RPC errors: a user rejection to -1 with a fixed message, a failed
  // call to -32603, and invalid params to -32602. The last two keep their own message.
  const std::pair<SamplingError, RpcError> mapped[] = {
      {SamplingError::rejected(), {-1, "User rejected sampling request", std::nullopt}},
      {SamplingError::failed("model call failed: x"), {-32603, "model call failed: x", std::nullopt}},
      {SamplingError::invalid_params("p"), {-32602, "p", std::nullopt}},
  };
  for (const auto& [error, rpc] : mapped) {
    // Each case needs new slots because a slot keeps its first handler.
    auto own = std::make_shared<HandlerSlots>();
    own->set_sampling_handler(std::make_shared<ScriptedSampling>(error));
    ClientHandler refusing({}, "srv", changed, own);
    EXPECT_EQ(error_of(run_sync(refusing.handle_request(
                  "sampling/createMessage", json(R"({"messages":[{"role":"user","content":[]}]})")))),
              rpc);
  }
}

//! A sampling handler that holds every request until `release`.
class HeldSampling final : public SamplingHandler {
 public:
  // Each call parks a one-shot sender under the mutex and suspends on its receiver until release
  // sends to it. The lock is dropped before the await.
  boost::asio::awaitable<SamplingOutcome> create_message(std::string, SamplingRequest) override {
    platform::OneShotReceiver<bool> released;
    {
      std::lock_guard lock(mutex_);
      auto [sender, receiver] = platform::make_oneshot<bool>();
      held_.push_back(std::move(sender));
      released = std::move(receiver);
    }
    (void)co_await released.wait();
    co_return SamplingResult{"answer", "m", false};
  }
  // Wakes every parked call and empties the list, so later calls park again.
  void release() {
    std::lock_guard lock(mutex_);
    for (auto& sender : held_) sender.send(true);
    held_.clear();
  }

 private:
  // Guards held_ between create_message and release.
  std::mutex mutex_;
  std::vector<platform::OneShotSender<bool>> held_;
};

// poll runs only ready work, so both spawned requests start, reach their handlers and stay
// suspended, leaving open empty. While one of a kind waits, further requests of that kind are
// refused at once with -32603 and never reach the handler. The two kinds are tracked separately.
TEST_F(HandlerTest, OneQuestionAndOneSamplingRequestWaitForTheUserAtATime) {
  auto elicitation = std::make_shared<ScriptedElicitation>();
  auto sampling = std::make_shared<HeldSampling>();
  ASSERT_TRUE(slots->set_elicitation_handler(elicitation));
  ASSERT_TRUE(slots->set_sampling_handler(sampling));
  morvaine::testing::LogCapture log("morvaine_mcp_client");
  const Json sample = json(R"({"messages":[{"role":"user","content":{"type":"text","text":"hi"}}]})");
  boost::asio::io_context io;
  std::vector<RpcOutcome> open;
  // Appends each finished outcome to open, so its size shows how many spawned requests have
  // completed.
  auto keep = [&](std::string method, std::optional<Json> params) -> boost::asio::awaitable<void> {
    auto handling = handler.handle_request(std::move(method), std::move(params));
    open.push_back(co_await std::move(handling));
  };
  boost::asio::co_spawn(io, keep("elicitation/create", std::nullopt), boost::asio::detached);
  boost::asio::co_spawn(io, keep("sampling/createMessage", sample), boost::asio::detached);
  io.poll();
  ASSERT_TRUE(open.empty());  // both wait for the user

  // Any number of further ones are refused at once, with one warning for each kind.
  const RpcError question_refused{-32603, std::string(kQuestionOpen), std::nullopt};
  const RpcError sampling_refused{-32603, std::string(kSamplingOpen), std::nullopt};
  // A hundred refusals of each kind still produce only one warning per kind, as the log check at
  // the end shows.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(error_of(ask("elicitation/create")), question_refused);
    EXPECT_EQ(error_of(ask("sampling/createMessage", sample)), sampling_refused);
  }
  // A sampling request that does not pass its checks is refused for that, as before.
  EXPECT_EQ(error_of(ask("sampling/createMessage", json(R"({"messages":[]})"))).code, -32602);
  // Only the first question reached the scripted handler; the refused ones never did.
  EXPECT_EQ(elicitation->asked().size(), 1u);

  // Answering the open question and releasing the held sampling call lets run finish both
  // coroutines.
  elicitation->answer({ElicitAction::Decline, std::nullopt});
  sampling->release();
  io.run();
  ASSERT_EQ(open.size(), 2u);
  // Once answered, the next question goes to the user again.
  elicitation->queue({ElicitAction::Accept, std::nullopt});
  EXPECT_EQ(result_of(ask("elicitation/create")), json(R"({"action":"accept"})"));
  // One info line per request that reached the user, and a single warning per kind however many
  // were refused.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info mcp: server is asking the user a question server=srv",
                             "info mcp: server asked to sample the model server=srv",
                             "warning mcp: server sent another question while one waits for the user; refusing it "
                             "server=srv",
                             "warning mcp: server sent another sampling request while one waits for the user; "
                             "refusing it server=srv",
                             "info mcp: server is asking the user a question server=srv",
                         }));
}

// Validates params and returns the shaped request, throwing with the refusal message so tests can
// check its fields directly.
SamplingRequest valid(std::string_view params) {
  auto checked = validate_sampling_request(json(params));
  if (auto* error = std::get_if<SamplingError>(&checked)) throw std::runtime_error(error->message);
  return std::get<SamplingRequest>(checked);
}

// Returns the refusal message, or "accepted" when validation passes, so each rule can be checked
// as one string.
std::string refusal(const std::optional<Json>& params) {
  auto checked = validate_sampling_request(params);
  auto* error = std::get_if<SamplingError>(&checked);
  return error ? error->message : "accepted";
}

// Builds count user messages, each holding one text block of chars_each 'a' characters.
Json messages_of(std::size_t count, std::size_t chars_each) {
  Json messages = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    messages.push_back(Json{{"role", "user"}, {"content", Json{{"type", "text"}, {"text", std::string(chars_each, 'a')}}}});
  }
  return messages;
}

// The checks run in a fixed order and the first failure gives the message: params present,
// messages a list, 1 to 50 messages, each role exactly "user" or "assistant", then the total size.
TEST(SamplingValidation, RulesInOrder) {
  EXPECT_EQ(refusal(std::nullopt), "missing params");
  EXPECT_EQ(refusal(json("[]")), "messages must be a list");
  EXPECT_EQ(refusal(json(R"({"messages":{}})")), "messages must be a list");
  EXPECT_EQ(refusal(json(R"({"messages":[]})")), "between 1 and 50 messages");
  EXPECT_EQ(refusal(Json{{"messages", messages_of(51, 1)}}), "between 1 and 50 messages");
  EXPECT_EQ(refusal(Json{{"messages", messages_of(50, 1)}}), "accepted");
  // A bare string is not a message object, so it fails the role rule.
  EXPECT_EQ(refusal(json(R"({"messages":["user"]})")), "role must be user or assistant");
  EXPECT_EQ(refusal(json(R"({"messages":[{"role":"User"}]})")), "role must be user or assistant");

  // 100000 characters in all pass, one more is refused; the system prompt counts.
  EXPECT_EQ(refusal(Json{{"messages", messages_of(2, 50000)}}), "accepted");
  EXPECT_EQ(refusal(Json{{"messages", messages_of(2, 50000)}, {"systemPrompt", "s"}}), "prompt is over 100000 characters");
  // Markers and line breaks of the joins count; characters, not bytes.
  auto joined = [](std::size_t chars) {
    return Json{{"messages", Json::array({Json{{"role", "assistant"},
                                               {"content", Json::array({Json{{"type", "text"}, {"text", std::string(chars, 'a')}},
                                                                        Json{{"type", "image"}}})}}})}};
  };
  EXPECT_EQ(refusal(joined(99984)), "accepted");  // + "\n" + "[image omitted]" = 100000
  EXPECT_EQ(refusal(joined(99985)), "prompt is over 100000 characters");
  Json euros = Json{{"messages", Json::array({Json{{"role", "user"}, {"content", Json{{"type", "text"}, {"text", ""}}}}})}};
  std::string text;
  // "€" is three bytes in UTF-8, so this text is 300000 bytes but 100000 characters and passes.
  for (int i = 0; i < 100000; ++i) text += "€";
  euros["messages"][0]["content"]["text"] = text;
  EXPECT_EQ(refusal(euros), "accepted");
}

// Within a message, text blocks and images become lines, while empty text and non-object entries
// are skipped. Missing content, or a block without text, gives empty text. The system prompt is
// kept untrimmed, maxTokens 0 is raised to 1, and a speedPriority with no intelligencePriority
// sets prefer_speed.
TEST(SamplingValidation, ShapesTheRequest) {
  auto request = valid(R"({"messages":[
      {"role":"user","content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":""},5]},
      {"role":"assistant"},
      {"role":"user","content":{"type":"text"}}],
    "systemPrompt":"  be brief ","maxTokens":0,
    "modelPreferences":{"speedPriority":0.5}})");
  ASSERT_EQ(request.messages.size(), 3u);
  EXPECT_EQ(request.messages[0], (SamplingMessage{"user", "a\n[image omitted]"}));
  EXPECT_EQ(request.messages[1], (SamplingMessage{"assistant", ""}));
  EXPECT_EQ(request.messages[2], (SamplingMessage{"user", ""}));
  EXPECT_EQ(request.system_prompt, "  be brief ");
  EXPECT_EQ(request.max_tokens, 1u);
  EXPECT_TRUE(request.prefer_speed);

  // Integers above 4096 are cut to 4096, and positive integers up to that pass unchanged.
  // Fractions, negatives and strings fall back to 1024.
  const std::pair<std::string_view, std::uint32_t> tokens[] = {
      {"10000", 4096}, {"512.5", 1024}, {"-5", 1024}, {R"("7")", 1024}, {"4096", 4096}, {"77", 77}};
  for (const auto& [given, expected] : tokens) {
    SCOPED_TRACE(given);
    auto r = valid(std::string(R"({"messages":[{"role":"user"}],"maxTokens":)") + std::string(given) + "}");
    EXPECT_EQ(r.max_tokens, expected);
  }
  // A system prompt of only whitespace becomes none. Equal priorities, or a speedPriority given as
  // a string, leave prefer_speed false.
  EXPECT_FALSE(valid(R"({"messages":[{"role":"user"}],"systemPrompt":" \t "})").system_prompt);
  EXPECT_FALSE(valid(R"({"messages":[{"role":"user"}],"modelPreferences":{"speedPriority":1,"intelligencePriority":1}})")
                   .prefer_speed);
  EXPECT_FALSE(valid(R"({"messages":[{"role":"user"}],"modelPreferences":{"speedPriority":"1"}})").prefer_speed);
}

// DebugLevel lets the capture see the debug line about the unknown notification;
// notifications/message logs nothing at all here.
TEST_F(HandlerTest, ListChangeNotificationsSetTheFlag) {
  DebugLevel debug;
  morvaine::testing::LogCapture log("morvaine_mcp_client");
  handler.on_notification("notifications/message", json(R"({"level":"info"})"));
  handler.on_notification("notifications/other", std::nullopt);
  EXPECT_FALSE(changed->load());
  handler.on_notification("notifications/tools/list_changed", std::nullopt);
  // exchange reads and clears the flag, so the next notice has to set it again.
  EXPECT_TRUE(changed->exchange(false));
  handler.on_notification("notifications/resources/list_changed", std::nullopt);
  EXPECT_TRUE(changed->exchange(false));
  handler.on_notification("notifications/prompts/list_changed", std::nullopt);
  EXPECT_TRUE(changed->load());
  // A flood of notices before the next listing takes the change logs nothing more.
  for (int i = 0; i < 1000; ++i) handler.on_notification("notifications/tools/list_changed", std::nullopt);
  EXPECT_TRUE(changed->load());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "debug mcp: unhandled notification server=srv method=notifications/other",
                             "info mcp: tool list changed server=srv",
                             "info mcp: catalog changed server=srv method=notifications/resources/list_changed",
                             "info mcp: catalog changed server=srv method=notifications/prompts/list_changed",
                         }));
}

// A second sampling handler is refused and the first one stays; the elicitation slot is separate
// and remains empty.
TEST(HandlerSlots, FirstHandlerStays) {
  HandlerSlots slots;
  auto first = std::make_shared<ScriptedSampling>(SamplingError::rejected());
  EXPECT_TRUE(slots.set_sampling_handler(first));
  EXPECT_FALSE(slots.set_sampling_handler(std::make_shared<ScriptedSampling>(SamplingError::rejected())));
  EXPECT_EQ(slots.sampling_handler(), first);
  EXPECT_EQ(slots.elicitation_handler(), nullptr);
}

}  // namespace
}  // namespace morvaine::mcp
