/*
 * Exposes an MCP server's tools to the tool host. McpClient::list_tools reads every page of
 * tools/list and drops tools named in the client's disabled list. It fills a missing title from
 * ide_tool_titles and wraps each tool in an McpTool whose name is qualified with the server name
 * and kept to 64 characters. McpTool::call sends tools/call and turns the result or the error into
 * tool output. GatedMcpTool wraps any tool and refuses calls the session policy does not open;
 * both tool types take a progress sender and drop it.
 */
#include "morvaine/mcp/tools.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morvaine/mcp/config.hpp"
#include "morvaine/mcp/render.hpp"
#include "morvaine/platform/crypto.hpp"
#include "morvaine/platform/log.hpp"

namespace morvaine::mcp {

namespace asio = boost::asio;
using tool_host::ToolError;
using tool_host::ToolOutput;
using tool_host::ToolResult;

namespace {

constexpr std::size_t kMaxToolName = 64;
// Longer qualified names are cut to 56 characters, then get "_" and 7 hex digits: 56 + 1 + 7 = 64.
constexpr std::size_t kKeptPrefix = 56;

spdlog::logger& tools_log() { return platform::log::get("morvaine_mcp_client"); }

std::string sha256_hex_prefix(std::string_view text, std::size_t digits) {
  const auto digest = platform::sha256(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each digest byte gives two hex digits, and the loop stops once enough are written. The resize
  // trims an odd count: 7 digits come from 4 bytes, giving 8, cut to 7.
  for (std::size_t i = 0; out.size() < digits && i < digest.size(); ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  out.resize(std::min(out.size(), digits));
  return out;
}

}  // namespace

std::string qualify_tool_name(std::string_view server, std::string_view tool) {
  std::string joined = sanitize_tool_name_part(server) + "__" + sanitize_tool_name_part(tool);
  if (joined.size() <= kMaxToolName) return joined;
  // The hash covers the whole joined name, so two long names that share their first 56 characters
  // still get different suffixes unless their hashes collide.
  return joined.substr(0, kKeptPrefix) + "_" + sha256_hex_prefix(joined, 7);
}

// ---------------------------------------------------------------------------------------
// Listing

asio::awaitable<McpResult<std::vector<std::shared_ptr<McpTool>>>> McpClient::list_tools(
    std::shared_ptr<McpClient> client) {
  std::vector<ToolDef> records;
  // Each page's tools are appended to records, and the page's next cursor is handed back to
  // request_pages.
  auto read_page = [&records](const Json& result) -> McpResult<std::optional<std::string>> {
    auto page = read_mcp_result<ToolsListResult>(result, "tools/list");
    if (!page) return page.error();
    std::move(page->tools.begin(), page->tools.end(), std::back_inserter(records));
    return std::move(page->next_cursor);
  };
  auto listing = client->request_pages("tools/list", read_page);
  auto listed = co_await std::move(listing);
  // A failure on any page fails the whole listing, and the records gathered so far are discarded.
  if (!listed) co_return listed.error();

  std::vector<std::shared_ptr<McpTool>> tools;
  tools.reserve(records.size());
  for (ToolDef& record : records) {
    // Disabled names are matched against the server's own tool name, not the qualified one.
    if (std::ranges::find(client->disabled_tools, record.name) != client->disabled_tools.end()) continue;
    std::optional<std::string> title = std::move(record.title);
    // A title given by the server wins over an ide_tool_titles entry.
    if (!title) {
      if (auto found = client->ide_tool_titles.find(record.name); found != client->ide_tool_titles.end()) {
        title = found->second;
      }
    }
    std::string qualified = qualify_tool_name(client->server_name, record.name);
    tools.push_back(std::make_shared<McpTool>(std::move(qualified), std::move(record.name),
                                              std::move(record.description).value_or(""), std::move(title),
                                              std::move(record.input_schema), client));
  }
  co_return tools;
}

// ---------------------------------------------------------------------------------------
// McpTool

McpTool::McpTool(std::string qualified_name, std::string mcp_name, std::string description,
                 std::optional<std::string> title, std::optional<Json> input_schema,
                 std::shared_ptr<McpClient> client)
    : qualified_name_(std::move(qualified_name)),
      mcp_name_(std::move(mcp_name)),
      description_(std::move(description)),
      title_(std::move(title)),
      input_schema_(std::move(input_schema)),
      client_(std::move(client)) {}

asio::awaitable<ToolResult> McpTool::call(Json args) {
  // The local copy keeps the client alive for the whole call, across the suspension.
  const auto client = client_;
  Json params = {{"name", mcp_name_}, {"arguments", std::move(args)}};
  auto calling = client->request("tools/call", std::move(params));
  auto reply = co_await std::move(calling);
  McpResult<CallToolResult> result =
      reply ? read_mcp_result<CallToolResult>(*reply, "tools/call") : McpResult<CallToolResult>(reply.error());
  if (result) {
    // A server-side is_error marks the output as failed but still carries its rendered text and
    // images.
    ToolOutput output = ToolOutput::of(render_tool_content(*result), !result->is_error);
    output.images = pick_tool_images(*result);
    co_return output;
  }

  const McpError& error = result.error();
  switch (error.kind()) {
    case McpError::Kind::Server:
      // Server errors become failed output that the caller can read, not execution errors.
      co_return ToolOutput::of(fmt::format("mcp error {}: {}", error.code(), error.text()), false);
    case McpError::Kind::AuthRequired:
      // Sets the client's shared flag so sign-in can be asked for again; the call itself still
      // returns failed output.
      client->auth_expired->store(true);
      tools_log().warn("mcp: credentials expired mid-session server={}", client->server_name);
      co_return ToolOutput::of(fmt::format("`{}` needs you to sign in again: {}", client->server_name, error.text()),
                               false);
    case McpError::Kind::Spawn:
    case McpError::Kind::Io:
    case McpError::Kind::Transport:
    case McpError::Kind::Protocol:
    case McpError::Kind::Timeout:
    case McpError::Kind::InvalidConfig:
    case McpError::Kind::ManualClientRequired:
      break;
  }
  // Every other error kind ends here as an execution error that carries the error's full text.
  co_return ToolError::execution(error.to_string());
}

asio::awaitable<ToolResult> McpTool::call_with_progress(Json args, tool_host::ProgressSender progress) {
  { tool_host::ProgressSender dropped = std::move(progress); }  // nothing is ever reported
  auto calling = call(std::move(args));
  co_return co_await std::move(calling);
}

// ---------------------------------------------------------------------------------------
// GatedMcpTool

GatedMcpTool::GatedMcpTool(std::shared_ptr<tool_host::Tool> tool,
                           std::shared_ptr<const tool_host::SessionPolicy> policy)
    : tool_(std::move(tool)), policy_(std::move(policy)) {}

asio::awaitable<ToolResult> GatedMcpTool::call(Json args) {
  const auto tool = tool_;
  // The tool runs when the autonomy level is anything but default approvals, when its name matches
  // an allow prefix, or when its name has been approved as a command. The checks short-circuit in
  // that order.
  const bool open = policy_->level != tool_host::AutonomyLevel::DefaultApprovals ||
                    tool_host::matches_allow_prefix(*policy_, tool->name(), tool_host::ApprovalSubject::ToolName) ||
                    (policy_->approvals && policy_->approvals->is_command_approved(tool->name()));
  // A refused call returns failed output with the fixed refusal text and never reaches the wrapped
  // tool.
  if (!open) co_return ToolOutput::of(std::string(kGateRefusal), false);
  auto calling = tool->call(std::move(args));
  co_return co_await std::move(calling);
}

asio::awaitable<ToolResult> GatedMcpTool::call_with_progress(Json args, tool_host::ProgressSender progress) {
  { tool_host::ProgressSender dropped = std::move(progress); }
  auto calling = call(std::move(args));
  co_return co_await std::move(calling);
}

}  // namespace morvaine::mcp
