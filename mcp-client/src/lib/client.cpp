#include "morvaine/mcp/client.hpp"

#include <utility>

#include <fmt/format.h>

namespace morvaine::mcp {

McpClient::McpClient(std::string name, std::shared_ptr<McpTransport> t, std::shared_ptr<std::atomic<bool>> changed)
    : server_name(std::move(name)), transport(std::move(t)), catalog_changed(std::move(changed)) {}

McpResult<Json> reply_result(Incoming reply, std::string_view method) {
  if (reply.error) return McpError::server(reply.error->code, std::move(reply.error->message));
  if (reply.result) return McpResult<Json>(boost::system::in_place_value, std::move(*reply.result));
  return McpError::protocol(fmt::format("`{}` returned no result", method));
}

boost::asio::awaitable<McpResult<Json>> McpClient::request(std::string method, std::optional<Json> params) {
  RpcRequest message{next_id_.fetch_add(1), method, std::move(params)};
  const auto connection = transport;  // the request keeps its transport alive
  auto sending = connection->request(std::move(message));
  auto reply = co_await std::move(sending);
  if (!reply) co_return reply.error();
  co_return reply_result(std::move(*reply), method);
}

}  // namespace morvaine::mcp
