// The client core against a real MCP server written by others: the npm package
// @modelcontextprotocol/server-everything over stdio, installed by
// scripts/install-deps.sh from tests/peers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mcp_test_support.hpp"
#include "morvaine/mcp/render.hpp"
#include "morvaine/mcp/stdio_transport.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::mcp {
namespace {

namespace fs = std::filesystem;
using testing::json;
using morvaine::testing::run_on;

using testing::kEverything;
using testing::node_program;

// Spawns a fresh peer process for each test and wires a client over its standard streams. TearDown
// then checks that the peer's whole process group has ended.
class EverythingServerTest : public ::testing::Test {
 protected:
  // Executor 0 runs the test's coroutines through run(); executor 1 is the one handed to the
  // transport at spawn.
  platform::Runtime runtime{2, 1};
  // Both the child's working directory and the single root the handler advertises, so
  // get-roots-list must report it as a file URL.
  morvaine::testing::TempDir root{"mcp-root"};
  // Shared slots that the handler consults for elicitation and sampling; SetUp fills both before
  // the handler is installed.
  std::shared_ptr<HandlerSlots> slots = std::make_shared<HandlerSlots>();
  std::shared_ptr<testing::ScriptedElicitation> elicitation = std::make_shared<testing::ScriptedElicitation>();
  // Every sampling request gets this fixed reply, so the test can find its text and model string
  // in the tool's rendered output.
  std::shared_ptr<testing::ScriptedSampling> sampling =
      std::make_shared<testing::ScriptedSampling>(SamplingResult{"sampled answer", "velkor-vant-1.0", false});
  std::shared_ptr<StdioTransport> transport;
  std::unique_ptr<McpClient> client;

  void SetUp() override {
    // An ASSERT here stops the test before any spawn when the peer is absent; transport then stays
    // null and TearDown returns early.
    ASSERT_TRUE(fs::exists(kEverything)) << "npm peer missing: run scripts/install-deps.sh";
    slots->set_elicitation_handler(elicitation);
    slots->set_sampling_handler(sampling);
    platform::SpawnOptions options;
    options.program = node_program();
    options.args = {kEverything.string(), "stdio"};
    options.working_dir = root.path();
    // Spawned on executor 1 so the transport's reads run apart from the coroutines that run()
    // starts on executor 0.
    auto started = StdioTransport::spawn(runtime.executor_at(1), options);
    ASSERT_TRUE(started) << started.error().to_string();
    transport = *started;
    // The client is created before the handler because the handler takes the client's
    // catalog_changed flag, which the catalogue test reads later.
    client = std::make_unique<McpClient>("everything", transport);
    // The handler must be in place before initialize, since the server sends sampling, elicitation
    // and roots requests back over the same stream during tool calls.
    run(transport->set_handler(std::make_shared<ClientHandler>(std::vector<fs::path>{root.path()}, "everything",
                                                               client->catalog_changed, slots)));
  }

  void TearDown() override {
    // Null when SetUp failed before the spawn succeeded, so there is no group to check.
    if (!transport) return;
    // The pid is read before the transport is released, because it cannot be read afterwards; it
    // is then used as the group id for group_gone.
    const int group = transport->pid();
    // The client goes first, then the transport; after both are released, group_gone must find the
    // child's process group ended.
    client.reset();
    transport.reset();
    EXPECT_TRUE(testing::group_gone(group));
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    // Blocks the test thread until the coroutine finishes on executor 0, then returns its value.
    return run_on(runtime.executor_at(0), std::move(body));
  }

  // A raw JSON-RPC call; any McpError becomes an exception, so a failure aborts the test with the
  // error's display text.
  Json call(std::string method, std::optional<Json> params = std::nullopt) {
    auto result = run(client->request(std::move(method), std::move(params)));
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }

  InitializeResult initialize() {
    // Each announced capability opens one of the callback paths that the sampling, elicitation and
    // roots test drives.
    const Json params = json(R"({"protocolVersion":"2025-06-18",
        "capabilities":{"roots":{"listChanged":true},"elicitation":{},"sampling":{}},
        "clientInfo":{"name":"morvaine","version":"0.1.0"}})");
    auto result = read_mcp_result<InitializeResult>(call("initialize", params), "initialize");
    if (!result) throw std::runtime_error(result.error().to_string());
    // Sent only after the initialize result has been read, which completes the handshake before
    // any test request goes out.
    auto sent = run(transport->notify({"notifications/initialized", std::nullopt}));
    if (!sent) throw std::runtime_error(sent.error().to_string());
    return *result;
  }

  //! Every page of a list call, following `nextCursor`.
  template <typename Page, typename Item>
  std::vector<Item> list_all(const std::string& method, std::vector<Item> Page::*items) {
    // Collects the items of every page, following `nextCursor`. The cursor starts empty, so the
    // first page is requested without params. For example, a page with nextCursor "c1" followed by
    // one without a cursor takes two calls, the second sending {"cursor":"c1"}.
    std::vector<Item> all;
    std::optional<std::string> cursor;
    do {
      std::optional<Json> params;
      if (cursor) params = Json{{"cursor", *cursor}};
      auto page = read_mcp_result<Page>(call(method, params), method);
      if (!page) throw std::runtime_error(page.error().to_string());
      // items is a pointer to a member, so the same loop serves tools, resources, templates and
      // prompts; items are moved out of the parsed page.
      for (auto& item : (*page).*items) all.push_back(std::move(item));
      cursor = page->next_cursor;
    } while (cursor);
    return all;
  }

  CallToolResult call_tool(std::string name, Json arguments = Json::object()) {
    // arguments defaults to an empty object, so a tool without inputs still receives an arguments
    // field.
    auto result = read_mcp_result<CallToolResult>(call("tools/call", Json{{"name", name}, {"arguments", arguments}}),
                                                   "tools/call");
    if (!result) throw std::runtime_error(result.error().to_string());
    return *result;
  }
};

TEST_F(EverythingServerTest, CatalogueToolsResourcesAndPrompts) {
  const InitializeResult init = initialize();
  // This is the name the server reports about itself, not the "everything" name the client was
  // given.
  EXPECT_EQ(init.server_info.name, "mcp-servers/everything");
  EXPECT_FALSE(init.protocol_version.empty());
  EXPECT_TRUE(init.capabilities.tools && init.capabilities.resources && init.capabilities.prompts);

  const auto tools = list_all("tools/list", &ToolsListResult::tools);
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.name);
  for (std::string_view expected : {"echo", "get-sum", "get-tiny-image", "trigger-sampling-request",
                                    "trigger-elicitation-request"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  // Registering the tools that depend on our capabilities announced a list change,
  // which came before the reply to the listing.
  EXPECT_TRUE(client->catalog_changed->load());

  const auto resources = list_all("resources/list", &ResourcesListResult::resources);
  ASSERT_FALSE(resources.empty());
  const auto templates = list_all("resources/templates/list", &ResourceTemplatesListResult::resource_templates);
  ASSERT_FALSE(templates.empty());
  const auto prompts = list_all("prompts/list", &PromptsListResult::prompts);
  ASSERT_FALSE(prompts.empty());

  auto read = read_mcp_result<ResourceReadResult>(call("resources/read", Json{{"uri", resources.front().uri}}),
                                                  "resources/read");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(render_resource_contents(read->contents).empty());
  // A fixed blob URI from the server's demo set; its rendering must start with a binary marker
  // rather than the raw data.
  auto blob = read_mcp_result<ResourceReadResult>(call("resources/read", Json{{"uri", "demo://resource/dynamic/blob/1"}}),
                                                  "resources/read");
  ASSERT_TRUE(blob) << blob.error().to_string();
  EXPECT_TRUE(render_resource_contents(blob->contents).starts_with("[binary ")) << render_resource_contents(blob->contents);

  auto prompt = read_mcp_result<PromptGetResult>(call("prompts/get", Json{{"name", "simple-prompt"}}), "prompts/get");
  ASSERT_TRUE(prompt) << prompt.error().to_string();
  EXPECT_EQ(render_prompt_messages(prompt->messages), "This is a simple prompt without arguments.");

  // A prompt the server lacks must come back as a server-side JSON-RPC error, not as a transport
  // or protocol failure.
  auto missing = run(client->request("prompts/get", Json{{"name", "no-such-prompt"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), McpError::Kind::Server);
}

TEST_F(EverythingServerTest, ToolCallsRenderAsText) {
  initialize();
  // For a result made of a single text part, the rendering is exactly that text.
  EXPECT_EQ(render_tool_content(call_tool("echo", json(R"({"message":"hello"})"))), "Echo: hello");
  EXPECT_EQ(render_tool_content(call_tool("get-sum", json(R"({"a":2,"b":3})"))), "The sum of 2 and 3 is 5.");

  const CallToolResult image = call_tool("get-tiny-image");
  // Text and image parts render in order, one per line, with the image shown only as a bracketed
  // media type.
  EXPECT_EQ(render_tool_content(image),
            "Here's the image you requested:\n[image image/png]\nThe image above is the MCP logo.");
  // The image itself is reached through pick_tool_images rather than through the rendered text.
  const auto images = pick_tool_images(image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].media_type, "image/png");

  const std::string reference = render_tool_content(call_tool("get-resource-reference"));
  // An embedded resource renders on its own line as a bracketed block that contains its URI.
  EXPECT_NE(reference.find("\n[resource {"), std::string::npos) << reference;
  EXPECT_NE(reference.find("demo://resource/dynamic/text/1"), std::string::npos) << reference;
  const std::string links = render_tool_content(call_tool("get-resource-links", json(R"({"count":2})")));
  EXPECT_NE(links.find("\n[resource "), std::string::npos) << links;
}

TEST_F(EverythingServerTest, SamplingElicitationAndRootsReachTheHandlers) {
  initialize();
  const std::string sampled =
      render_tool_content(call_tool("trigger-sampling-request", json(R"({"prompt":"say hi","maxTokens":50})")));
  EXPECT_NE(sampled.find("sampled answer"), std::string::npos) << sampled;
  EXPECT_NE(sampled.find("velkor-vant-1.0"), std::string::npos) << sampled;
  // The handler saw exactly one request, tagged with the name the client was constructed with.
  const auto requests = sampling->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "everything");
  // maxTokens from the tool arguments is carried through into the sampling request.
  EXPECT_EQ(requests[0].second.max_tokens, 50u);
  EXPECT_EQ(requests[0].second.system_prompt, "You are a helpful test server.");
  ASSERT_EQ(requests[0].second.messages.size(), 1u);
  EXPECT_NE(requests[0].second.messages[0].text.find("say hi"), std::string::npos);

  // The reply is queued before the call, because the server asks during the tool call and waits
  // for the answer before replying.
  elicitation->queue({ElicitAction::Accept, json(R"({"name":"Ana Example","check":true})")});
  const std::string elicited = render_tool_content(call_tool("trigger-elicitation-request"));
  EXPECT_NE(elicited.find("Ana Example"), std::string::npos) << elicited;
  const auto asked = elicitation->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Please provide inputs for the following fields:");
  EXPECT_TRUE(asked[0].schema["properties"].contains("name"));

  const std::string roots = render_tool_content(call_tool("get-roots-list"));
  // The handler was given root.path(), so the server's listing shows that path as a file URL.
  EXPECT_NE(roots.find("file://" + root.path().string()), std::string::npos) << roots;
}

}  // namespace
}  // namespace morvaine::mcp
