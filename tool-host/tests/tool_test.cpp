// The tool interface and its results.
#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::tool_host {
namespace {

using testing::FakeTool;

// Each kind's factory puts a fixed label and ": " before the detail. The last case shows that an
// empty detail still keeps the label and its trailing space.
TEST(ToolError, DisplaysItsKindTextWithTheDetail) {
  struct Case {
    ToolError error;
    std::string_view shown;
  };
  const Case cases[] = {
      {ToolError::not_found("grep2"), "tool not found: grep2"},
      {ToolError::invalid_args("missing field `path`"), "invalid arguments: missing field `path`"},
      {ToolError::io("permission denied"), "io error: permission denied"},
      {ToolError::execution("boom"), "execution error: boom"},
      {ToolError::path_escape("../x"), "path escapes workspace root: ../x"},
      {ToolError::not_found(""), "tool not found: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.shown);
}

// with_diff takes the output as an rvalue and gives it back. A second call replaces the first path
// and text outright. Fields set before the calls (text, ok, running) pass through unchanged, and
// images stays empty.
TEST(ToolOutput, WithDiffReplacesAnEarlierDiffAndKeepsTheRest) {
  ToolOutput out = ToolOutput::of("wrote", false);
  out.running = true;
  out = std::move(out).with_diff("a.txt", "first");
  out = std::move(out).with_diff("b.txt", "second");
  ASSERT_TRUE(out.diff);
  EXPECT_EQ(out.diff->path, "b.txt");
  EXPECT_EQ(out.diff->unified, "second");
  EXPECT_EQ(out.text, "wrote");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.running);
  EXPECT_TRUE(out.images.empty());
}

// The fake tool does not override progress reporting. So call_with_progress gives the plain call's
// result and gives up the sender, and the receiver's recv then ends without a message.
TEST(Tool, DefaultProgressCallGivesTheCallsResultAndClosesTheChannel) {
  boost::asio::io_context io;
  auto tool = std::make_shared<FakeTool>("echo", "", [](Json args) -> ToolResult {
    return ToolOutput::of(args.dump(), false);
  });
  // This tool reports no title.
  EXPECT_FALSE(tool->title());
  auto channel = platform::make_channel<ToolProgress>();
  auto task = [&]() -> boost::asio::awaitable<std::optional<ToolProgress>> {
    ToolResult result =
        co_await tool->call_with_progress(Json::parse(R"({"x":1})"), std::move(channel.first));
    // An output whose `ok` is false is still a result, not an error.
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "{\"x\":1}");
    EXPECT_FALSE(result->ok);
    co_return co_await channel.second.recv();
  };
  // run_sync drives the coroutine on io to its end. An empty optional from recv means the channel
  // closed without any progress having been sent.
  EXPECT_FALSE(morvaine::testing::run_sync(io, task()));
}

}  // namespace
}  // namespace morvaine::tool_host
