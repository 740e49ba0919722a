// Routing of received messages, replies to server requests, the pending table, and the
// client's request ids and reply interpretation.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "mcp_test_support.hpp"
#include "morvaine/mcp/client.hpp"
#include "morvaine/mcp/routing.hpp"
#include "morvaine/testing/run_sync.hpp"

namespace morvaine::mcp {
namespace {

using morvaine::testing::run_sync;
using testing::json;

// Parses one received JSON-RPC line, throwing with the error text so a bad fixture fails the test
// where it is built.
Incoming incoming(std::string_view text) {
  auto message = read_incoming(text);
  if (!message) throw std::runtime_error(message.error().to_string());
  return std::move(*message);
}

// Runs the router to completion. The result is the reply line to send back to the server, or
// nullopt when the message needs none.
std::optional<std::string> route(std::string_view text, PendingResponses& pending, const HandlerSlot& handler) {
  return run_sync(route_incoming(incoming(text), pending, handler));
}

//! Answers every request with a fixed outcome and records what it was given.
class FixedOutcomeHandler final : public ServerMessageHandler {
 public:
  explicit FixedOutcomeHandler(RpcOutcome outcome) : outcome_(std::move(outcome)) {}
  // Each call records method and params in arrival order and returns a copy of the same outcome,
  // so one instance can answer any number of requests.
  boost::asio::awaitable<RpcOutcome> handle_request(std::string method, std::optional<Json> params) override {
    requests.emplace_back(std::move(method), std::move(params));
    co_return outcome_;
  }
  void on_notification(std::string_view method, const std::optional<Json>&) override {
    notifications.emplace_back(method);
  }
  // Public so the tests can check what reached the handler.
  std::vector<std::pair<std::string, std::optional<Json>>> requests;
  std::vector<std::string> notifications;

 private:
  RpcOutcome outcome_;
};

// Ids are accepted as non-negative JSON integers, or as strings of decimal digits with at most one
// leading '+' and any leading zeros, up to the full 64-bit range. "18446744073709551616" is one
// past that range and is refused. Whitespace, a minus sign, a doubled or lone '+', the empty
// string, 3.0, booleans, arrays and objects all give nullopt.
TEST(ResponseIds, NumbersAndDecimalStrings) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"3", 3},      {R"("3")", 3},       {R"("+3")", 3},      {R"("007")", 7},
      {"18446744073709551615", 18446744073709551615ull},        {R"("18446744073709551616")", std::nullopt},
      {R"("-3")", std::nullopt},        {R"(" 3")", std::nullopt}, {R"("3 ")", std::nullopt},
      {R"("++3")", std::nullopt},       {R"("+")", std::nullopt},  {R"("")", std::nullopt},
      {"3.0", std::nullopt},            {"-3", std::nullopt},      {"true", std::nullopt},
      {"[3]", std::nullopt},            {R"({"a":3})", std::nullopt},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(response_id(json(id)), expected);
  }
}

// Each dropped message carries an id that response_id refuses, has no id, or names id 4, which
// nobody waits for. None of them gets a reply or wakes the waiter.
TEST(RouteIncoming, ResponsesWakeTheirWaiterWithTheWholeMessage) {
  PendingResponses pending;
  HandlerSlot handler;
  auto waiter = pending.register_waiter(3);
  ASSERT_TRUE(waiter);
  // Unusable ids and unknown ids are dropped; the waiter stays.
  for (std::string_view dropped : {R"({"id":"-3","result":1})", R"({"id":" 3","result":1})", R"({"id":3.0,"result":1})",
                                   R"({"id":-3,"result":1})", R"({"result":1})", R"({"id":4,"result":1})"}) {
    SCOPED_TRACE(dropped);
    EXPECT_EQ(route(dropped, pending, handler), std::nullopt);
    EXPECT_FALSE(waiter->receiver.try_take());
  }
  // "+3" resolves to 3, so this reply completes the waiter. The waiter receives the whole message,
  // with the id as sent and the extra member kept, and its table entry is removed.
  EXPECT_EQ(route(R"({"id":"+3","result":{"a":1},"extra":2})", pending, handler), std::nullopt);
  auto message = waiter->receiver.try_take();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->result, json(R"({"a":1})"));
  EXPECT_EQ(message->id, Json("+3"));
  EXPECT_EQ(pending.size(), 0u);
}

// Replies to server requests are written with sorted keys and echo the request id whatever its
// JSON type: number, string or array. With the slot empty the method is unknown and the code is
// -32601.
TEST(RouteIncoming, ServerRequestsAreAnsweredWithTheirOwnId) {
  PendingResponses pending;
  HandlerSlot handler;
  // No handler yet: method not found, the id echoed.
  EXPECT_EQ(route(R"({"jsonrpc":"2.0","id":7,"method":"ping"})", pending, handler),
            R"({"error":{"code":-32601,"message":"method not found: ping"},"id":7,"jsonrpc":"2.0"})");

  auto recorder = std::make_shared<FixedOutcomeHandler>(Json::object());
  handler.set(recorder);
  // No "jsonrpc" needed; "result" beside a method is ignored.
  EXPECT_EQ(route(R"({"id":"abc","method":"ping","params":{"x":1},"result":5})", pending, handler),
            R"({"id":"abc","jsonrpc":"2.0","result":{}})");
  ASSERT_EQ(recorder->requests.size(), 1u);
  EXPECT_EQ(recorder->requests[0].second, json(R"({"x":1})"));

  // A method with a null id is a notification; it has no reply.
  EXPECT_EQ(route(R"({"id":null,"method":"notifications/x"})", pending, handler), std::nullopt);
  EXPECT_EQ(recorder->notifications, std::vector<std::string>{"notifications/x"});

  // Only code and message are written into the reply; the error's data member does not appear.
  handler.set(std::make_shared<FixedOutcomeHandler>(RpcError{-1, "no", json(R"({"d":1})")}));
  EXPECT_EQ(route(R"({"id":[1],"method":"sampling/createMessage"})", pending, handler),
            R"({"error":{"code":-1,"message":"no"},"id":[1],"jsonrpc":"2.0"})");
}

// With no handler set, a notification gives neither a reply nor an error.
TEST(RouteIncoming, NotificationsWithoutHandlerAreDropped) {
  PendingResponses pending;
  HandlerSlot handler;
  EXPECT_EQ(route(R"({"method":"notifications/tools/list_changed"})", pending, handler), std::nullopt);
}

// Registering an id that is already waited on replaces the old waiter and closes its channel, so
// its wait yields nullopt. Removal needs the registration's token, so a stale token leaves the
// newer entry alone. complete on an id with no waiter reports false. close ends every open wait
// with nullopt and makes later registrations fail.
TEST(PendingResponses, ReplaceRemoveAndClose) {
  PendingResponses pending;
  auto first = pending.register_waiter(1);
  auto second = pending.register_waiter(1);  // replaces the first, whose channel closes
  ASSERT_TRUE(first && second);
  EXPECT_EQ(run_sync(first->receiver.wait()), std::nullopt);
  pending.remove(1, first->token);  // a stale registration removes nothing
  EXPECT_EQ(pending.size(), 1u);
  pending.remove(1, second->token);
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_FALSE(pending.complete(1, Incoming{}));

  auto waiting = pending.register_waiter(2);
  pending.close();
  EXPECT_EQ(run_sync(waiting->receiver.wait()), std::nullopt);
  EXPECT_FALSE(pending.register_waiter(3));
}

//! Answers requests from a queue, in order, and records the lines it would send.
class ScriptedTransport final : public McpTransport {
 public:
  // Each request records its serialized line, then consumes the front queued reply, so a test must
  // queue one reply per request it makes.
  boost::asio::awaitable<McpResult<Incoming>> request(RpcRequest message) override {
    lines.push_back(write_rpc_request(message));
    auto next = std::move(replies.front());
    replies.pop_front();
    co_return next;
  }
  boost::asio::awaitable<McpResult<void>> notify(RpcNotification message) override {
    lines.push_back(write_rpc_notification(message));
    co_return McpResult<void>{};
  }
  boost::asio::awaitable<void> set_handler(std::shared_ptr<ServerMessageHandler>) override { co_return; }
  boost::asio::awaitable<void> close() override { co_return; }

  // Handed out front to back; a queued McpError is returned as that request's failure.
  std::deque<McpResult<Incoming>> replies;
  // Serialized requests and notifications in send order, for checking ids and params.
  std::vector<std::string> lines;
};

// The client numbers requests from 1 and keeps counting past failed ones, so the fifth request
// goes out as id 5. An error member wins over a result beside it and becomes a Server error whose
// text omits the data. A reply with no result, or a null one, becomes a protocol error naming the
// method. A transport failure is passed through unchanged.
TEST(McpClientRequest, IdsParamsAndReplyInterpretation) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->replies = {
      incoming(R"({"id":1,"result":{"protocolVersion":"v"}})"),
      incoming(R"({"id":2,"error":{"code":-32601,"message":"M","data":1},"result":{}})"),
      incoming(R"({"jsonrpc":"2.0","id":3})"),
      incoming(R"({"id":4,"result":null})"),
      McpError::timeout("no response to `tools/call` within 120s"),
  };
  McpClient client("srv", transport);
  auto first = run_sync(client.request("initialize", Json::object()));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json(R"({"protocolVersion":"v"})"));

  auto error = run_sync(client.request("tools/call"));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind(), McpError::Kind::Server);
  EXPECT_EQ(error.error().to_string(), "server error -32601: M");

  auto empty = run_sync(client.request("prompts/get"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "protocol error: `prompts/get` returned no result");
  auto null_result = run_sync(client.request("resources/read"));
  EXPECT_EQ(null_result.error().to_string(), "protocol error: `resources/read` returned no result");

  auto failed = run_sync(client.request("tools/call"));
  EXPECT_EQ(failed.error(), McpError::timeout("no response to `tools/call` within 120s"));

  // Requests keep the key order jsonrpc, id, method, params, unlike the router's sorted replies. A
  // request made without params sends no params member.
  EXPECT_EQ(transport->lines[0], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(transport->lines[1], R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})");
  EXPECT_EQ(transport->lines[4], R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})");
}

}  // namespace
}  // namespace morvaine::mcp
