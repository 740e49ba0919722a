// A minimal stdio MCP server for bench/mcp_stdio_bench.sh: answers "initialize" and
// every "tools/call" at once with a fixed echo result, so that the time of a round trip
// is the client's own (the full everything server costs far more per call than either
// client).

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.contains("id") || !message.contains("method")) continue;
    nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (message["method"] == "initialize") {
      reply["result"] = {{"protocolVersion", "2025-06-18"},
                         {"capabilities", {{"tools", nlohmann::json::object()}}},
                         {"serverInfo", {{"name", "bench-echo"}, {"version", "0.1.0"}}}};
    } else if (message["method"] == "tools/call") {
      reply["result"] = {{"content", {{{"type", "text"}, {"text", "Echo: hello"}}}}};
    } else {
      reply["result"] = nlohmann::json::object();
    }
    std::cout << reply.dump() << '\n' << std::flush;
  }
  return 0;
}
