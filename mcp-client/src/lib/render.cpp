/*
 * Turns MCP content sent back by a server into plain text and image attachments: tool results,
 * resource reads, prompt messages and a preview of a sampling request. One visitor, block_text,
 * maps each content block to a text part, and its Context decides how audio is described. The
 * public functions join these parts with one or two newlines and skip blocks that yield nothing.
 * Images are picked from tool results separately and are capped in both count and size.
 */
#include "morvaine/mcp/render.hpp"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "morvaine/platform/text.hpp"

namespace morvaine::mcp {

namespace {

// At most this many images go with one tool result; later images are dropped even when they fit
// the size limit.
constexpr std::size_t kMaxToolImages = 4;
// Images with more base64 characters than this are skipped whole, not truncated.
constexpr std::size_t kMaxImageBase64Chars = 7340032;  // 7 MiB

// Merges the lambdas below into one visitor for std::visit, so each lambda handles one block
// alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

enum class Context { ToolResult, PromptMessage };

//! A block's part of the text; none for an unknown block.
std::optional<std::string> block_text(const Content& block, Context context) {
  return std::visit(
      Overload{
          [](const Content::Text& b) -> std::optional<std::string> { return b.text; },
          [](const Content::Image& b) -> std::optional<std::string> { return fmt::format("[image {}]", b.mime_type); },
          [&](const Content::Audio& b) -> std::optional<std::string> {
            // Prompt messages leave out the size that tool results show: a 12-character payload
            // renders as "[audio audio/wav (12 bytes base64)]" only in a tool result.
            if (context == Context::PromptMessage) return fmt::format("[audio {}]", b.mime_type);
            return fmt::format("[audio {} ({} bytes base64)]", b.mime_type, b.data.size());
          },
          [](const Content::Resource& b) -> std::optional<std::string> {
            return fmt::format("[resource {}]", platform::to_compact(b.resource));
          },
          [](const Content::ResourceLink& b) -> std::optional<std::string> {
            // A link shows its name when it has one, else its URI.
            return fmt::format("[resource {}]", b.name ? *b.name : b.uri);
          },
          [](const Content::Unknown&) -> std::optional<std::string> { return std::nullopt; },
      },
      block.block);
}

}  // namespace

std::string render_tool_content(const CallToolResult& result) {
  std::string out;
  bool any = false;
  for (const Content& block : result.content) {
    auto part = block_text(block, Context::ToolResult);
    if (!part) continue;
    if (any) out.push_back('\n');
    out += *part;
    any = true;
  }
  // Structured content is used only when no block produced a part; an empty text block still
  // counts as a part. A result with neither renders as an empty string.
  if (any) return out;
  if (result.structured_content) return platform::to_compact(*result.structured_content);
  return {};
}

std::vector<tool_host::ImageAttachment> pick_tool_images(const CallToolResult& result) {
  std::vector<tool_host::ImageAttachment> images;
  for (const Content& block : result.content) {
    const auto* image = std::get_if<Content::Image>(&block.block);
    // Empty images and oversized ones are skipped and do not count toward the cap.
    if (!image || image->data.empty() || image->data.size() > kMaxImageBase64Chars) continue;
    // A missing MIME type defaults to image/png.
    images.push_back({image->mime_type.empty() ? "image/png" : image->mime_type, image->data});
    if (images.size() == kMaxToolImages) break;
  }
  return images;
}

std::string render_resource_contents(const std::vector<ResourceContents>& contents) {
  std::string out;
  for (const ResourceContents& item : contents) {
    std::string text;
    if (item.text) {
      text = *item.text;
    } else if (item.blob) {
      text = fmt::format("[binary {} ({} bytes base64)]", item.mime_type.value_or("application/octet-stream"),
                         item.blob->size());
    }
    // An item with neither text nor blob, or with empty text, adds nothing, not even a separator.
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

std::string render_content_block(const Content& block) {
  return block_text(block, Context::PromptMessage).value_or(std::string());
}

std::string render_prompt_messages(const std::vector<PromptMessage>& messages) {
  std::set<std::string_view> roles;
  for (const PromptMessage& message : messages) roles.insert(message.role);
  // Role labels appear only when the messages mix at least two roles; a list with one role is
  // joined without labels.
  const bool show_roles = roles.size() >= 2;
  std::string out;
  bool any = false;
  for (const PromptMessage& message : messages) {
    std::string text = render_content_block(message.content);
    if (text.empty()) continue;
    if (any) out += "\n\n";
    if (show_roles) out.append(message.role).append(": ");
    out += text;
    any = true;
  }
  return out;
}

std::string last_user_message_preview(const SamplingRequest& request, std::size_t limit) {
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
    if (it->role != "user") continue;
    std::string preview(platform::take_chars(it->text, limit));
    // A prefix shorter in bytes means characters were cut, so the ellipsis marks the cut.
    if (preview.size() < it->text.size()) preview += "…";
    return preview;
  }
  // No user message, or no messages at all, gives an empty preview.
  return {};
}

}  // namespace morvaine::mcp
