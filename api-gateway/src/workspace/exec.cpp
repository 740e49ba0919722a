// POST /v1/workspace/exec: the IDE's own command runner.

#include <fcntl.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/tool_host/bounded_capture.hpp"
#include "morvaine/tool_host/terminal_tools.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace_routes.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct ExecBody {
  std::string cmd;
  std::string root;
  std::string cwd;
  bool tty = false;
};

constexpr auto kExecBody = platform::json_record<ExecBody>(
    "ExecBody", {
                    platform::json_member<&ExecBody::cmd>("cmd"),
                    platform::json_member<&ExecBody::root>("root", platform::JsonFieldRule::Defaulted),
                    platform::json_member<&ExecBody::cwd>("cwd", platform::JsonFieldRule::Defaulted),
                    platform::json_member<&ExecBody::tty>("tty", platform::JsonFieldRule::Defaulted),
                });

void read_from_json(platform::JsonValueReader& r, ExecBody& out) { kExecBody.read(r, out); }

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return platform::os_error_text(ec.value());
  }
  return ec.message();
}

asio::awaitable<void> drain_into(platform::PipeReader& pipe, tool_host::BoundedCapture& capture) {
  std::string piece;
  for (;;) {
    piece.clear();
    if (co_await pipe.read_some(piece, 64 * 1024) == 0) co_return;
    capture.append(piece);
  }
}

//! How the command ended: its status, or the error that stopped watching it.
struct CommandEnd {
  platform::ExitStatus status;
  std::string error;
};

//! Reads both streams to their end while waiting for the exit. Failures become a value
//! (the caller races this with the client's departure and must not be left waiting);
//! cancellation is passed on.
asio::awaitable<CommandEnd> run_to_end(platform::ChildProcess& child, tool_host::BoundedCapture& out,
                                       tool_host::BoundedCapture& err) {
  CommandEnd end;
  try {
    auto results = co_await (drain_into(child.stdout_pipe(), out) && drain_into(child.stderr_pipe(), err) &&
                             child.wait());
    end.status = results;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    end.error = error_text(e.code());
  } catch (const std::exception& e) {
    end.error = e.what();
  }
  co_return end;
}

}  // namespace

Handler workspace_exec(std::shared_ptr<AppState> state, ExecLimits limits) {
  return [state, limits](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<ExecBody>(ctx);
    if (!body) co_return std::move(body.refusal());
    auto nul = refuse_nul({{"cmd", body->cmd}, {"root", body->root}, {"cwd", body->cwd}});
    if (nul) co_return std::move(*nul);

    // The working folder is opened below the root and the command starts in that very
    // folder (it changes into the descriptor), whatever happens to its path meanwhile.
    auto job = [&state, &body]() -> std::pair<std::optional<HttpResponse>, platform::UniqueFd> {
      auto located = locate(*state, body->root, body->cwd);
      if (!located) return {std::move(located.refusal()), platform::UniqueFd()};
      auto folder = located->roots.open(located->at, O_PATH | O_DIRECTORY);
      if (!folder) return {open_failure(folder.error(), 500), platform::UniqueFd()};
      return {std::nullopt, std::move(*folder)};
    };
    auto opened = co_await try_run_blocking(file_pool(*state), job);
    if (!opened) co_return HttpResponse::text(500, std::string(kBackgroundTaskFailed));
    if (opened->first) co_return std::move(*opened->first);
    const platform::UniqueFd working_dir = std::move(opened->second);

    platform::SpawnOptions options = platform::SpawnOptions::shell(body->cmd);
    options.working_dir_fd = working_dir.get();
    options.env = platform::child_environment();
    // Asked for colour: the shell tools' environment makes programs that honour it write
    // escape sequences although their output is a pipe.
    if (body->tty) tool_host::apply_command_env(options);
    options.stdin_mode = platform::Stdio::null;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    auto spawned = platform::ChildProcess::spawn(co_await asio::this_coro::executor, options);
    if (!spawned) co_return HttpResponse::text(500, error_text(spawned.error()));
    platform::ChildProcess child = std::move(*spawned);

    tool_host::BoundedCapture out(limits.capture_head_bytes, limits.capture_tail_bytes);
    tool_host::BoundedCapture err(limits.capture_head_bytes, limits.capture_tail_bytes);
    auto ended = co_await (run_to_end(child, out, err) || ctx.client_closed());
    if (ended.index() == 1) {
      // Nobody waits for the answer any more: the command and everything it started go.
      child.terminate();
      platform::log::get("morvaine_orchestratord::workspace")
          .debug("exec: client went away, command terminated");
      co_return HttpResponse::text(400, "client went away");
    }
    CommandEnd end = std::move(std::get<0>(ended));
    if (!end.error.empty()) {
      child.terminate();
      co_return HttpResponse::text(500, std::move(end.error));
    }
    // What the command deliberately left running, with its output elsewhere, runs on.
    child.release();

    const int code = end.status.code() ? *end.status.code() : 128 + end.status.signal().value_or(0);
    std::string reply;
    platform::JsonObjectWriter(reply).field("code", code).field("stdout", out.text()).field("stderr", err.text()).close();
    co_return HttpResponse::json(200, std::move(reply));
  };
}

}  // namespace morvaine::api_gateway
