#pragma once
//! The MCP hub of one workspace root, as the application state holds it.
//!
//! The daemon does not speak MCP yet: until the MCP client joins, a root's hub knows
//! no servers and loading it finds none. The hub map and its callers are already the
//! ones the real hub will use.

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace morvaine::api_gateway {

class McpHub {
 public:
  static std::shared_ptr<McpHub> create() { return std::make_shared<McpHub>(); }
  //! Reads the root's MCP configuration and connects its servers; with no MCP client
  //! there is nothing to connect.
  static boost::asio::awaitable<void> reload(std::shared_ptr<McpHub> hub, std::filesystem::path root) {
    (void)hub;
    (void)root;
    co_return;
  }
};

}  // namespace morvaine::api_gateway
