/*
 * Builds a connected, initialized McpClient from a server config. It validates the config, then
 * either spawns a stdio child with a merged environment or creates an HTTP transport carrying an
 * optional bearer token. The server-request handler is installed before any request goes out; then
 * the initialize handshake runs and the notifications/initialized notification is sent. On HTTP
 * the version the server reports is handed back to the transport. connect_within races the whole
 * connection against a timer and reports a timeout as an empty optional.
 */
#include "morvaine/mcp/connect.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvaine/mcp/config_loader.hpp"
#include "morvaine/mcp/server_requests.hpp"
#include "morvaine/mcp/sign_in_store.hpp"
#include "morvaine/platform/process.hpp"

namespace morvaine::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

//! The child's environment: the daemon's own with the configured variables added or
//! replacing those of the same name. (The process layer drops the daemon's secrets.)
std::vector<std::string> stdio_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (std::string& entry : platform::child_environment()) {
    // The name is the text before the first '='; an entry with no '=' is taken whole, since find
    // gives npos and substr then keeps everything.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // Inherited entries whose name is configured are dropped, so a configured PATH replaces the
    // daemon's PATH instead of appearing twice.
    if (!env.contains(std::string(name))) entries.push_back(std::move(entry));
  }
  // Configured entries go after the inherited ones, in the map's key order.
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

Json initialize_params(bool elicitation, bool sampling) {
  // Roots with listChanged are always advertised; elicitation and sampling are added only when the
  // caller has a handler for them.
  Json capabilities = {{"roots", {{"listChanged", true}}}};
  if (elicitation) capabilities["elicitation"] = Json::object();
  if (sampling) capabilities["sampling"] = Json::object();
  return Json{{"protocolVersion", kProtocolVersion},
              {"capabilities", std::move(capabilities)},
              {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
}

asio::awaitable<McpResult<std::shared_ptr<McpClient>>> McpClient::connect(std::string name, McpServerConfig config,
                                                                         std::optional<fs::path> root) {
  // Same as the full overload with default ConnectOptions.
  auto connecting = connect(std::move(name), std::move(config), std::move(root), ConnectOptions{});
  co_return co_await std::move(connecting);
}

asio::awaitable<McpResult<std::shared_ptr<McpClient>>> McpClient::connect(std::string name, McpServerConfig config,
                                                                         std::optional<fs::path> root,
                                                                         ConnectOptions options) {
  // Validation comes first, so a bad config never spawns a process or opens a connection.
  if (auto valid = validate_server_config(config); !valid) co_return valid.error();

  std::shared_ptr<McpTransport> transport;
  std::shared_ptr<HttpTransport> http;  // the same transport, for the protocol version
  if (effective_transport(config) == TransportKind::stdio) {
    platform::SpawnOptions spawn;
    // An absent command becomes an empty program string.
    spawn.program = config.command.value_or("");
    spawn.args = config.args;
    spawn.env = stdio_environment(config.env);
    if (root) spawn.working_dir = *root;
    auto started = StdioTransport::spawn(co_await asio::this_coro::executor, std::move(spawn), options.stdio);
    if (!started) co_return started.error();
    transport = std::move(*started);
  } else {
    const std::string url = config.url.value_or("");
    std::optional<std::string> authorization;
    // A token is looked up only when a sign-in store is given; if loading yields nothing, the
    // connection goes ahead without an authorization header.
    if (options.sign_ins) {
      auto loading = options.sign_ins->load_for_connect(name, url, options.oauth);
      auto tokens = co_await std::move(loading);
      // Always "Bearer", whatever the stored token type says.
      if (tokens) authorization = "Bearer " + tokens->access_token;
    }
    auto made = HttpTransport::create(url, config.headers, std::move(authorization), options.http);
    if (!made) co_return made.error();
    // http keeps a typed handle on the same object so the negotiated protocol version can be set
    // after initialize.
    http = *made;
    transport = std::move(*made);
  }

  // The handler and the client get the same flag object.
  auto catalog_changed = std::make_shared<std::atomic<bool>>(false);
  std::vector<fs::path> roots;
  if (root) roots.push_back(*root);
  auto handler = std::make_shared<ClientHandler>(std::move(roots), name, catalog_changed, options.handlers);
  auto installing = transport->set_handler(std::move(handler));
  // Awaited before initialize is sent, so the handler is in place for anything the server sends
  // during the handshake.
  co_await std::move(installing);

  auto client = std::make_shared<McpClient>(std::move(name), transport, std::move(catalog_changed));
  client->disabled_tools = std::move(config.disabled_tools);
  if (config.meta) client->ide_tool_titles = std::move(config.meta->ide_tool_titles);

  const auto& slots = options.handlers;
  Json params = initialize_params(slots && slots->elicitation_handler() != nullptr,
                                  slots && slots->sampling_handler() != nullptr);
  auto initializing = client->request("initialize", std::move(params));
  auto result = co_await std::move(initializing);
  if (!result) {
    // An AuthRequired failure is reported to the sign-in store for this server, and the error is
    // still returned.
    if (options.sign_ins && result.error().kind() == McpError::Kind::AuthRequired) {
      options.sign_ins->sign_in_needed(client->server_name);
    }
    co_return result.error();
  }
  // Fields of the reply are read by name; missing ones take defaults (see the InitializeResult
  // binding).
  auto initialized = read_mcp_result<InitializeResult>(*result, "initialize");
  if (!initialized) co_return initialized.error();
  client->initialize_result = std::move(*initialized);

  // An empty reported version leaves the transport's version as it was.
  if (http && !client->initialize_result.protocol_version.empty()) {
    http->set_protocol_version(client->initialize_result.protocol_version);
  }
  // Only the extra typed handle is released; the client still holds the transport.
  http.reset();

  auto notifying = transport->notify(RpcNotification{"notifications/initialized", std::nullopt});
  auto notified = co_await std::move(notifying);
  // Failing to send the notification fails the whole connect, even though initialize succeeded.
  if (!notified) co_return notified.error();
  co_return client;
}

asio::awaitable<std::optional<McpResult<std::shared_ptr<McpClient>>>> connect_within(
    std::string name, McpServerConfig config, std::optional<fs::path> root, ConnectOptions options,
    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The timer's deadline is set here, so the limit covers the whole connect, spawn included.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto connecting = McpClient::connect(std::move(name), std::move(config), std::move(root), std::move(options));
  auto expiring = timer.async_wait(asio::use_awaitable);
  // The loser is cancelled and waited for: an abandoned connection has released what
  // it held (a started child is killed) when this returns.
  auto outcome = co_await (std::move(connecting) || std::move(expiring));
  // Index 1 means the timer finished first; the empty optional keeps a timeout apart from a
  // connect error.
  if (outcome.index() == 1) co_return std::nullopt;
  // The connect's own outcome, success or failure.
  co_return std::move(std::get<0>(outcome));
}

}  // namespace morvaine::mcp
