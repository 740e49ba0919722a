// MCP results rendered as text for agents and the IDE.

#include <gtest/gtest.h>

#include "mcp_test_support.hpp"
#include "morvaine/mcp/render.hpp"

namespace morvaine::mcp {
namespace {

using testing::json;

// Parses a JSON fixture into T and throws with the parser's message on failure, so a malformed
// fixture stops the test with a readable reason instead of going on with a bad record.
template <typename T>
T read(std::string_view text) {
  auto record = platform::read_json_value_as<T>(json(text));
  if (!record) throw std::runtime_error(record.error().message);
  return std::move(*record);
}

// Blocks render in order, joined by single newlines. structuredContent is printed as JSON with
// sorted keys, and only when no block renders, such as with an empty list or a lone unknown
// "video" block. Empty text blocks still count in the join, so two of them give "\n". Audio shows
// the length of its base64 data ("AAAA" is 4). A resource_link shows its name when present, even
// an empty one, and otherwise its uri.
TEST(RenderToolContent, BlocksThenStructuredContent) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x","mimeType":"image/png"},
                      {"type":"text","text":"b"}]})",
       "a\n[image image/png]\nb"},
      {R"({"content":[],"structuredContent":{"z":1,"a":[true]}})", R"({"a":[true],"z":1})"},
      {R"({"content":[{"type":"video"}],"structuredContent":{"k":"v"}})", R"({"k":"v"})"},
      {R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"k":"v"}})", "t"},
      {R"({})", ""},
      {R"({"content":[{"type":"text","text":""},{"type":"text","text":""}]})", "\n"},
      {R"({"content":[{"type":"audio","mimeType":"audio/wav","data":"AAAA"}]})", "[audio audio/wav (4 bytes base64)]"},
      {R"({"content":[{"type":"resource","resource":{"uri":"u","text":"t"}}]})", R"([resource {"text":"t","uri":"u"}])"},
      {R"({"content":[{"type":"resource_link","uri":"u","name":"n"},{"type":"resource_link","uri":"u"},
                      {"type":"resource_link","uri":"u","name":""}]})",
       "[resource n]\n[resource u]\n[resource ]"},
      {R"({"content":[{"type":"image"}]})", "[image ]"},
  };
  for (const auto& [input, expected] : cases) {
    // All cases share one assertion, so the trace puts the failing input into its message.
    SCOPED_TRACE(input);
    EXPECT_EQ(render_tool_content(read<CallToolResult>(input)), expected);
  }
}

// After the insert the order is: empty PNG, oversized PNG, 7340032-character JPEG, text, then d0
// to d4. Images without data or with more than 7340032 characters are passed over and text is
// ignored. Picking stops at four, so the result is the JPEG, d0, d1 and d2, and d3 and d4 are left
// out.
TEST(PickToolImages, FirstFourWithinTheSizeLimit) {
  CallToolResult result;
  result.content.push_back({Content::Image{"", "image/png"}});                        // no data
  result.content.push_back({Content::Image{std::string(7340033, 'A'), "image/png"}});  // too large
  result.content.push_back({Content::Text{"t"}});
  for (int i = 0; i < 5; ++i) result.content.push_back({Content::Image{"d" + std::to_string(i), i == 0 ? "" : "image/gif"}});
  // Inserting at position 2 puts the largest accepted image ahead of the text and the small
  // images, so it is picked first.
  result.content.insert(result.content.begin() + 2, {Content::Image{std::string(7340032, 'B'), "image/jpeg"}});
  const auto images = pick_tool_images(result);
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].media_type, "image/jpeg");
  EXPECT_EQ(images[0].data.size(), 7340032u);
  EXPECT_EQ(images[1].media_type, "image/png");  // an empty type is taken as PNG
  EXPECT_EQ(images[1].data, "d0");
  EXPECT_EQ(images[3].data, "d2");
}

// Entries are joined by a blank line. An entry with text shows that text even if it also has a
// blob. An entry with empty or no text and no blob is dropped. A blob becomes a note with its
// base64 length. A missing mimeType reads application/octet-stream, but an empty one stays empty,
// hence the double space.
TEST(RenderResourceContents, TextsAndBinaryNotes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"contents":[{"uri":"a","text":"one"},{"uri":"b","blob":"AAAA"}]})",
       "one\n\n[binary application/octet-stream (4 bytes base64)]"},
      {R"({"contents":[{"text":"one"},{"text":""},{"text":"two"},{}]})", "one\n\ntwo"},
      {R"({"contents":[{"text":"t","blob":"AAAA"},{"blob":"AA","mimeType":""},{"blob":"AA","mimeType":"image/png"}]})",
       "t\n\n[binary  (2 bytes base64)]\n\n[binary image/png (2 bytes base64)]"},
      {R"({"contents":[]})", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(render_resource_contents(read<ResourceReadResult>(input).contents), expected);
  }
}

// The "role: " prefix appears only when the messages carry more than one role; otherwise bodies
// are joined by blank lines alone. Audio inside a prompt shows its type but, unlike tool content,
// no size. A message whose content renders to nothing, such as an unknown type or empty text, is
// dropped.
TEST(RenderPromptMessages, RolesShownWhenTheyDiffer) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"messages":[{"role":"user","content":{"type":"text","text":"q"}},
                       {"role":"assistant","content":{"type":"audio","mimeType":"audio/wav","data":"AAAA"}}]})",
       "user: q\n\nassistant: [audio audio/wav]"},
      {R"({"messages":[{"role":"user","content":{"type":"text","text":"a"}},
                       {"role":"user","content":{"type":"text","text":"b"}},
                       {"role":"user","content":{"type":"resource_link","uri":"u"}}]})",
       "a\n\nb\n\n[resource u]"},
      // The left-out message still counts among the roles.
      {R"({"messages":[{"role":"user","content":{"type":"text","text":"a"}},
                       {"role":"assistant","content":{"type":"video"}},
                       {"role":"user","content":{"type":"text","text":""}}]})",
       "user: a"},
      {R"({"messages":[]})", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(render_prompt_messages(read<PromptGetResult>(input).messages), expected);
  }
}

// Each "é" is two bytes in UTF-8, so 601 of them are 1202 bytes. The 600-character limit keeps the
// first 1200 bytes and appends an ellipsis. At exactly 600 characters the text comes back whole,
// and the trailing assistant message is skipped in favour of the user one. With no user message
// the preview is empty.
TEST(LastUserMessagePreview, CountsCharacters) {
  std::string long_text;
  for (int i = 0; i < 601; ++i) long_text += "é";
  SamplingRequest request;
  request.messages = {{"user", long_text}, {"assistant", "later"}};
  EXPECT_EQ(last_user_message_preview(request, 600), long_text.substr(0, 1200) + "…");
  request.messages[0].text = long_text.substr(0, 1200);
  EXPECT_EQ(last_user_message_preview(request, 600), long_text.substr(0, 1200));
  request.messages = {{"assistant", "a"}};
  EXPECT_EQ(last_user_message_preview(request, 600), "");
}

}  // namespace
}  // namespace morvaine::mcp
