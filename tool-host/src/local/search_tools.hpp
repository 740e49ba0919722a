#pragma once
//! The workspace search tools: `grep` (file contents) and `file_search` (file paths).

#include <filesystem>
#include <memory>

#include "local/line_search.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::tool_host {

//! Both walk the session's root (`grep` may start lower, or under an extra root). `pool`,
//! when given, runs the walk off the io threads; it must outlive the tool. `limits`
//! bound how much of one file `grep` holds in memory.
std::shared_ptr<Tool> make_grep_tool(std::filesystem::path root, platform::BlockingPool* pool = nullptr,
                                     search::ScanLimits limits = {});
std::shared_ptr<Tool> make_file_search_tool(std::filesystem::path root, platform::BlockingPool* pool = nullptr);

}  // namespace morvaine::tool_host
