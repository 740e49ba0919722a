/*
 * Checks the display text of each McpError factory against a fixed table. The table includes a
 * server error with an empty message, which still keeps its code and the colon. It also includes
 * the manual-client case, whose text shows the first and last fields of its argument but not the
 * two between. It then checks that a server error keeps its numeric code and reports the Server
 * kind apart from its text.
 */
#include <gtest/gtest.h>

#include "morvaine/mcp/error.hpp"

namespace morvaine::mcp {
namespace {

TEST(McpError, DisplayTexts) {
  struct Case {
    McpError error;
    std::string_view text;
  };
  const Case cases[] = {
      {McpError::spawn("no such file"), "spawn failed: no such file"},
      {McpError::io("broken pipe"), "io error: broken pipe"},
      {McpError::transport("server closed the connection"), "transport error: server closed the connection"},
      {McpError::protocol("`prompts/get` returned no result"), "protocol error: `prompts/get` returned no result"},
      {McpError::timeout("tools/call"), "timed out: tools/call"},
      {McpError::auth_required("sign in"), "authentication required: sign in"},
      {McpError::server(-32601, "Method not found"), "server error -32601: Method not found"},
      {McpError::server(7, ""), "server error 7: "},
      {McpError::invalid_config("bad"), "invalid config: bad"},
      {McpError::manual_client_required({"https://auth.example", "http://127.0.0.1:1/cb", {"a"}, "D"}),
       "this server does not register clients automatically, so it needs a client id created at "
       "https://auth.example: D"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure with the expected text, so a mismatch inside the loop shows
    // which case broke.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  // Beyond the text, a server error must expose its numeric code and its kind through their own
  // accessors.
  EXPECT_EQ(McpError::server(-32601, "M").code(), -32601);
  EXPECT_EQ(McpError::server(-32601, "M").kind(), McpError::Kind::Server);
}

}  // namespace
}  // namespace morvaine::mcp
