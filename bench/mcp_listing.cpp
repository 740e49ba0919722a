// What a server with very many tools costs the daemon, side by side for 20,000, 50,000 and
// 200,000 tools: taking its tools from a "tools/list" page (reading the records and
// qualifying each name), and writing the server list of GET /v1/mcp/servers (the
// statuses and their JSON). Linear work shows the same time per tool at every count.
// Beside it, the writer the server list had before, which built each status as an
// ordered JSON value whose member lookups made it quadratic in the number of tools; at
// 20,000 and 50,000 tools only, as 200,000 take it tens of seconds.
//
// Results: bench/mcp_listing_results.md.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "morvaine/mcp/client.hpp"
#include "morvaine/mcp/hub.hpp"
#include "morvaine/mcp/tools.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/testing/run_sync.hpp"

namespace {

using namespace morvaine;
using morvaine::mcp::Json;

//! Answers every request with one page holding `count` tools.
class OnePage final : public mcp::McpTransport {
 public:
  explicit OnePage(std::int64_t count) {
    Json tools = Json::array();
    for (std::int64_t i = 0; i < count; ++i) {
      tools.push_back(Json{{"name", "tool_" + std::to_string(i)},
                           {"description", "tool number " + std::to_string(i)},
                           {"inputSchema", Json{{"type", "object"}}}});
    }
    page_ = Json{{"tools", std::move(tools)}};
  }
  boost::asio::awaitable<mcp::McpResult<mcp::Incoming>> request(mcp::RpcRequest message) override {
    mcp::Incoming reply;
    reply.id = message.id;
    reply.result = page_;
    co_return reply;
  }
  boost::asio::awaitable<mcp::McpResult<void>> notify(mcp::RpcNotification) override {
    co_return mcp::McpResult<void>{};
  }
  boost::asio::awaitable<void> set_handler(std::shared_ptr<mcp::ServerMessageHandler>) override { co_return; }
  boost::asio::awaitable<void> close() override { co_return; }

 private:
  Json page_;
};

void BM_ListTools(benchmark::State& state) {
  auto client = std::make_shared<mcp::McpClient>("many", std::make_shared<OnePage>(state.range(0)));
  for (auto _ : state) {
    auto tools = testing::run_sync(mcp::McpClient::list_tools(client));
    benchmark::DoNotOptimize(tools);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListTools)->Arg(20000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

//! A hub holding one ready server with `count` titled tools.
std::shared_ptr<mcp::McpHub> hub_with_tools(platform::BlockingPool& pool, std::int64_t count) {
  auto hub = mcp::McpHub::create(pool);
  auto client = std::make_shared<mcp::McpClient>("many", nullptr);
  mcp::McpServerEntry entry;
  entry.state = mcp::McpServerState::ready;
  entry.client = client;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string name = "tool_" + std::to_string(i);
    entry.tools.push_back(std::make_shared<mcp::McpTool>(mcp::qualify_tool_name("many", name), name, "",
                                                         "Tool " + std::to_string(i), std::nullopt, client));
  }
  hub->set_entry("many", std::move(entry));
  return hub;
}

void BM_ServerListing(benchmark::State& state) {
  platform::BlockingPool pool(1);
  auto hub = hub_with_tools(pool, state.range(0));
  for (auto _ : state) {
    std::string body;
    for (const auto& status : hub->statuses()) mcp::write_server_status(body, status, /*omit_empty=*/true);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServerListing)->Arg(20000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

//! The replaced writer, its tool members only (the rest of a status is small).
void BM_ServerListingOrderedJson(benchmark::State& state) {
  platform::BlockingPool pool(1);
  auto hub = hub_with_tools(pool, state.range(0));
  for (auto _ : state) {
    std::string body;
    for (const auto& status : hub->statuses()) {
      platform::OrderedJson out = {{"name", status.name}, {"tool_count", status.tool_count}};
      out["tools"] = status.tools;
      platform::OrderedJson titles = platform::OrderedJson::object();
      for (const auto& [name, title] : status.tool_titles) titles[name] = title;
      out["tool_titles"] = std::move(titles);
      platform::OrderedJson remote = platform::OrderedJson::object();
      for (const auto& [name, mcp_name] : status.tool_remote) remote[name] = mcp_name;
      out["tool_remote"] = std::move(remote);
      body += out.dump();
    }
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServerListingOrderedJson)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
