// The local tools of every session's registry, registered in the order of the local
// tool table: read_file, view_image, write_file, edit_file, list_dir, grep, file_search,
// run_terminal, check_terminal, web_fetch, open_browser, memory.
//
// Each tool lives in its own file under src/local/ and exposes one factory; what tools
// share lives in src/support/. To add a tool: declare its factory in a header of
// src/support/ and add its one registration line at its place in the order.
// `run_terminal` creates the session's terminal manager (kept in
// `parts.terminals` and handed to `check_terminal`); the memory store is created into
// `parts.memory` and registered itself as the `memory` tool.
#include "lib/local_tools.hpp"
#include "support/file_tools.hpp"
#include "support/search_tools.hpp"
#include "support/web_tools.hpp"
#include "morvaine/tool_host/memory_store.hpp"
#include "morvaine/tool_host/terminal_tools.hpp"

namespace morvaine::tool_host::detail {

void register_local_tools(ToolRegistry& host, LocalToolParts& parts) {
  host.register_tool(make_read_file_tool(parts.workspace, parts.policy, parts.pool));
  host.register_tool(make_view_image_tool(parts.workspace, parts.policy, parts.pool));
  host.register_tool(make_write_file_tool(parts.workspace, parts.policy, parts.pool));
  host.register_tool(make_edit_file_tool(parts.workspace, parts.policy, parts.pool));
  host.register_tool(make_list_dir_tool(parts.workspace, parts.pool));
  host.register_tool(make_grep_tool(parts.workspace, parts.pool));
  host.register_tool(make_file_search_tool(parts.workspace, parts.pool));
  parts.terminals = TerminalManager::create();
  host.register_tool(std::make_shared<RunTerminalTool>(parts.root, parts.policy, parts.terminals));
  host.register_tool(std::make_shared<CheckTerminalTool>(parts.terminals));
  host.register_tool(make_web_fetch_tool());
  host.register_tool(make_open_browser_tool());
  parts.memory = std::make_shared<MemoryStore>(MemoryStore::create(*parts.root, parts.pool));
  host.register_tool(parts.memory);
}

}  // namespace morvaine::tool_host::detail
