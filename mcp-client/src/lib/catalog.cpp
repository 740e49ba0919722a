// The catalogue listings of a client: resources, resource templates and prompts.

#include <iterator>
#include <utility>
#include <vector>

#include "morvaine/mcp/client.hpp"

namespace morvaine::mcp {

namespace asio = boost::asio;

namespace {

//! Every page of `method`, each read as `Page` and its `items` member appended.
template <typename Page, typename Item>
asio::awaitable<McpResult<std::vector<Item>>> list_all(McpClient& client, std::string method,
                                                       std::vector<Item> Page::*items) {
  // Pages append here as they arrive; read_page holds references to it and to method, which stay
  // valid because the listing is awaited inside this frame.
  std::vector<Item> collected;
  auto read_page = [&collected, &method, items](const Json& result) -> McpResult<std::optional<std::string>> {
    auto page = read_mcp_result<Page>(result, method);
    if (!page) return page.error();
    // The member pointer picks the page's list, e.g. &ResourcesListResult::resources for
    // "resources/list".
    auto& read = (*page).*items;
    std::move(read.begin(), read.end(), std::back_inserter(collected));
    // The page's cursor goes back to request_pages, which stops paging when it is absent.
    return std::move(page->next_cursor);
  };
  auto listing = client.request_pages(method, read_page);
  auto listed = co_await std::move(listing);
  // If any page fails, the items gathered so far are dropped and only the error comes back.
  if (!listed) co_return listed.error();
  co_return collected;
}

}  // namespace

asio::awaitable<McpResult<std::vector<ResourceDef>>> McpClient::list_resources() {
  auto listing = list_all(*this, "resources/list", &ResourcesListResult::resources);
  co_return co_await std::move(listing);
}

asio::awaitable<McpResult<std::vector<PromptDef>>> McpClient::list_prompts() {
  auto listing = list_all(*this, "prompts/list", &PromptsListResult::prompts);
  co_return co_await std::move(listing);
}

asio::awaitable<McpResult<std::vector<ResourceTemplateDef>>> McpClient::list_resource_templates() {
  const std::string method = "resources/templates/list";
  // Templates come from one request; a nextCursor in the reply is read but never followed.
  auto requesting = request(method);
  auto result = co_await std::move(requesting);
  if (!result) co_return result.error();
  auto page = read_mcp_result<ResourceTemplatesListResult>(*result, method);
  if (!page) co_return page.error();
  co_return std::move(page->resource_templates);
}

}  // namespace morvaine::mcp
