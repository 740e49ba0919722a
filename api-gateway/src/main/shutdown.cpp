#include "main/shutdown.hpp"

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.hpp"
#include "morvaine/lsp/manager.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/process.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

//! Waits for the session runs, at most `limit`. True when they all ended.
asio::awaitable<bool> runs_ended_within(AppState& state, std::chrono::milliseconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto runs_ended = state.sessions().runs().wait_all();
  auto timed_out = deadline.async_wait(asio::use_awaitable);
  auto ended = co_await (std::move(runs_ended) || std::move(timed_out));
  co_return ended.index() == 0;
}

}  // namespace

asio::awaitable<void> shut_down(HttpServer& server, std::shared_ptr<AppState> state, ShutdownLimits limits) {
  server.stop();
  // From here on no process group can escape: a child started now is killed at once.
  platform::refuse_new_children();
  state->sessions().cancel_running();
  // Hub loads still running (start-up's, a registered root's) give up their connections.
  state->background().cancel_all();
  // A foreground command ends its tool call when it dies, so the agent sees the cancel
  // at its next step and the run saves the session.
  platform::signal_child_groups(SIGTERM);
  auto grace = pause(limits.term_grace);
  co_await std::move(grace);
  // Each owner ends what it started: the language servers' table its servers and their
  // readers, the sessions' terminals the background commands they still read. The
  // signal to every group after it is the net for whatever no owner ended.
  auto lsp_stopped = state->lsp->shutdown();
  auto terminals_stopped = state->stop_terminals();
  auto owners_grace = pause(limits.term_grace);
  (void)co_await ((std::move(lsp_stopped) && std::move(terminals_stopped)) || std::move(owners_grace));
  platform::signal_child_groups(SIGKILL);

  auto within_wait = runs_ended_within(*state, limits.session_wait);
  const bool runs_ended = co_await std::move(within_wait);
  if (!runs_ended) {
    orchestrator::session_log().warn("shutdown: session runs still going after {} ms; stopping them",
                                     limits.session_wait.count());
    state->sessions().runs().cancel_all();
    auto within_grace = runs_ended_within(*state, limits.term_grace);
    (void)co_await std::move(within_grace);
  }
  platform::signal_child_groups(SIGKILL);
  auto loads_ended = state->background().wait_all();
  auto load_grace = pause(limits.term_grace);
  (void)co_await (std::move(loads_ended) || std::move(load_grace));
  auto connections_closed = server.wait_connections();
  auto last_grace = pause(limits.term_grace);
  (void)co_await (std::move(connections_closed) || std::move(last_grace));
}

}  // namespace morvaine::api_gateway
