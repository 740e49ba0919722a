// grep and file_search from the command line, for bench/search_bench.sh:
//   search_cli grep ROOT PATTERN [regex]
//   search_cli find ROOT QUERY
// Prints the tool's text; exits 1 when the call failed.
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/search_tools.hpp"

int main(int argc, char** argv) {
  using namespace morvaine::tool_host;
  // Fewer than three arguments prints the usage line and exits 2, which keeps a usage error apart
  // from the 1 of a failed call.
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s grep ROOT PATTERN [regex] | find ROOT QUERY\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  morvaine::platform::Json args;
  std::shared_ptr<Tool> tool;
  morvaine::platform::BlockingPool pool(1);
  // std::filesystem::canonical makes ROOT absolute with symlinks resolved, and throws when ROOT
  // does not exist.
  const auto workspace = std::make_shared<const morvaine::platform::Workspace>(
      morvaine::platform::Workspace{std::filesystem::canonical(argv[2]), {}});
  // Any mode other than "grep" runs file search, so "find" itself is never checked.
  if (mode == "grep") {
    tool = make_grep_tool(workspace, pool);
    // is_regexp is true only when a fourth argument is exactly "regex", as in `search_cli grep .
    // foo regex`.
    args = {{"pattern", argv[3]}, {"is_regexp", argc > 4 && std::string(argv[4]) == "regex"}};
  } else {
    tool = make_file_search_tool(workspace, pool);
    args = {{"query", argv[3]}, {"max_results", 1000}};
  }
  boost::asio::io_context io;
  // use_future lets main read the coroutine's result after io.run() returns; get() rethrows any
  // exception the call threw.
  auto result = boost::asio::co_spawn(io, tool->call(args), boost::asio::use_future);
  io.run();
  const ToolResult r = result.get();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return 1;
  }
  std::fwrite(r->text.data(), 1, r->text.size(), stdout);
  std::fputc('\n', stdout);
  // A call that returned a result with ok false still prints its text, then exits 1.
  return r->ok ? 0 : 1;
}
