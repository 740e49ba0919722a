#pragma once
//! The workspace search tools: `grep` (file contents) and `file_search` (file paths).

#include <filesystem>
#include <memory>

#include "support/line_search.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::tool_host {

//! Both walk the session's root (`grep` may start lower, or under an extra root). The
//! walk runs on `pool`, which must outlive the tool. `limits` bound how much of one file
//! `grep` holds in memory.
std::shared_ptr<Tool> make_grep_tool(std::shared_ptr<const platform::Workspace> workspace,
                                     platform::BlockingPool& pool, search::ScanLimits limits = {});
std::shared_ptr<Tool> make_file_search_tool(std::shared_ptr<const platform::Workspace> workspace,
                                            platform::BlockingPool& pool);

}  // namespace morvaine::tool_host
