#include "main/daemon.hpp"

#include <malloc.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "elicit/elicit.hpp"
#include "http/server.hpp"
#include "http/service.hpp"
#include "main/config.hpp"
#include "main/shutdown.hpp"
#include "morvaine/event_bus/bus.hpp"
#include "morvaine/model_client/backend.hpp"
#include "morvaine/orchestrator/session_store.hpp"
#include "morvaine/platform/crypto.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"
#include "routes/routes.hpp"
#include "sample/sample.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBusCapacity = 4096;

int fatal(std::string_view what, std::string_view error) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(error.size()),
               error.data());
  std::fflush(stderr);
  return 1;
}

//! The state from the environment: the bus, the model backend, the roots and the
//! restored sessions, whose agents run on every context of `runtime`. Nothing when the
//! default root cannot be found ("cwd").
std::shared_ptr<AppState> state_from_env(platform::Runtime& runtime, std::string& cwd_error) {
  auto bus = event_bus::EventBus::create(kBusCapacity);
  auto model = model_client::select_model_client();
  // The backend holds its token now; nothing else may read it from the environment, not
  // even a command that reads /proc/<pid>/environ of the daemon.
  platform::erase_secrets_from_environment();

  fs::path default_root;
  if (auto configured = env_text("MORVAINE_WORKSPACE_ROOT")) {
    default_root = fs::path(*configured);
  } else {
    std::error_code ec;
    default_root = fs::current_path(ec);
    if (ec) {
      cwd_error = ec.message();
      return nullptr;
    }
  }
  const auto extra = env_text("MORVAINE_WORKSPACE_ROOTS");
  auto roots = collect_workspace_roots(default_root, extra ? std::optional<std::string_view>(*extra) : std::nullopt);

  // Session runs spread their agents over every context, not the one that created them.
  auto restored = orchestrator::restore_sessions(runtime.blocking_pool());
  AppState::Parts parts{std::move(roots), std::move(bus), std::move(model), std::move(restored),
                        [rt = &runtime] { return rt->executor(); }, runtime.blocking_pool()};
  auto state = std::make_shared<AppState>(std::move(parts));
  // Before any MCP server connects: a server learns at "initialize" whether the daemon
  // answers its questions and sampling requests.
  state->mcp_handlers().set_elicitation_handler(
      std::make_shared<GatewayElicitor>(state->bus, state->pending, state->sessions().last_session()));
  state->mcp_handlers().set_sampling_handler(std::make_shared<GatewaySampler>(state->model, state->mcp_handlers()));
  if (const std::size_t restored = state->sessions().store().size()) {
    orchestrator::session_log().info("restored {} persisted session(s) from {}", restored,
                                     orchestrator::sessions_dir().string());
    // Reading the files left freed memory behind. It goes back to the system once the
    // daemon serves: handing it back walks every arena, which listening need not wait for.
    state->background().spawn(runtime.executor(), platform::run_blocking(runtime.blocking_pool(), [] {
      ::malloc_trim(0);
    }));
  }
  // The default root's MCP servers connect while the daemon already serves.
  state->background().spawn(runtime.executor(), start_mcp_servers(*state));
  return state;
}

//! Serves until a signal asks the daemon to stop, then shuts it down; `ended` receives
//! "" after an orderly shutdown, or why serving stopped on its own.
asio::awaitable<void> supervise(asio::signal_set& signals, platform::TaskHandle<void> serving, HttpServer& server,
                                std::shared_ptr<AppState> state, ShutdownLimits limits,
                                std::promise<std::string>& ended) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (signals.async_wait(asio::use_awaitable) || serving.join());
  if (first.index() == 1) {
    const auto& outcome = std::get<1>(first);
    ended.set_value(outcome.completed() ? std::string("the listener closed") : outcome.error_text());
    co_return;
  }
  platform::log::get("morvaine_orchestratord").info("received signal {}, shutting down", std::get<0>(first));
  co_await shut_down(server, std::move(state), limits);
  ended.set_value("");
}

}  // namespace

int run_daemon() {
  // Peers that vanish mid-write must not kill the daemon; the write reports an error.
  std::signal(SIGPIPE, SIG_IGN);
  // glibc raises its mmap threshold each time it frees a block it had mapped; from then
  // on multi-megabyte buffers (a long reply, its transcript, a session file's text) come
  // from the arenas, and once freed they stay resident: a finished session of 100,000
  // events kept twice the size of its log. A fixed threshold keeps such buffers mapped,
  // so that freeing them hands them back, and keeps trimming the arenas' free tops.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  std::unique_ptr<platform::Runtime> runtime;
  try {
    // Its threads start once the daemon listens: nothing before needs them.
    runtime = std::make_unique<platform::Runtime>(0, 0, false);
  } catch (const std::exception& e) {
    return fatal("Failed building the Runtime", e.what());
  }

  platform::log::init_from_env();
  // What a command leaves behind when its shell ends (a `setsid` daemon, say) stays below
  // the daemon, so that the command's owner and the shutdown still end it.
  if (!platform::adopt_orphans()) {
    platform::log::get("morvaine_orchestratord")
        .warn("cannot adopt orphaned processes: {}", platform::os_error_text(errno));
  }

  std::string cwd_error;
  std::shared_ptr<AppState> state;
  try {
    state = state_from_env(*runtime, cwd_error);
  } catch (const std::exception& e) {
    // Only when not even a plain HTTP client can be made for the model backend.
    return fatal("model backend", e.what());
  }
  if (!state) return fatal("cwd", cwd_error);

  const auto port = parse_port(env_text("PORT"));
  const auto address = parse_bind_addr(env_text("BIND_ADDR"));

  CallerPolicy policy;
  policy.require_loopback_host = is_loopback_address(address);
  if (auto origins = env_text("MORVAINE_ALLOWED_ORIGINS")) policy.allowed_origins = parse_allowed_origins(*origins);

  auto service = std::make_shared<HttpService>(build_router(state), std::move(policy));
  HttpServer server(*runtime, service);
  if (auto ec = server.listen(asio::ip::tcp::endpoint(address, port))) {
    return fatal("bind orchestrator port", ec.message());
  }
  // Before the listening line: whoever saw it may send the signal at once.
  asio::signal_set signals(runtime->executor_at(0), SIGTERM, SIGINT);
  platform::log::get("morvaine_orchestratord")
      .info("morvaine-orchestratord listening on {}", format_listen_address(address, port));
  // The crypto library behind ids and digests is opened on first use rather than before
  // `main`. It is opened now, on the blocking pool: listening did not wait for it, and no
  // io thread will when its first request makes an id.
  state->background().spawn(runtime->executor(),
                            platform::run_blocking(runtime->blocking_pool(), [] { platform::load_crypto(); }));
  runtime->start();

  std::promise<std::string> ended;  // empty: shut down on a signal
  auto serving = platform::spawn(runtime->executor_at(0), server.serve());
  auto supervisor = platform::spawn(
      runtime->executor_at(0),
      supervise(signals, std::move(serving), server, state, ShutdownLimits{}, ended));
  const std::string error = ended.get_future().get();
  if (!error.empty()) return fatal("server", error);

  // Everything has wound up: stop the runtime before the state and the server go.
  runtime->stop();
  runtime->join();
  platform::log::get("morvaine_orchestratord").info("morvaine-orchestratord stopped");
  return 0;
}

}  // namespace morvaine::api_gateway
