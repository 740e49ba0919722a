#pragma once
//! The tools of MCP servers as agent tools.
//!
//! `McpTool` is one tool of one connected server under a qualified name (server and
//! tool name, cleaned and joined by "__"); its call sends "tools/call" and renders the
//! answer as text. What the server said (an error reply, "isError", a sign-in that
//! expired) is an output whose `ok` is false; failing to reach or understand the server
//! is a `ToolError` of the execution kind.
//!
//! `GatedMcpTool` wraps an `McpTool` with a session's policy: a call goes through only
//! at an autonomy level above 0, for a name the allow list admits, or with an approval
//! of the session; otherwise it is refused and nothing reaches the server.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/client.hpp"
#include "morvaine/tool_host/policy.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::mcp {

//! The agent-tool name of `tool` of `server`: both parts cleaned with
//! `sanitize_tool_name_part` and joined as "{server}__{tool}"; a name longer than 64
//! characters becomes its first 56, "_", and the first 7 lower-case hexadecimal digits
//! of the SHA-256 of the whole joined name.
std::string qualify_tool_name(std::string_view server, std::string_view tool);

//! The output of a call that the gate refused.
inline constexpr std::string_view kGateRefusal = "blocked: this MCP tool was not approved for this session";

//! One tool of a connected server. Never changed once built; holds its client, so the
//! connection lives at least as long as the tool.
class McpTool final : public tool_host::Tool {
 public:
  McpTool(std::string qualified_name, std::string mcp_name, std::string description, std::optional<std::string> title,
          std::optional<Json> input_schema, std::shared_ptr<McpClient> client);

  std::string_view name() const override { return qualified_name_; }
  tool_host::ToolTraits traits() const override { return tool_host::ToolTraits::mcp(); }
  std::string_view description() const override { return description_; }
  std::optional<std::string> title() const override { return title_; }
  //! Sends "tools/call" with {"name", "arguments": args as given}. Cancellation: throws
  //! `operation_aborted` as the client's `request` does; the server is not told and may
  //! finish the call.
  boost::asio::awaitable<tool_host::ToolResult> call(Json args) override;
  //! As `call`: MCP tools never report progress.
  boost::asio::awaitable<tool_host::ToolResult> call_with_progress(Json args,
                                                                   tool_host::ProgressSender progress) override;

  //! The tool's name as the server lists it.
  const std::string& mcp_name() const { return mcp_name_; }
  //! The "inputSchema" the server declared, unchanged.
  const std::optional<Json>& input_schema() const { return input_schema_; }
  const std::shared_ptr<McpClient>& client() const { return client_; }

 private:
  std::string qualified_name_;
  std::string mcp_name_;
  std::string description_;
  std::optional<std::string> title_;
  std::optional<Json> input_schema_;
  std::shared_ptr<McpClient> client_;
};

//! A session's MCP tool: the wrapped tool behind the session's approval gate. The gate
//! asks nobody and never adds an approval; a one-time approval of the tool's name is
//! used up by the call it lets through.
class GatedMcpTool final : public tool_host::Tool {
 public:
  GatedMcpTool(std::shared_ptr<tool_host::Tool> tool, std::shared_ptr<const tool_host::SessionPolicy> policy);

  std::string_view name() const override { return tool_->name(); }
  tool_host::ToolTraits traits() const override { return tool_host::ToolTraits::mcp(); }
  std::string_view description() const override { return tool_->description(); }
  //! Always none: the wrapped tool's title is not passed on.
  std::optional<std::string> title() const override { return std::nullopt; }
  //! The wrapped tool's call once the gate lets it through. Cancellation: as the wrapped
  //! call; a one-time approval it used stays used.
  boost::asio::awaitable<tool_host::ToolResult> call(Json args) override;
  boost::asio::awaitable<tool_host::ToolResult> call_with_progress(Json args,
                                                                   tool_host::ProgressSender progress) override;

 private:
  std::shared_ptr<tool_host::Tool> tool_;
  std::shared_ptr<const tool_host::SessionPolicy> policy_;
};

}  // namespace morvaine::mcp
