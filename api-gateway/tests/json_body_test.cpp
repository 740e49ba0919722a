/*
 * Tests read_json_body through a synthetic POST. The local read helper sets an optional
 * Content-Type, wraps the body in a FixedBody and waits for the extractor with run_sync, getting
 * either a Body or a refusal with status, text and headers. Body and Agent describe their JSON
 * through field tables of Required, Defaulted and Optional rules, and their read_from_json
 * overloads dispatch on each field's index in that table. The cases pin the exact refusal messages
 * with line and column, the positional array form, skipping of unknown keys, the size limit and
 * the two path extractors.
 */
#include <gtest/gtest.h>

#include "http/extract.hpp"
#include "morvaine/testing/run_sync.hpp"

namespace morvaine::api_gateway {
namespace {

using platform::JsonFieldRule;
using platform::JsonFieldSpec;
using platform::JsonRecordSpec;
using platform::JsonValueReader;
using morvaine::testing::run_sync;

// A record shaped like the session bodies: a required text, a list of records with a
// list inside, an optional number and a defaulted flag.
struct Agent {
  std::string name;
  std::vector<std::string> depends_on;
};
// Indices passed to the read_record callback are positions in this array, so reordering it would
// swap which member each index fills.
constexpr JsonFieldSpec kAgentFields[] = {{"name", JsonFieldRule::Required},
                                          {"depends_on", JsonFieldRule::Defaulted}};
// The record name is what type-mismatch refusals print, as "ProbeBody" shows in the cases below.
constexpr JsonRecordSpec kAgentRecord{"AgentSpec", kAgentFields};
void read_from_json(JsonValueReader& r, Agent& out) {
  // The callback runs for each field present: index 0 fills name and index 1 fills depends_on. An
  // absent depends_on leaves the vector empty, as the object {"name":"c"} relies on.
  r.read_record(kAgentRecord, [&](std::size_t field, JsonValueReader& v) {
    if (field == 0) out.name = v.read_string();
    if (field == 1) v.read(out.depends_on);
  });
}

struct Body {
  std::string goal;
  std::vector<Agent> agents;
  std::optional<std::uint32_t> context_size;
  bool privacy_strict = false;
};
// The order here also fixes the positional form. That is why "[]" is refused as needing 4 elements
// and ["g",[],7] puts 7 in context_size.
constexpr JsonFieldSpec kBodyFields[] = {{"goal", JsonFieldRule::Required},
                                         {"agents", JsonFieldRule::Defaulted},
                                         {"context_size", JsonFieldRule::Optional},
                                         {"privacy_strict", JsonFieldRule::Defaulted}};
constexpr JsonRecordSpec kBody{"ProbeBody", kBodyFields};
void read_from_json(JsonValueReader& r, Body& out) {
  r.read_record(kBody, [&](std::size_t field, JsonValueReader& v) {
    switch (field) {
      case 0: out.goal = v.read_string(); break;
      case 1: v.read(out.agents); break;
      // read_u32 refuses anything above 4294967295, as the context_size case with 4294967296
      // shows.
      case 2: out.context_size = v.read_u32(); break;
      case 3: out.privacy_strict = v.read_bool(); break;
    }
  });
}

// Content-Type is added only when given, so nullopt means a request with no such header at all.
Extracted<Body> read(std::optional<std::string> content_type, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.target = "/probe";
  if (content_type) request.headers.add("Content-Type", *content_type);
  FixedBody source(std::move(body));
  RequestContext ctx(request, source);
  return run_sync(read_json_body<Body>(ctx));
}

TEST(JsonBody, ContentTypeIsCheckedFirst) {
  struct Case {
    std::optional<std::string> content_type;
    bool accepted;
  };
  // Only the media type matters: case is ignored, and so are parameters after a semicolon, even
  // with a space before it. Exactly application/json or a subtype ending in "+json" passes; other
  // suffixes, prefixes, a control byte or trailing words are refused with 415.
  const Case cases[] = {
      {std::nullopt, false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"json", false},
      {"application/json\x7f", false},
      {"application/json garbage", false},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON;Charset=\"UTF-8\"", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON ; q=1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("<none>"));
    auto r = read(c.content_type, R"({"goal":"g"})");
    EXPECT_EQ(static_cast<bool>(r), c.accepted);
    if (!r) {
      EXPECT_EQ(r.refusal().status, 415u);
      EXPECT_EQ(r.refusal().body, "Expected request with `Content-Type: application/json`");
    }
  }
}

TEST(JsonBody, RefusalsCarryStatusLocationAndPosition) {
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  // The prefixes name the two phases: text that is not JSON, refused with 400, and JSON that does
  // not fit Body, refused with 422.
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  // Positions name the last character examined: "{}" reports column 2 for the missing goal, an
  // empty body reports column 0, and nested failures carry a path such as agents[1].depends_on[2].
  // A byte-order mark is refused, and a duplicate key is only reached when the first value was
  // readable.
  const Case cases[] = {
      {"", 400, parse + "EOF while parsing a value at line 1 column 0"},
      {"  \n ", 400, parse + "EOF while parsing a value at line 2 column 1"},
      {"{", 400, parse + "EOF while parsing an object at line 1 column 1"},
      {"\xEF\xBB\xBF{}", 400, parse + "expected value at line 1 column 1"},
      {"{1:2}", 400, parse + "key must be a string at line 1 column 2"},
      // A malformed value under a key nobody reads is still refused, at its place.
      {R"({"goal":"g","x":07})", 400, parse + "x: invalid number at line 1 column 18"},
      {R"({"goal":"g","x":[1,{"deep":tru}]})", 400, parse + "x: expected ident at line 1 column 31"},
      {R"(["g",[],1,true,5])", 400, parse + "trailing characters at line 1 column 16"},
      {"{}", 422, data + "missing field `goal` at line 1 column 2"},
      {"null", 422, data + "invalid type: null, expected struct ProbeBody at line 1 column 4"},
      {"\"text\"", 422, data + "invalid type: string \"text\", expected struct ProbeBody at line 1 column 6"},
      {"[]", 422, data + "invalid length 0, expected struct ProbeBody with 4 elements at line 1 column 2"},
      {R"({"goal":"a","goal":"b"})", 422, data + "duplicate field `goal` at line 1 column 18"},
      {R"({"goal":null,"goal":"b"})", 422, data + "goal: invalid type: null, expected a string at line 1 column 12"},
      {R"({"goal":"g","context_size":4294967296})", 422,
       data + "context_size: invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"goal":"g","agents":[{"name":"a"},{"name":"b","depends_on":["x","y",3]}]})", 422,
       data + "agents[1].depends_on[2]: invalid type: integer `3`, expected a string at line 1 column 70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read("application/json", c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.refusal().status, c.status);
    EXPECT_EQ(r.refusal().body, c.text);
    EXPECT_EQ(r.refusal().headers.find("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(JsonBody, ReadsObjectAndPositionalFormsAndIgnoresWhatFollows) {
  auto object = read("application/json",
                     R"({"Goal":1,"g\u006fal":"fix it","x":{"y":[null,{"z":[]}]},"agents":[["a",["b"]],{"name":"c"}]} trailing {)");
  ASSERT_TRUE(object) << object.refusal().body;
  EXPECT_EQ(object->goal, "fix it");
  ASSERT_EQ(object->agents.size(), 2u);
  EXPECT_EQ(object->agents[0].depends_on, std::vector<std::string>{"b"});
  EXPECT_EQ(object->agents[1].name, "c");
  EXPECT_FALSE(object->context_size);

  // Three positional elements fill goal, agents and context_size, leaving privacy_strict at its
  // default.
  auto positional = read("application/json", R"(["g",[],7])");
  ASSERT_TRUE(positional) << positional.refusal().body;
  EXPECT_EQ(positional->context_size, 7u);
}

TEST(JsonBody, UnknownKeysMayNestDeeperThanAnyStack) {
  // A million levels under a key nobody reads: skipped without recursion.
  const std::size_t depth = 1'000'000;
  // Two million brackets plus the wrapper stay within kBodyLimit, as the next line checks, so this
  // case tests depth and not size.
  std::string body = R"({"goal":"g","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  ASSERT_LE(body.size(), kBodyLimit);
  auto r = read("application/json", body);
  ASSERT_TRUE(r) << r.refusal().body;
  EXPECT_EQ(r->goal, "g");
}

TEST(JsonBody, TwoMebibytesAreReadOneByteMoreIsRefused) {
  const std::string prefix = R"({"goal":")";
  const std::string suffix = R"("})";
  // The prefix is 9 bytes and the suffix 2, so kBodyLimit - 11 filler bytes make the body exactly
  // 2,097,152 bytes.
  std::string exact = prefix + std::string(kBodyLimit - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(exact.size(), 2'097'152u);
  auto ok = read("application/json", exact);
  ASSERT_TRUE(ok) << ok.refusal().body;
  EXPECT_EQ(ok->goal.size(), kBodyLimit - prefix.size() - suffix.size());

  // A single trailing space, harmless as JSON, takes the body one byte past the limit and is
  // refused with 413.
  auto too_long = read("application/json", exact + " ");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.refusal().status, 413u);
  EXPECT_EQ(too_long.refusal().body, "Failed to buffer the request body: length limit exceeded");
}

TEST(PathParams, UuidAndText) {
  HttpRequest request;
  request.method = "GET";
  Router router;
  std::vector<std::string> seen;
  // Each handler returns the extractor's refusal unchanged, so the table sees its status and body
  // directly.
  router.get("/s/:id", [&](RequestContext& ctx) -> boost::asio::awaitable<HttpResponse> {
    auto id = path_uuid(ctx, "id");
    if (!id) co_return std::move(id.refusal());
    co_return HttpResponse::text(200, platform::to_string(*id));
  });
  router.get("/r/:request_id", [&](RequestContext& ctx) -> boost::asio::awaitable<HttpResponse> {
    auto text = path_text(ctx, "request_id");
    if (!text) co_return std::move(text.refusal());
    co_return HttpResponse::text(200, *text);
  });
  struct Case {
    const char* target;
    unsigned status;
    const char* body_prefix;
  };
  // path_uuid accepts upper case, no hyphens, percent-encoded braces and a urn:uuid: prefix, and
  // echoes the lowercase hyphenated form. path_text percent-decodes, and "%FF", which decodes to
  // invalid UTF-8, is refused with 400 like a malformed uuid.
  const Case cases[] = {
      {"/s/0f8fad5b-d9cb-469f-a165-70867728950e", 200, "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"/s/0F8FAD5B-D9CB-469F-A165-70867728950E", 200, "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"/s/0f8fad5bd9cb469fa16570867728950e", 200, "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"/s/%7B0f8fad5b-d9cb-469f-a165-70867728950e%7D", 200, "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"/s/urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", 200, "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"/s/not-a-uuid", 400, "Invalid URL: "},
      {"/s/0f8fad5b-d9cb-469f-a165-70867728950", 400, "Invalid URL: "},
      {"/r/q%20one", 200, "q one"},
      {"/r/%FF", 400, "Invalid URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    request.target = c.target;
    FixedBody body;
    const auto r = run_sync(router.handle(request, body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body;
  }
}

}  // namespace
}  // namespace morvaine::api_gateway
