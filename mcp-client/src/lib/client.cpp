/*
 * Sends numbered JSON-RPC requests over the client's shared transport and walks cursor-paginated
 * listings. request takes each id from an atomic counter, awaits the transport's reply and turns
 * it into a value or error through reply_result. request_pages calls request once per page,
 * passing the previous page's cursor, and hands each result to the caller's reader, which returns
 * the next cursor or none. Paging ends on an absent cursor, an unchanged cursor, any error, a
 * cursor seen before, or the page limit.
 */
#include "morvaine/mcp/client.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace morvaine::mcp {

McpClient::McpClient(std::string name, std::shared_ptr<McpTransport> t, std::shared_ptr<std::atomic<bool>> changed)
    : server_name(std::move(name)), transport(std::move(t)), catalog_changed(std::move(changed)) {}

McpResult<Json> reply_result(Incoming reply, std::string_view method) {
  // A server error wins over any result carried in the same reply.
  if (reply.error) return McpError::server(reply.error->code, std::move(reply.error->message));
  if (reply.result) return McpResult<Json>(boost::system::in_place_value, std::move(*reply.result));
  return McpError::protocol(fmt::format("`{}` returned no result", method));
}

boost::asio::awaitable<McpResult<Json>> McpClient::request(std::string method, std::optional<Json> params) {
  // fetch_add gives every request on this client a distinct id, even when requests run
  // concurrently.
  RpcRequest message{next_id_.fetch_add(1), method, std::move(params)};
  const auto connection = transport;  // the request keeps its transport alive
  auto sending = connection->request(std::move(message));
  auto reply = co_await std::move(sending);
  if (!reply) co_return reply.error();
  co_return reply_result(std::move(*reply), method);
}

boost::asio::awaitable<McpResult<void>> McpClient::request_pages(std::string method, PageReader read_page,
                                                                std::size_t max_pages) {
  std::optional<std::string> cursor;
  std::unordered_set<std::string> seen;
  for (std::size_t page = 1;; ++page) {
    std::optional<Json> params;
    // The first page is requested with no params at all; each later one sends {"cursor": <previous
    // cursor>}.
    if (cursor) params = Json{{"cursor", *cursor}};
    auto requesting = request(method, std::move(params));
    auto result = co_await std::move(requesting);
    if (!result) co_return result.error();
    auto next = read_page(*result);
    if (!next) co_return next.error();
    // Paging stops successfully on no cursor, or on the cursor that was just sent coming back
    // again.
    if (!*next || *next == cursor) co_return McpResult<void>{};
    // A cursor seen on any earlier page is an error, e.g. cursors A, B, then A again.
    if (!seen.insert(**next).second) {
      co_return McpError::protocol(
          fmt::format("`{}` returned a {} cursor that repeats an earlier page", server_name, method));
    }
    // page counts pages already read, so with max_pages 3 a third page that still returns a cursor
    // fails here instead of requesting a fourth.
    if (page >= max_pages) {
      co_return McpError::protocol(fmt::format("`{}` returned more than {} pages of {}", server_name, max_pages, method));
    }
    cursor = std::move(*next);
  }
}

}  // namespace morvaine::mcp
