// The JSON forms of the MCP records: the envelopes the client writes and reads, and the
// result records read from a reply's parsed `result`.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "morvaine/mcp/jsonrpc.hpp"
#include "morvaine/mcp/protocol.hpp"

namespace morvaine::mcp {
namespace {

using platform::parse_json;

// Parses a fixture literal and throws the parser's error text on failure, so a malformed fixture
// stops the test with a readable message instead of feeding a bad value into the check that
// follows.
Json json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) throw std::runtime_error(value.error().to_string());
  return std::move(*value);
}

//! The error text of reading `text` as a `T` from its parsed value, or "ok".
template <typename T>
std::string read_error(std::string_view text) {
  // Reads from an already parsed value, so the returned message has no "at line N column M"
  // suffix, unlike the text reads in the envelope tests; "ok" stands for success so a failure and
  // a success compare in one EXPECT_EQ.
  auto read = platform::read_json_value_as<T>(json(text));
  return read ? "ok" : read.error().message;
}

// Both views point at string literals, so cases built in braced lists stay valid for the whole
// test.
struct Case {
  std::string_view input;
  std::string_view expected;  // "ok" or the error text
};

// Uses EXPECT rather than ASSERT so every case runs and reports, and SCOPED_TRACE tags each
// failure with the input that caused it.
template <typename T>
void expect_reads(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_error<T>(c.input), c.expected);
  }
}

// Envelopes are written with no spaces and members in the order jsonrpc, id, method, params; a
// nullopt params is left out entirely, while Json(nullptr) is written as "params":null.
TEST(JsonRpcEnvelopes, WritesCompactMembersInOrder) {
  EXPECT_EQ(write_rpc_request({7, "tools/list", std::nullopt}), R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  EXPECT_EQ(write_rpc_request({0, "x", Json::object()}), R"({"jsonrpc":"2.0","id":0,"method":"x","params":{}})");
  // The largest u64 id must come out digit for digit with no rounding, and the quote and backslash
  // in the method are escaped in the output.
  EXPECT_EQ(write_rpc_request({18446744073709551615ull, "a\"b\\c", Json(nullptr)}),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"a\"b\\c","params":null})");
  // Object keys inside params come out sorted ("z","a" becomes "a","z"; "name","arguments" becomes
  // "arguments","name") while array order is kept, so [2,1] stays [2,1].
  EXPECT_EQ(write_rpc_request({3, "tools/call", json(R"({"name":"echo","arguments":{"z":1,"a":[2,1]}})")}),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"a":[2,1],"z":1},"name":"echo"}})");
  // A notification has no id member at all.
  EXPECT_EQ(write_rpc_notification({"notifications/initialized", std::nullopt}),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(write_rpc_notification({"n", json("[1]")}), R"({"jsonrpc":"2.0","method":"n","params":[1]})");
}

// A member whose value is null reads as absent, unknown members such as "extra" and "more" are
// ignored, and the "1.0" version string is accepted without complaint.
TEST(JsonRpcEnvelopes, ReadsIncomingWithNullAsAbsent) {
  auto reply = read_incoming(R"( {"jsonrpc":"1.0","id":"7","result":null,"method":null,"extra":{"a":[1]},
                                   "error":{"code":-32601,"message":"M","data":{"x":1},"more":true}} )");
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->id, Json("7"));  // a string id stays a string
  EXPECT_FALSE(reply->result);
  EXPECT_FALSE(reply->method);
  ASSERT_TRUE(reply->error);
  EXPECT_EQ(reply->error->code, -32601);
  EXPECT_EQ(reply->error->message, "M");
  EXPECT_EQ(reply->error->data, json(R"({"x":1})"));

  // The array form fills fields by position, id first and method second; trailing fields left out
  // read as absent.
  auto positional = read_incoming(R"([1,"ping"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->id, Json(1));
  EXPECT_EQ(positional->method, "ping");
  EXPECT_FALSE(positional->params || positional->result || positional->error);

  // An empty array is a valid envelope with every field absent.
  auto empty = read_incoming("[]");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->id || empty->method);
}

TEST(JsonRpcEnvelopes, IncomingReadErrors) {
  // Positions count from 1; in {"id":1,"id":1} column 12 is the closing quote of the second key,
  // and in {"error":{}} column 11 is the inner closing brace. 9223372036854775808 is one past the
  // i64 maximum, so it fails as an invalid value rather than an invalid type. The array form of an
  // envelope takes at most five elements, so in the six-element case the error points at the 6 in
  // column 23. The blank input "  " ends at column 2.
  const Case cases[] = {
      {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
      {R"({"method":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"error":{"message":"m"}})", "missing field `code` at line 1 column 24"},
      {R"({"error":{}})", "missing field `code` at line 1 column 11"},
      {R"({"error":{"code":1}})", "missing field `message` at line 1 column 19"},
      {R"({"error":{"code":1.5,"message":"m"}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 20"},
      {R"({"error":{"code":9223372036854775808,"message":"m"}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {R"({"error":[]})", "invalid length 0, expected struct RpcError with 3 elements at line 1 column 11"},
      {R"({"error":[1]})", "invalid length 1, expected struct RpcError with 3 elements at line 1 column 12"},
      {R"({"error":"x"})", "invalid type: string \"x\", expected struct RpcError at line 1 column 12"},
      {R"([1,"m",null,null,null,6])", "trailing characters at line 1 column 23"},
      {R"("hello")", "invalid type: string \"hello\", expected struct Incoming at line 1 column 7"},
      {R"({"id":1} {"id":2})", "trailing characters at line 1 column 10"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
  };
  // ASSERT_FALSE stops the case before error() is called on a read that unexpectedly succeeded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = read_incoming(c.input);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.expected);
  }
  // The error's array form needs code and message, while data may be left off; [] and [1] fail
  // because one of the first two is missing.
  auto array_error = read_incoming(R"({"error":[-1,"m"]})");
  ASSERT_TRUE(array_error);
  EXPECT_EQ(array_error->error, (RpcError{-1, "m", std::nullopt}));
}

// The "type" member picks the variant and unknown members such as "_meta" are ignored; an image
// with no data reads as an empty string.
TEST(ContentBlocks, ReadsEachVariant) {
  auto text = platform::read_json_value_as<Content>(json(R"({"type":"text","text":"hi","_meta":{"a":1}})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<Content::Text>(text->block).text, "hi");

  auto image = platform::read_json_value_as<Content>(json(R"({"type":"image"})"));
  ASSERT_TRUE(image);
  EXPECT_EQ(std::get<Content::Image>(image->block).data, "");

  auto resource = platform::read_json_value_as<Content>(json(R"({"type":"resource","resource":"s"})"));
  ASSERT_TRUE(resource);
  EXPECT_EQ(std::get<Content::Resource>(resource->block).resource, Json("s"));
  // A resource block with no "resource" member reads as JSON null rather than failing.
  auto bare_resource = platform::read_json_value_as<Content>(json(R"({"type":"resource"})"));
  EXPECT_TRUE(std::get<Content::Resource>(bare_resource->block).resource.is_null());

  // In a resource link a null name reads as absent.
  auto link = platform::read_json_value_as<Content>(
      json(R"({"type":"resource_link","uri":"u","name":null,"mimeType":"m","description":"d"})"));
  ASSERT_TRUE(link);
  EXPECT_EQ(std::get<Content::ResourceLink>(link->block).uri, "u");
  EXPECT_FALSE(std::get<Content::ResourceLink>(link->block).name);

  // Tag matching is case sensitive, so "Text" and "" fall to Unknown just as "video" does, and any
  // extra members on an unknown block are accepted.
  for (std::string_view unknown : {R"({"type":"video","x":1})", R"({"type":"Text"})", R"({"type":""})"}) {
    auto read = platform::read_json_value_as<Content>(json(unknown));
    ASSERT_TRUE(read) << unknown;
    EXPECT_TRUE(std::holds_alternative<Content::Unknown>(read->block));
  }

  // The array form puts the tag first and the variant's fields after it.
  auto positional = platform::read_json_value_as<Content>(json(R"(["text","done"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(std::get<Content::Text>(positional->block).text, "done");
  auto audio = platform::read_json_value_as<Content>(json(R"(["audio","AAAA"])"));
  ASSERT_TRUE(audio);
  EXPECT_EQ(std::get<Content::Audio>(audio->block).data, "AAAA");
}

// An image's mimeType defaults when missing, yet an explicit null is refused. ["image"] succeeds
// because every image field has a default, while ["text"] fails because text is required. In array
// form an unknown tag takes zero fields, so ["video","x"] fails even though the object form
// ignores extra members.
TEST(ContentBlocks, ReadErrors) {
  expect_reads<Content>({
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"image","mimeType":null})", "invalid type: null, expected a string"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"text":"a"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"(["text"])", "invalid length 0, expected struct variant Content::Text with 1 element"},
      {R"(["image"])", "ok"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["video","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum Content"},
  });
}

// Every member has a default: no content, is_error false, structured content absent.
TEST(CallToolResults, DefaultsAndErrors) {
  auto empty = platform::read_json_value_as<CallToolResult>(json("{}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->content.empty());
  EXPECT_FALSE(empty->is_error);
  EXPECT_FALSE(empty->structured_content);

  // Only structuredContent treats null as absent; a null isError or content is refused, and an
  // error in one content element fails the whole result. The array form takes at most three
  // elements.
  expect_reads<CallToolResult>({
      {R"({"structuredContent":null})", "ok"},
      {R"({"isError":null})", "invalid type: null, expected a boolean"},
      {R"({"content":null})", "invalid type: null, expected a sequence"},
      {R"({"content":[{"type":"text","text":"a"},{"text":"b"}]})", "missing field `type`"},
      {R"([[],true,null,1])", "invalid length 4, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct CallToolResult"},
  });
}

// A capability counts as present for any non-null value, including {} and false; null and a
// missing key both read as absent.
TEST(InitializeResults, ReadsCapabilitiesByPresence) {
  auto result = platform::read_json_value_as<InitializeResult>(json(
      R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{},"resources":null,"prompts":false},
          "serverInfo":{"name":"x","version":"1","title":"T"},"instructions":"i"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->protocol_version, "2025-06-18");
  EXPECT_TRUE(result->capabilities.tools);
  EXPECT_FALSE(result->capabilities.resources);
  EXPECT_TRUE(result->capabilities.prompts);  // false is present
  EXPECT_FALSE(result->capabilities.logging);
  EXPECT_EQ(result->server_info.name, "x");

  // The array form reads protocolVersion first.
  auto positional = platform::read_json_value_as<InitializeResult>(json(R"(["v"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->protocol_version, "v");

  // {} succeeds, so every top-level member has a default, yet a null capabilities object is
  // refused even though null inside it means absent.
  expect_reads<InitializeResult>({
      {"{}", "ok"},
      {R"({"serverInfo":{"name":"x","version":null}})", "invalid type: null, expected a string"},
      {R"({"capabilities":null})", "invalid type: null, expected struct ServerCapabilities"},
      {R"({"serverInfo":"x"})", "invalid type: string \"x\", expected struct ServerInfo"},
      {R"(["v",{},{},4])", "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct InitializeResult"},
  });
}

// A tool's schema key can be either "inputSchema" or "input_schema", and its value is kept as
// whatever JSON was given, so 7 is accepted. The array form runs name, title, description, schema.
TEST(CatalogueRecords, ToolPages) {
  auto page = platform::read_json_value_as<ToolsListResult>(json(
      R"({"tools":[{"name":"a","input_schema":{"type":"object"},"annotations":{}},["b"],["c",null,"d",7]],
          "nextCursor":"n2"})"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->tools.size(), 3u);
  EXPECT_EQ(page->tools[0].input_schema, json(R"({"type":"object"})"));
  EXPECT_EQ(page->tools[1].name, "b");
  EXPECT_FALSE(page->tools[1].title || page->tools[1].input_schema);
  EXPECT_EQ(page->tools[2].description, "d");
  EXPECT_EQ(page->tools[2].input_schema, Json(7));
  EXPECT_EQ(page->next_cursor, "n2");

  // Giving both schema spellings is reported as a duplicate under the "inputSchema" name. A tool
  // in array form needs at least its name, and five elements is one too many.
  expect_reads<ToolsListResult>({
      {"{}", "ok"},
      {"[]", "ok"},
      {R"({"nextCursor":null})", "ok"},
      {R"({"nextCursor":1})", "invalid type: integer `1`, expected a string"},
      {R"({"tools":{}})", "invalid type: map, expected a sequence"},
      {R"({"tools":[{"name":"a"},{"title":"b"}]})", "missing field `name`"},
      {R"({"tools":["x"]})", "invalid type: string \"x\", expected struct ToolDef"},
      {R"({"tools":[{"name":"a","inputSchema":{},"input_schema":{}}]})", "duplicate field `inputSchema`"},
      {R"({"tools":[{"name":"a","title":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"tools":[{"name":null}]})", "invalid type: null, expected a string"},
      {R"({"tools":[[]]})", "invalid length 0, expected struct ToolDef with 4 elements"},
      {R"({"tools":[["a",null,null,null,5]]})", "invalid length 5, expected fewer elements in array"},
  });
}

// A resource needs only uri; name defaults to empty, and size is an optional u64 that accepts the
// full range up to 18446744073709551615 but refuses negatives, fractions and numeric strings.
TEST(CatalogueRecords, ResourcesTemplatesAndPrompts) {
  auto resources = platform::read_json_value_as<ResourcesListResult>(json(R"({"resources":[{"uri":"u"}]})"));
  ASSERT_TRUE(resources);
  EXPECT_EQ(resources->resources[0].name, "");
  EXPECT_FALSE(resources->resources[0].size);
  expect_reads<ResourcesListResult>({
      {R"({"resources":[{"uri":"u","size":0},{"uri":"v","size":18446744073709551615},{"uri":"w","size":null}]})",
       "ok"},
      {R"({"resources":[{"uri":"u","size":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"resources":[{"uri":"u","size":1.5}]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"resources":[{"uri":"u","size":"10"}]})", "invalid type: string \"10\", expected u64"},
      {R"({"resources":[{"uri":"u","name":null}]})", "invalid type: null, expected a string"},
      {R"({"resources":[{"uriTemplate":"u"}]})", "missing field `uri`"},
  });
  // A template requires uriTemplate, and a plain uri does not stand in for it.
  expect_reads<ResourceTemplatesListResult>({
      {R"({"resourceTemplates":[{"uriTemplate":"a/{x}","mimeType":"t"}]})", "ok"},
      {R"({"resourceTemplates":[{"uri":"a"}]})", "missing field `uriTemplate`"},
  });

  // An argument's required flag defaults to false and unknown keys are ignored; a prompt with no
  // arguments gets an empty list, but an explicit null list is refused.
  auto prompts = platform::read_json_value_as<PromptsListResult>(
      json(R"({"prompts":[{"name":"p","arguments":[{"name":"a","x":1},{"name":"b","required":true}]},{"name":"q"}]})"));
  ASSERT_TRUE(prompts);
  ASSERT_EQ(prompts->prompts[0].arguments.size(), 2u);
  EXPECT_FALSE(prompts->prompts[0].arguments[0].required);
  EXPECT_TRUE(prompts->prompts[0].arguments[1].required);
  EXPECT_TRUE(prompts->prompts[1].arguments.empty());
  expect_reads<PromptsListResult>({
      {R"({"prompts":[{"name":"p","arguments":null}]})", "invalid type: null, expected a sequence"},
      {R"({"prompts":[{"name":"p","arguments":[{"name":"a","required":null}]}]})",
       "invalid type: null, expected a boolean"},
      {R"({"prompts":[{"name":"p","arguments":[{"name":"a","required":"yes"}]}]})",
       "invalid type: string \"yes\", expected a boolean"},
  });
}

// 10000 tools are read with no cap and in order, so the last entry is still "t9999".
TEST(CatalogueRecords, LongPagesReadWhole) {
  Json tools = Json::array();
  for (int i = 0; i < 10000; ++i) tools.push_back(Json{{"name", "t" + std::to_string(i)}});
  auto page = platform::read_json_value_as<ToolsListResult>(Json{{"tools", tools}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->tools.size(), 10000u);
  EXPECT_EQ(page->tools[9999].name, "t9999");
}

// A message reads in object or array form; role may be left out but not set to null, and content
// is required.
TEST(PromptAndResourceResults, ReadsAndRefuses) {
  auto prompt = platform::read_json_value_as<PromptGetResult>(json(
      R"({"description":"d","messages":[{"role":"system","content":{"type":"text","text":"a"}},
                                        ["assistant",{"type":"text","text":"b"}]]})"));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->messages[0].role, "system");
  EXPECT_EQ(prompt->messages[1].role, "assistant");
  expect_reads<PromptGetResult>({
      {"{}", "ok"},
      {"[]", "ok"},
      {R"({"messages":[{"content":{"type":"text","text":"a"}}]})", "ok"},
      {R"({"messages":[{"role":null,"content":{"type":"text","text":"a"}}]})", "invalid type: null, expected a string"},
      {R"({"messages":[{"role":"user"}]})", "missing field `content`"},
      {R"({"messages":[["user"]]})", "invalid length 1, expected struct PromptMessage with 2 elements"},
      {R"({"messages":[[]]})", "invalid length 1, expected struct PromptMessage with 2 elements"},
      {R"({"messages":null})", "invalid type: null, expected a sequence"},
      {R"({"messages":["x"]})", "invalid type: string \"x\", expected struct PromptMessage"},
      {R"({"messages":[{"role":"user","content":{"type":"text"}}]})", "missing field `text`"},
  });

  // blob is kept exactly as given, with no base64 check, so "!!notbase64" reads back as is. An
  // empty object or an empty array entry yields a record with an empty uri.
  auto resource = platform::read_json_value_as<ResourceReadResult>(
      json(R"({"contents":[{"uri":"u","mimeType":"m","text":"t","blob":"!!notbase64"},{},[]]})"));
  ASSERT_TRUE(resource);
  ASSERT_EQ(resource->contents.size(), 3u);
  EXPECT_EQ(resource->contents[0].blob, "!!notbase64");
  EXPECT_EQ(resource->contents[0].text, "t");
  EXPECT_EQ(resource->contents[1].uri, "");
  expect_reads<ResourceReadResult>({
      {"{}", "ok"},
      {R"({"contents":null})", "invalid type: null, expected a sequence"},
      {R"({"contents":[{"uri":null}]})", "invalid type: null, expected a string"},
      {R"({"contents":[{"uri":"u","text":null}]})", "ok"},
  });
}

// read_mcp_result adds "protocol error: bad <name> result: " in front of the read message, using
// its second argument as the name; as with any read from a parsed value, no position is included.
TEST(McpResults, ReadFailureIsAProtocolError) {
  auto bad = read_mcp_result<InitializeResult>(Json("x"), "initialize");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "protocol error: bad initialize result: invalid type: string \"x\", expected struct InitializeResult");
}

}  // namespace
}  // namespace morvaine::mcp
