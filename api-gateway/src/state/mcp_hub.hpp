#pragma once
//! The MCP hub of one workspace root, as the application state holds it: a hub with no
//! servers, so loading it connects nothing.

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace morvaine::api_gateway {

class McpHub {
 public:
  static std::shared_ptr<McpHub> create() { return std::make_shared<McpHub>(); }
  //! Loads the root's servers: there are none to connect.
  static boost::asio::awaitable<void> reload(std::shared_ptr<McpHub> hub, std::filesystem::path root) {
    (void)hub;
    (void)root;
    co_return;
  }
};

}  // namespace morvaine::api_gateway
