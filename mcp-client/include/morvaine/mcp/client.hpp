#pragma once
//! `McpClient`: one live connection to one MCP server, over an `McpTransport`.
//!
//! The client gives every request a fresh id and turns the reply into its `result`
//! value or an `McpError`. The transport pairs replies with requests and hands the
//! server's own requests and notifications to a `ServerMessageHandler`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

struct McpServerConfig;
struct ConnectOptions;
class McpTool;

//! What a server request is answered with: a result value or an error.
using RpcOutcome = std::variant<Json, RpcError>;

//! Receives the server's own requests and notifications.
class ServerMessageHandler {
 public:
  virtual ~ServerMessageHandler() = default;

  //! Answers one request of the server. Cancellation: the transport cancels it when the
  //! connection ends, or when the request whose reply stream carried it is cancelled;
  //! no answer is then sent.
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
  //! Cancellation: throws `operation_aborted`; the request may already have reached the
  //! server, and a reply that comes later is dropped. The transport stays usable.
  virtual boost::asio::awaitable<McpResult<Incoming>> request(RpcRequest message) = 0;
  //! Sends one notification; nothing waits for an answer. Cancellation: throws
  //! `operation_aborted`; the notification may already have been sent.
  virtual boost::asio::awaitable<McpResult<void>> notify(RpcNotification message) = 0;
  //! Makes `handler` the receiver of the server's requests and notifications. Completes
  //! without waiting, so it is never cancelled.
  virtual boost::asio::awaitable<void> set_handler(std::shared_ptr<ServerMessageHandler> handler) = 0;
  //! Ends the connection. Never fails. Cancellation: throws `operation_aborted`; the
  //! connection may be left half-closed, and destroying the transport ends it.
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

  //! Starts or reaches the server `name` of `config` (see connect.hpp), installs its
  //! handler, sends "initialize" and "notifications/initialized", and gives the
  //! finished client, not yet shared with anybody.
  //! Cancellation: throws `operation_aborted`; the connection made so far is released
  //! (a started child is killed).
  static boost::asio::awaitable<McpResult<std::shared_ptr<McpClient>>> connect(std::string name,
                                                                              McpServerConfig config,
                                                                              std::optional<std::filesystem::path> root);
  static boost::asio::awaitable<McpResult<std::shared_ptr<McpClient>>> connect(std::string name,
                                                                              McpServerConfig config,
                                                                              std::optional<std::filesystem::path> root,
                                                                              ConnectOptions options);

  //! The server's tools, every page of "tools/list", as agent tools (see tools.hpp).
  //! Cancellation: as `request`; the pages read are dropped.
  static boost::asio::awaitable<McpResult<std::vector<std::shared_ptr<McpTool>>>> list_tools(
      std::shared_ptr<McpClient> client);

  //! Sends `method` with the next id and gives the reply's `result`. An "error" member
  //! wins over "result" and is the server variant (its data dropped); a reply with
  //! neither (null counts as absent) is the protocol error "`{method}` returned no
  //! result"; transport failures are passed on unchanged. Cancellation: as the
  //! transport's `request`: throws `operation_aborted`, a late reply is dropped.
  boost::asio::awaitable<McpResult<Json>> request(std::string method, std::optional<Json> params = std::nullopt);

  //! Reads one page's result: keeps its items and gives its "nextCursor".
  using PageReader = std::function<McpResult<std::optional<std::string>>(const Json& result)>;

  //! Asks for every page of the list `method`: the first request without params, each
  //! later one with {"cursor"} holding the page before's "nextCursor". Stops when a page
  //! has no "nextCursor" or repeats the cursor just sent. Fails with a request's error,
  //! with `read_page`'s error, and with a protocol error naming the server when a cursor
  //! repeats an earlier one of this listing (a server going round in circles) or after
  //! `max_pages` pages; what was read is then dropped by the caller.
  //! Cancellation: as `request`; `read_page` has seen the pages before it.
  boost::asio::awaitable<McpResult<void>> request_pages(std::string method, PageReader read_page,
                                                        std::size_t max_pages = kMaxListPages);

  static constexpr std::size_t kMaxListPages = 1000;

  //! Every page of "resources/list", paged as `request_pages` does; a page that does not
  //! read is the protocol error "bad resources/list result: {}". Cancellation: as
  //! `request`; the pages read are dropped (so for the two listings below).
  boost::asio::awaitable<McpResult<std::vector<ResourceDef>>> list_resources();
  //! The first page of "resources/templates/list" only; its "nextCursor" is not followed.
  boost::asio::awaitable<McpResult<std::vector<ResourceTemplateDef>>> list_resource_templates();
  //! Every page of "prompts/list", as `list_resources`.
  boost::asio::awaitable<McpResult<std::vector<PromptDef>>> list_prompts();

 private:
  std::atomic<std::uint64_t> next_id_{1};
};

//! What `McpClient::request` makes of the reply to `method`.
McpResult<Json> reply_result(Incoming reply, std::string_view method);

}  // namespace morvaine::mcp
