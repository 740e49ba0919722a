// The session request bodies as the routes read them: every field, defaults, nulls,
// positional forms, and the reader's refusals with their locations.
// GCC 12 reports a false -Wmismatched-new-delete on the frames of larger coroutines that
// it inlines (Asio's frame allocator pairs its own new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/extract.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "sessions/sessions.hpp"

namespace morvaine::api_gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using morvaine::testing::run_sync;

// Sends body through read_json_body as a POST with a JSON content type. The Extracted result is
// true with a value on success; otherwise refusal() gives status and body text.
template <typename T>
Extracted<T> read(std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.target = "/v1/orchestrator/sessions";
  request.headers.add("Content-Type", "application/json");
  FixedBody source(std::move(body));
  RequestContext ctx(request, source);
  return run_sync(read_json_body<T>(ctx));
}

// One agent in object form with the four fields the refusal cases treat as required.
constexpr std::string_view kAgent = R"({"key":"k","name":"n","role":"r","goal":"g"})";

// rest goes after the agents array inside the outer object and must begin with a comma. For
// example, with_agent(R"(,"allow":null)") gives {"goal":"G","agents":[...],"allow":null}.
std::string with_agent(std::string_view rest) {
  return std::string(R"({"goal":"G","agents":[)") + std::string(kAgent) + "]" + std::string(rest) + "}";
}

TEST(SessionBody, CreateBodyReadsEveryFieldAndDefaults) {
  auto minimal = read<CreateSessionBody>(with_agent(""));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->goal, "G");
  ASSERT_EQ(minimal->agents.size(), 1u);
  EXPECT_EQ(minimal->agents[0].key, "k");
  EXPECT_TRUE(minimal->agents[0].depends_on.empty());
  EXPECT_FALSE(minimal->agents[0].mode);
  // Absent fields take defaults: max_concurrency 3, privacy_strict false, empty lists and unset
  // optional settings.
  EXPECT_EQ(minimal->max_concurrency, 3u);
  EXPECT_FALSE(minimal->privacy_strict);
  EXPECT_TRUE(minimal->images.empty() && minimal->allow.empty() && minimal->deny.empty() &&
              minimal->extra_roots.empty());
  EXPECT_FALSE(minimal->root || minimal->permission || minimal->settings.model_class ||
               minimal->settings.model_override || minimal->settings.reasoning_effort ||
               minimal->settings.context_size || minimal->settings.spend_chunk_usd);

  // Sets every field at once. The second agent is positional with four values and an image is a
  // two-value array. max_concurrency is 0, context_size is the largest u32 (4294967295), and an
  // unknown field's nested content is skipped.
  auto full = read<CreateSessionBody>(
      R"({"goal":"G","agents":[{"key":"a","name":"A","role":"R","goal":"ga","depends_on":["b"],"mode":"plan"},)"
      R"(["b","B","R2","gb"]],"images":[{"media_type":"image/png","data":"AAAA"},["image/gif","R0lG"]],)"
      R"("max_concurrency":0,"root":"","permission":"full-auto","allow":["npm test"],"deny":["rm"],)"
      R"("privacy_strict":true,"model_class":"velkor-quon-1.0","model_override":"m","reasoning_effort":"high",)"
      R"("context_size":4294967295,"spend_chunk_usd":5,"extra_roots":["/x"],"unknown":{"deep":[[{}]]}})");
  ASSERT_TRUE(full) << full.refusal().body;
  ASSERT_EQ(full->agents.size(), 2u);
  EXPECT_EQ(full->agents[0].depends_on, std::vector<std::string>{"b"});
  EXPECT_EQ(full->agents[0].mode, "plan");
  EXPECT_EQ(full->agents[1].goal, "gb");  // positional form, four values
  ASSERT_EQ(full->images.size(), 2u);
  EXPECT_EQ(full->images[1].media_type, "image/gif");
  EXPECT_EQ(full->images[1].data, "R0lG");
  EXPECT_EQ(full->max_concurrency, 0u);
  // root is optional: "" sets it to an empty string, while null, below, leaves it unset.
  EXPECT_EQ(full->root, "");  // an empty text is a present value
  EXPECT_EQ(full->permission, "full-auto");
  EXPECT_EQ(full->allow, std::vector<std::string>{"npm test"});
  EXPECT_EQ(full->deny, std::vector<std::string>{"rm"});
  EXPECT_TRUE(full->privacy_strict);
  EXPECT_EQ(full->settings.model_class, "velkor-quon-1.0");
  EXPECT_EQ(full->settings.context_size, 4294967295u);
  EXPECT_EQ(full->settings.spend_chunk_usd, 5.0);
  EXPECT_EQ(full->extra_roots, std::vector<std::string>{"/x"});

  // null on an optional field means absent, unlike null on a list or a boolean, which the refusal
  // cases reject.
  auto nulls = read<CreateSessionBody>(with_agent(
      R"(,"root":null,"permission":null,"model_class":null,"model_override":null,"reasoning_effort":null,)"
      R"("context_size":null,"spend_chunk_usd":null)"));
  ASSERT_TRUE(nulls) << nulls.refusal().body;
  EXPECT_FALSE(nulls->root || nulls->permission || nulls->settings.context_size || nulls->settings.spend_chunk_usd);

  // In the top-level positional form goal comes first, then agents. Later fields keep their
  // defaults, so max_concurrency is still 3.
  auto positional = read<CreateSessionBody>(std::string(R"(["task",[)") + std::string(kAgent) + "]]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->goal, "task");
  EXPECT_EQ(positional->max_concurrency, 3u);
}

TEST(SessionBody, CreateBodyRefusals) {
  // Prefix of every 422 body; the exact-body cases append the message to it.
  const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
  // status is 422 when valid JSON has the wrong shape, and 400 when the text is not JSON or has
  // trailing characters.
  struct Case {
    std::string body;
    unsigned status;
    std::string text;  // the whole body, or a part of it when `whole` is false
    bool whole = true;
  };
  // Columns point at the end of the failing token: "{}" fails at column 2, and {"goal":"g"} at
  // column 12, its last character. The repeated "goal" key ends at column 18. Nested errors carry
  // their path, such as agents[1] or agents[0].depends_on[0]. Three positional agent values fail
  // where four pass. Sixteen top-level values, one more than the 15 fields, give a 400 for
  // trailing characters.
  const Case cases[] = {
      {"{}", 422, deserialize + "missing field `goal` at line 1 column 2"},
      {R"({"goal":"g"})", 422, deserialize + "missing field `agents` at line 1 column 12"},
      {R"({"goal":"g","goal":"g","agents":[]})", 422, deserialize + "duplicate field `goal` at line 1 column 18"},
      {R"({"root":null,"root":"x","goal":"g","agents":[]})", 422, "duplicate field `root`", false},
      {"null", 422, deserialize + "invalid type: null, expected struct CreateSessionBody at line 1 column 4"},
      {R"("text")", 422, "invalid type: string \"text\", expected struct CreateSessionBody", false},
      {with_agent(R"(,"allow":null)"), 422, deserialize + "allow: invalid type: null, expected a sequence", false},
      {with_agent(R"(,"images":null)"), 422, "images: invalid type: null, expected a sequence", false},
      {with_agent(R"(,"extra_roots":null)"), 422, "extra_roots: invalid type: null, expected a sequence", false},
      {R"({"goal":"g","agents":null})", 422, "agents: invalid type: null, expected a sequence", false},
      {with_agent(R"(,"privacy_strict":null)"), 422, "privacy_strict: invalid type: null, expected a boolean", false},
      {with_agent(R"(,"max_concurrency":"3")"), 422, "max_concurrency: invalid type: string \"3\", expected usize",
       false},
      {with_agent(R"(,"max_concurrency":2.0)"), 422, "max_concurrency: invalid type: floating point", false},
      {with_agent(R"(,"max_concurrency":1e1)"), 422, "max_concurrency: invalid type: floating point", false},
      {with_agent(R"(,"max_concurrency":-1)"), 422, "max_concurrency: invalid value: integer `-1`, expected usize",
       false},
      {with_agent(R"(,"context_size":4294967296)"), 422,
       "context_size: invalid value: integer `4294967296`, expected u32", false},
      {with_agent(R"(,"context_size":-1)"), 422, "context_size: invalid value: integer `-1`, expected u32", false},
      {with_agent(R"(,"spend_chunk_usd":"5")"), 422, "spend_chunk_usd: invalid type: string \"5\", expected f64",
       false},
      {R"({"goal":"g","agents":[{"key":"a","name":"A","role":"R","goal":"x"},{"key":"b","name":"B","goal":"y"}]})",
       422, "agents[1]: missing field `role`", false},
      {R"({"goal":"g","agents":[{"key":"a","name":"A","role":"R","goal":"x","depends_on":[5]}]})", 422,
       "agents[0].depends_on[0]: invalid type: integer `5`, expected a string", false},
      {R"({"goal":"g","agents":[["a","b","c"]]})", 422,
       "agents[0]: invalid length 3, expected struct AgentPlanBody with 6 elements", false},
      {R"({"goal":"g","agents":[7]})", 422, "agents[0]: invalid type: integer `7`, expected struct AgentPlanBody",
       false},
      {with_agent(R"(,"images":[{"media_type":"image/png"}])"), 422, "images[0]: missing field `data`", false},
      {R"(["g"])", 422, deserialize + "invalid length 1, expected struct CreateSessionBody with 15 elements", false},
      {R"(["g",[],[],3,null,null,[],[],false,null,null,null,null,null,[],16])", 400,
       "Failed to parse the request body as JSON: trailing characters", false},
      {R"({"goal":"g","agents":[],"x":[1,}])", 400, "Failed to parse the request body as JSON: ", false},
  };
  // Numbers are typed strictly: max_concurrency refuses 2.0 and 1e1 though both are whole. -1 is
  // refused for unsigned fields, and 4294967296, one past the u32 maximum, for context_size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto body = read<CreateSessionBody>(c.body);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.refusal().status, c.status);
    if (c.whole) {
      EXPECT_EQ(body.refusal().body, c.text);
    } else {
      EXPECT_THAT(body.refusal().body, HasSubstr(c.text));
      // For partial matches the prefix is still checked: 422 bodies must start with the
      // deserialize text, and 400 bodies with "Failed to parse".
      EXPECT_THAT(body.refusal().body, StartsWith(c.status == 422 ? deserialize : "Failed to parse"));
    }
  }
}

TEST(SessionBody, FollowUpAndSteerBodies) {
  // An empty message is accepted and kept as sent; the "{}" case below shows message is the
  // required field.
  auto only_message = read<ContinueSessionBody>(R"({"message":""})");
  ASSERT_TRUE(only_message);
  EXPECT_EQ(only_message->message, "");  // used as sent, may be empty
  EXPECT_TRUE(only_message->images.empty());
  EXPECT_FALSE(only_message->settings.model_class || only_message->settings.model_override ||
               only_message->permission || only_message->settings.reasoning_effort ||
               only_message->settings.context_size || only_message->settings.spend_chunk_usd);

  // Positional form with all eight values. The checks place model class third, permission fifth,
  // context size seventh and spend chunk eighth.
  auto full = read<ContinueSessionBody>(
      R"(["go on",[{"media_type":"image/png","data":"AA"}],"velkor-velto-1.0","m","bypass","low",1000,0.5])");
  ASSERT_TRUE(full) << full.refusal().body;
  EXPECT_EQ(full->images.size(), 1u);
  EXPECT_EQ(full->settings.model_class, "velkor-velto-1.0");
  EXPECT_EQ(full->permission, "bypass");
  EXPECT_EQ(full->settings.context_size, 1000u);
  EXPECT_EQ(full->settings.spend_chunk_usd, 0.5);

  struct Case {
    std::string body;
    std::string text;
  };
  const Case continue_cases[] = {
      {R"({"message":"m","images":null})", "images: invalid type: null, expected a sequence"},
      {"[]", "invalid length 0, expected struct ContinueSessionBody with 8 elements"},
      {"{}", "missing field `message`"},
  };
  for (const Case& c : continue_cases) {
    SCOPED_TRACE(c.body);
    auto body = read<ContinueSessionBody>(c.body);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.refusal().status, 422u);
    EXPECT_THAT(body.refusal().body, HasSubstr(c.text));
  }

  // Unknown fields such as "other" are ignored, and the message keeps its spaces.
  auto steer = read<SteerBody>(R"({"other":1,"message":" hi "})");
  ASSERT_TRUE(steer);
  EXPECT_EQ(steer->message, " hi ");  // trimmed by the route, not the reader
  // SteerBody has one field, so its positional form needs one value; a repeated key is refused as
  // in the other bodies.
  const Case steer_cases[] = {
      {"[]", "invalid length 0, expected struct SteerBody with 1 element"},
      {R"({"message":"a","message":"a"})", "duplicate field `message`"},
  };
  for (const Case& c : steer_cases) {
    SCOPED_TRACE(c.body);
    auto body = read<SteerBody>(c.body);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.refusal().status, 422u);
    EXPECT_THAT(body.refusal().body, HasSubstr(c.text));
  }
}

}  // namespace
}  // namespace morvaine::api_gateway
