#pragma once
//! `McpClient`: one live connection to one MCP server, over an `McpTransport`.
//!
//! The client gives every request a fresh id and turns the reply into its `result`
//! value or an `McpError`. The transport pairs replies with requests and hands the
//! server's own requests and notifications to a `ServerMessageHandler`.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/error.hpp"
#include "morvaine/mcp/jsonrpc.hpp"
#include "morvaine/mcp/protocol.hpp"

namespace morvaine::mcp {

//! What a server request is answered with: a result value or an error.
using RpcOutcome = std::variant<Json, RpcError>;

//! Receives the server's own requests and notifications.
class ServerMessageHandler {
 public:
  virtual ~ServerMessageHandler() = default;

  //! Answers one request of the server.
  virtual boost::asio::awaitable<RpcOutcome> handle_request(std::string method,
                                                            std::optional<Json> params) = 0;
  //! Takes one notification. Must not block: transports call it while they route.
  virtual void on_notification(std::string_view method, const std::optional<Json>& params) = 0;
};

//! The connection under a client. Every operation may be called from any task, at the
//! same time as the others.
class McpTransport {
 public:
  virtual ~McpTransport() = default;

  //! Sends one request and waits for the message that answers it.
  virtual boost::asio::awaitable<McpResult<Incoming>> request(RpcRequest message) = 0;
  //! Sends one notification; nothing waits for an answer.
  virtual boost::asio::awaitable<McpResult<void>> notify(RpcNotification message) = 0;
  //! Makes `handler` the receiver of the server's requests and notifications.
  virtual boost::asio::awaitable<void> set_handler(std::shared_ptr<ServerMessageHandler> handler) = 0;
  //! Ends the connection. Never fails.
  virtual boost::asio::awaitable<void> close() = 0;
};

//! One connected server. Shared by the hub's entry and the server's tools; only the
//! request counter and the two flags change once it has been handed out.
class McpClient {
 public:
  McpClient(std::string server_name, std::shared_ptr<McpTransport> transport,
            std::shared_ptr<std::atomic<bool>> catalog_changed = std::make_shared<std::atomic<bool>>(false));

  std::string server_name;
  //! What the server answered to "initialize"; empty until then.
  InitializeResult initialize_result;
  std::vector<std::string> disabled_tools;
  std::shared_ptr<McpTransport> transport;
  //! MCP tool name -> title shown in the IDE.
  std::map<std::string, std::string> ide_tool_titles;
  //! Set when the server says its tools, prompts or resources changed; read and
  //! cleared (exchange with false) by whoever lists the server again.
  std::shared_ptr<std::atomic<bool>> catalog_changed;
  //! Set when a tool call met an expired sign-in.
  std::shared_ptr<std::atomic<bool>> auth_expired = std::make_shared<std::atomic<bool>>(false);

  //! Sends `method` with the next id and gives the reply's `result`. An "error" member
  //! wins over "result" and is the server variant (its data dropped); a reply with
  //! neither (null counts as absent) is the protocol error "`{method}` returned no
  //! result"; transport failures are passed on unchanged.
  boost::asio::awaitable<McpResult<Json>> request(std::string method, std::optional<Json> params = std::nullopt);

 private:
  std::atomic<std::uint64_t> next_id_{1};
};

//! What `McpClient::request` makes of the reply to `method`.
McpResult<Json> reply_result(Incoming reply, std::string_view method);

}  // namespace morvaine::mcp
