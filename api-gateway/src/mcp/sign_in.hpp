#pragma once
//! Signing in to a remote MCP server from the IDE: POST /v1/mcp/authorize starts the
//! sign-in and answers with the URL for the user's browser; `complete_sign_in` waits
//! for the browser to come back to the loopback listener, exchanges the code, stores
//! the tokens and only then tells the browser that it worked, and reloads the root's
//! hub.
//!
//! The loopback port is open to every local program while the sign-in waits: a request
//! that does not carry the sign-in's own `state` is answered with the failed page and
//! the wait goes on, so a stray or hostile request can neither end the sign-in nor be
//! told that it succeeded.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/path_router.hpp"
#include "morvaine/mcp/authorization.hpp"
#include "morvaine/mcp/config.hpp"
#include "morvaine/mcp/error.hpp"
#include "morvaine/mcp/oauth.hpp"
#include "morvaine/mcp/tokens.hpp"

namespace morvaine::mcp {
class SignInStore;
}

namespace morvaine::api_gateway {

class AppState;

// ---------------------------------------------------------------------------------------
// The loopback completion

struct LoopbackLimits {
  //! How long the sign-in waits for the browser, from the start of the completion.
  std::chrono::milliseconds wait = std::chrono::seconds(300);
  //! How long one connection may take to send its request line; a connection that
  //! sends nothing in that time is answered with the failed page, so idle local
  //! connections cannot keep every slot below for the whole wait.
  std::chrono::milliseconds request_line = std::chrono::seconds(10);
  //! The longest request line read, line feed included.
  std::size_t max_request_line = 8192;
  //! Connections served at once; further ones wait to be accepted until one ends.
  std::size_t max_connections = 32;
};

//! "<h2>Connected</h2>…", 71 bytes.
extern const std::string_view kConnectedPage;
//! "<h2>Authorization failed</h2>…", 69 bytes.
extern const std::string_view kFailedPage;

//! The failed page with the reason, HTML-escaped, in a paragraph of its own before the
//! closing advice; `kFailedPage` itself without a reason.
std::string failed_page(std::optional<std::string_view> reason);
//! The whole HTTP answer that carries `page`.
std::string browser_answer(std::string_view page);

//! The browser's redirect that carried the sign-in's own state, with its connection
//! still open for the answer.
struct BrowserCallback {
  boost::asio::ip::tcp::socket connection;
  std::optional<std::string> code;
  std::optional<std::string> error;
};

//! Serves the listener's connections, each at once in a task of its own with its own
//! time limit, until one carries `state` byte for byte, within `limits.wait`. A
//! connection that closes without a byte, or asks for "/favicon…", is closed
//! unanswered; any other request (without the state, with another one, unreadable,
//! longer than the line limit, not UTF-8, too slow) gets the failed page. Errors:
//! timeout "authorization was not completed in time"; io with the system's text when
//! accepting fails.
boost::asio::awaitable<mcp::McpResult<BrowserCallback>> wait_for_browser(boost::asio::ip::tcp::acceptor& listener,
                                                                         std::string state, LoopbackLimits limits);

//! What a completion uses besides its sign-in.
struct SignInServices {
  //! Where the tokens go.
  std::shared_ptr<mcp::SignInStore> sign_ins;
  //! Reloads the hub of the root that was signed in for; its outcome is not examined.
  std::function<boost::asio::awaitable<void>()> reload_hub;
  LoopbackLimits loopback;
  mcp::OAuthOptions oauth;
};

//! The completion of one sign-in of `server` (at `server_url`); spawned by the
//! authorize route and ended by its first failure, each failure a log line and the
//! failed page with its reason (when a browser is waiting). Checks the callback's
//! `error` and `code`, exchanges the code, stores the tokens, then answers the browser
//! with the connected page and reloads the hub.
boost::asio::awaitable<void> complete_sign_in(mcp::PendingAuthorization pending, std::string server,
                                              std::string server_url, SignInServices services);

// ---------------------------------------------------------------------------------------
// The authorize route

//! The static OAuth client of a server's `auth` block: none without a block or with a
//! blank `CLIENT_ID`; else the id as written with the request's secret when it gives
//! one, or the configured secret unless it still holds an unexpanded "${".
std::optional<mcp::ClientCredentials> static_client(const std::optional<mcp::McpStaticAuth>& auth,
                                                    const std::optional<std::string>& requested_secret);

//! The value of a probe's `www-authenticate` header when every byte is a tab or
//! printable ASCII.
std::optional<std::string> authorization_hint(std::optional<std::string_view> www_authenticate);

//! The 409 body of a sign-in that needs a client made by hand: compact JSON, keys in
//! byte order.
std::string manual_client_body(const mcp::McpError& error);

//! What the authorize route needs besides the state's roots.
struct AuthorizeServices {
  //! Where tokens are stored once a sign-in completes.
  std::shared_ptr<mcp::SignInStore> sign_ins;
  mcp::AuthorizationOptions authorization;
  LoopbackLimits loopback;
};

//! POST /v1/mcp/authorize.
Handler authorize_mcp_server(std::shared_ptr<AppState> state, AuthorizeServices services);

}  // namespace morvaine::api_gateway
