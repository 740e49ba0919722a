#pragma once
//! MCP results as the plain text that agents and the IDE read. Pure functions: none
//! fails, waits or logs.

#include <cstddef>
#include <string>
#include <vector>

#include "morvaine/mcp/protocol.hpp"
#include "morvaine/mcp/server_requests.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::mcp {

//! The text of a "tools/call" result: its blocks one per line, or the structured
//! content as compact JSON when no block gives a part.
std::string render_tool_content(const CallToolResult& result);

//! Up to four images of a tool result, in content order; images of more than 7 MiB of
//! base64 are passed over. An empty media type becomes "image/png".
std::vector<tool_host::ImageAttachment> pick_tool_images(const CallToolResult& result);

//! The text of a "resources/read" result: each item's text, or a "[binary …]" note,
//! separated by blank lines.
std::string render_resource_contents(const std::vector<ResourceContents>& contents);

//! The text of a "prompts/get" result, each message prefixed by its role when the
//! messages have at least two distinct roles.
std::string render_prompt_messages(const std::vector<PromptMessage>& messages);

//! One block of a prompt message.
std::string render_content_block(const Content& block);

//! The first `limit` characters of the last "user" message, with "…" when cut.
std::string last_user_message_preview(const SamplingRequest& request, std::size_t limit);

}  // namespace morvaine::mcp
