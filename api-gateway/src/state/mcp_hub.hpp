#pragma once
//! The MCP hub of one workspace root, as the application state holds it: the MCP
//! client's hub, one per root, made with the runtime's blocking pool.

#include "morvaine/mcp/hub.hpp"

namespace morvaine::api_gateway {

using McpHub = mcp::McpHub;

}  // namespace morvaine::api_gateway
