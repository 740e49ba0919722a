// Status, cancel and request resolution, and the session routes as the router serves
// them (extraction order, refusals before the handler).
#include <gmock/gmock.h>

#include "morvaine/platform/oneshot.hpp"
#include "routes/routes.hpp"
#include "session_fixture.hpp"

namespace morvaine::api_gateway::testing {
namespace {

namespace asio = boost::asio;
using ::testing::StartsWith;
using morvaine::testing::run_sync;

using SessionStatus = SessionTest;

TEST_F(SessionStatus, StatusObjectCancelAndUnknownSessions) {
  auto state = make_state();
  // The one scripted reply ends the single agent at its first turn, so its outcome summary is
  // `said "hi"`, quotes included.
  model_->push_reply(done_reply("said \"hi\""));
  const std::string json = R"({"goal":"Say hi","agents":[{"key":"k","name":"N","role":"r","goal":"g"}]})";
  auto test = [&]() -> asio::awaitable<void> {
    const SessionIdResult id = co_await create(state, json);
    co_await runs_done(state);
    const SessionEntry entry = co_await entry_of(state, *id);
    // The agent id is made during the run, so it is read back from the stored outcomes to build
    // the expected JSON.
    const std::string agent_id = platform::to_string(entry.outcomes->outcomes.at(0).agent_id);

    const HttpResponse status = co_await get_session(state, *id);
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.headers.find("content-type"), "application/json");
    // The expected body lists keys in alphabetical order at both levels, and the quotes inside the
    // summary come out escaped.
    EXPECT_EQ(status.body, R"({"goal":"Say hi","id":")" + platform::to_string(*id) + R"(","outcomes":[{"agent_id":")" +
                               agent_id + R"(","key":"k","ok":true,"summary":"said \"hi\""}],"status":"completed"})");

    // Cancelling a finished session is answered the same and changes nothing visible.
    const HttpResponse cancelled = co_await cancel_session(state, *id);
    // The cancel answer is a 202 with plain text whether or not the run has already ended.
    EXPECT_EQ(cancelled.status, 202u);
    EXPECT_EQ(cancelled.body, "cancelling");
    EXPECT_EQ(cancelled.headers.find("content-type"), "text/plain; charset=utf-8");
    const HttpResponse after = co_await get_session(state, *id);
    EXPECT_EQ(after.body, status.body);
    // `entry` was copied out before the cancel, yet it sees the flag set, so copies of an entry
    // share the cancellation state.
    EXPECT_TRUE(entry.cancel.is_cancelled());  // the entry's flag is the run's flag

    const platform::Uuid unknown = platform::new_uuid_v4();
    const HttpResponse unknown_status = co_await get_session(state, unknown);
    const HttpResponse unknown_cancel = co_await cancel_session(state, unknown);
    // Status and cancel refuse an unknown id with the same 404 and the same body.
    for (const HttpResponse* reply : {&unknown_status, &unknown_cancel}) {
      EXPECT_EQ(reply->status, 404u);
      EXPECT_EQ(reply->body, "session not found");
    }

    // A finished report with no outcomes (a follow-up's, a restored session's).
    const platform::Uuid empty = platform::new_uuid_v4();
    // The entry is built by hand and holds only a goal and a non-null but empty result, and the
    // report for it is still expected to say completed.
    SessionEntry done;
    done.goal = "g";
    done.outcomes = std::make_shared<const orchestrator::SessionRunResult>();
    co_await insert(state, empty, std::move(done));
    const HttpResponse empty_status = co_await get_session(state, empty);
    EXPECT_EQ(empty_status.body,
              R"({"goal":"g","id":")" + platform::to_string(empty) + R"(","outcomes":[],"status":"completed"})");
  };
  run_sync(test());
}

TEST_F(SessionStatus, ResolveAnswersOnlyThroughTheOwningSession) {
  auto state = make_state();
  const platform::Uuid owner = platform::new_uuid_v4();
  const platform::Uuid other = platform::new_uuid_v4();

  // The request is bound to `owner`, and the returned handle's `wait` yields the answer once a
  // resolve succeeds.
  auto answer = state->pending.register_request("q1", owner);
  // Resolving through the wrong session is refused as if the id did not exist, and the request is
  // left registered.
  HttpResponse reply = resolve_request(*state, other, "q1", platform::Json{{"choice", "yes"}});
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body, "no pending request with that id");
  EXPECT_EQ(state->pending.size(), 1u);  // still waiting for its own session's answer

  reply = resolve_request(*state, owner, "q1", platform::Json{{"choice", "yes"}});
  EXPECT_EQ(reply.status, 202u);
  EXPECT_EQ(reply.body, "resolved");
  // The resolve has already happened, so running `wait` to completion here returns at once with
  // the answer.
  const auto got = run_sync(answer.wait());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["choice"], "yes");

  // The first resolve removed `q1`, so a second answer to it finds nothing.
  reply = resolve_request(*state, owner, "q1", platform::Json(true));
  EXPECT_EQ(reply.status, 404u);

  // A request that belongs to no session (an MCP elicitation) is answered through any id.
  auto elicitation = state->pending.register_request("e1");
  EXPECT_EQ(resolve_request(*state, other, "e1", platform::Json(nullptr)).status, 202u);
  const auto elicited = run_sync(elicitation.wait());
  ASSERT_TRUE(elicited.has_value());
  EXPECT_TRUE(elicited->is_null());
}

// The Content-Type header is added only when a body is given, so bodiless cases reach the router
// with no content type at all. A missing body is served as an empty one.
HttpResponse serve(const Router& router, std::string method, std::string target, std::optional<std::string> body,
                   std::string content_type = "application/json") {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  if (body) request.headers.add("Content-Type", content_type);
  FixedBody source(body.value_or(""));
  return run_sync(router.handle(request, source));
}

TEST_F(SessionStatus, RoutesExtractPathThenBody) {
  auto state = make_state();
  const Router router = build_router(state);
  const std::string base = "/v1/orchestrator/sessions/";
  const std::string unknown = platform::to_string(platform::new_uuid_v4());

  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> body;
    unsigned status;
    std::string text;  // the start of the body
  };
  // Each invalid id fails with 400 even when the body is also malformed, so the path is extracted
  // before the body. On an unknown id, get and cancel answer 404, steer answers 409, and continue
  // answers 400. A blank steer message is refused before any lookup.
  const Case cases[] = {
      {"GET", base + "not-a-uuid", std::nullopt, 400, "Invalid URL: "},
      {"POST", base + "not-a-uuid/cancel", std::nullopt, 400, "Invalid URL: "},
      {"POST", base + "not-a-uuid/steer", std::string("{"), 400, "Invalid URL: "},
      {"POST", base + "not-a-uuid/resolve/r1", std::string("{"), 400, "Invalid URL: "},
      {"POST", base + "not-a-uuid/continue", std::string("{"), 400, "Invalid URL: "},
      {"GET", base + unknown, std::nullopt, 404, "session not found"},
      {"POST", base + unknown + "/cancel", std::nullopt, 404, "session not found"},
      {"POST", base + unknown + "/steer", std::string(R"({"message":"hi"})"), 409, "session not found"},
      {"POST", base + unknown + "/steer", std::string(R"({"message":"  "})"), 400, "message must be 1"},
      {"POST", base + unknown + "/continue", std::string(R"({"message":"hi"})"), 400, "session not found"},
      {"POST", base + unknown + "/resolve/r1", std::string("[1,2]"), 404, "no pending request with that id"},
      {"POST", "/v1/orchestrator/sessions", std::string(R"({"goal":"g","agents":[]})"), 400,
       "at least one agent is required"},
      {"POST", "/v1/orchestrator/sessions", std::string("{"), 400, "Failed to parse the request body as JSON: "},
      {"POST", "/v1/orchestrator/sessions", std::string("{}"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `goal`"},
  };
  // SCOPED_TRACE tags each failure with the method and target of its case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse reply = serve(router, c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, StartsWith(c.text));
  }

  // A body that is not JSON is refused by the reader and the request stays pending.
  auto answer = state->pending.register_request("r2");
  // `r2` has no owner, so the unknown session id in the path does not block it. With a text/plain
  // type the body is refused with 415. With the default JSON type the bare word `yes` is invalid
  // JSON and gets 400.
  EXPECT_EQ(serve(router, "POST", base + unknown + "/resolve/r2", std::string("yes"), "text/plain").status, 415u);
  EXPECT_EQ(serve(router, "POST", base + unknown + "/resolve/r2", std::string("yes")).status, 400u);
  EXPECT_EQ(state->pending.size(), 1u);
  // Only a body that parses as JSON gets 202, and the parsed string is what the waiter receives.
  EXPECT_EQ(serve(router, "POST", base + unknown + "/resolve/r2", std::string("\"yes\"")).status, 202u);
  EXPECT_EQ(run_sync(answer.wait()), platform::Json("yes"));

  // Creation answers with the new id.
  model_->push_reply(done_reply("ok"));
  const HttpResponse created =
      serve(router, "POST", "/v1/orchestrator/sessions",
            std::string(R"({"goal":"g","agents":[{"key":"a","name":"A","role":"r","goal":"g"}]})"));
  EXPECT_EQ(created.status, 200u);
  EXPECT_EQ(created.headers.find("content-type"), "application/json");
  const platform::Json reply = platform::Json::parse(created.body);
  // The creation body holds exactly one field, `session_id`.
  ASSERT_EQ(reply.size(), 1u);
  const std::string id = reply["session_id"];
  // 36 characters is the hyphenated text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(platform::parse_uuid(id).has_value());
  run_sync(runs_done(state));
}

}  // namespace
}  // namespace morvaine::api_gateway::testing
