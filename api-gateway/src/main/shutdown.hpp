#pragma once
//! The daemon's orderly end on SIGTERM or SIGINT.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace morvaine::api_gateway {

class AppState;
class HttpServer;

//! How long each step of the shutdown may take. The defaults keep the whole shutdown
//! within a few seconds; tests may shorten them.
struct ShutdownLimits {
  //! Child process groups get SIGTERM, then SIGKILL after this.
  std::chrono::milliseconds term_grace{500};
  //! Cancelled sessions may take this long to wind up their runs and save themselves.
  std::chrono::milliseconds session_wait{3000};
};

//! Stops accepting (and closes the open connections), refuses new child processes,
//! cancels every running session, ends every child process group the daemon started
//! (terminals and their background commands, hooks, MCP and language servers: the
//! language-server table and the sessions' terminals stop their own, a signal to every
//! group ends the rest), then waits up to `session_wait` for the session runs to save
//! their sessions, so that they can be continued after a restart; runs still going then
//! are aborted, and whatever is left of the child processes is killed.
//! Cancellation: not expected; the steps already taken stay taken.
boost::asio::awaitable<void> shut_down(HttpServer& server, std::shared_ptr<AppState> state, ShutdownLimits limits);

}  // namespace morvaine::api_gateway
