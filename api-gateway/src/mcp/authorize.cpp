// POST /v1/mcp/authorize: starts the browser sign-in of one remote MCP server.
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "http/extract.hpp"
#include "mcp/sign_in.hpp"
#include "morvaine/mcp/config_loader.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/text.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::Json;

namespace {

// The request body: the server's name in the MCP config, an optional root (the default root when
// absent), and an optional client secret for a statically configured client.
struct AuthorizeReq {
  std::string name;
  std::optional<std::string> root;
  std::optional<std::string> client_secret;
};

constexpr auto kAuthorizeReq = platform::json_record<AuthorizeReq>(
    "AuthorizeReq", {
                        platform::json_member<&AuthorizeReq::name>("name"),
                        platform::json_member<&AuthorizeReq::root>("root", platform::JsonFieldRule::Optional),
                        platform::json_member<&AuthorizeReq::client_secret>("client_secret",
                                                                            platform::JsonFieldRule::Optional),
                    });

// Reads the body through the `kAuthorizeReq` table, so "name" is required and the two others may
// be missing.
void read_from_json(platform::JsonValueReader& r, AuthorizeReq& out) { kAuthorizeReq.read(r, out); }

//! One POST of "{}" to the server, without credentials, for the challenge it answers
//! with. Any failure only means there is no hint.
asio::awaitable<std::optional<std::string>> probe_server(const std::string& url, const mcp::OAuthOptions& options) {
  auto http = mcp::oauth_http_client(options.timeout);
  // With no HTTP client there is simply no hint; the sign-in still goes ahead.
  if (!http) co_return std::nullopt;
  platform::HttpRequest request("POST", url);
  request.headers = {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}};
  request.body = "{}";
  request.total_timeout = options.timeout;
  auto sending = http->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::nullopt;
  // Any reply, whatever its status, may carry the challenge; only a failed send gives no hint.
  co_return authorization_hint(response->header("www-authenticate"));
}

}  // namespace

std::optional<mcp::ClientCredentials> static_client(const std::optional<mcp::McpStaticAuth>& auth,
                                                    const std::optional<std::string>& requested_secret) {
  // A client id that is empty or only whitespace means no static client, and `begin_authorization`
  // gets nothing.
  if (!auth || platform::trim(auth->client_id).empty()) return std::nullopt;
  mcp::ClientCredentials client{auth->client_id, std::nullopt};
  // A secret sent with the request wins over the config's. A configured secret that still holds
  // "${" is never sent.
  if (requested_secret) {
    client.client_secret = requested_secret;
  } else if (auth->client_secret && auth->client_secret->find("${") == std::string::npos) {
    client.client_secret = auth->client_secret;
  }
  return client;
}

std::optional<std::string> authorization_hint(std::optional<std::string_view> www_authenticate) {
  if (!www_authenticate) return std::nullopt;
  for (const char c : *www_authenticate) {
    const auto byte = static_cast<unsigned char>(c);
    // Only tab and printable ASCII pass: a header holding, say, a CR or byte 0x80 gives no hint at
    // all, not part of one.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(*www_authenticate);
}

std::string manual_client_body(const mcp::McpError& error) {
  const mcp::ManualClientRequired& needed = error.manual();
  Json body = Json::object();  // keys in byte order
  body["authorization_server"] = needed.authorization_server;
  body["detail"] = needed.detail;
  body["error"] = "manual_client_required";
  body["message"] = error.to_string();
  body["redirect_uri"] = needed.redirect_uri;
  body["scopes"] = needed.scopes;
  // The replace handler puts U+FFFD in place of invalid UTF-8 in any field instead of throwing.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Handler authorize_mcp_server(std::shared_ptr<AppState> state, AuthorizeServices services) {
  return [state, services = std::move(services)](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<AuthorizeReq>(ctx);
    if (!body) co_return std::move(body.refusal());
    // An absent root is checked as "", which holds no NUL.
    if (auto nul = refuse_nul({{"root", body->root.value_or("")}})) co_return std::move(*nul);

    auto resolved = request_root(*state, body->root.value_or(""));
    if (!resolved) co_return std::move(resolved.refusal());
    fs::path root = std::move(*resolved);

    // Captured by reference: see platform/task.hpp on closures passed into a coroutine.
    const mcp::McpConfigOptions config_options = state->mcp_config();
    // The closure holds references into this coroutine's frame, which stays alive until the
    // awaited load ends.
    auto load = [&root, &config_options] { return mcp::load_mcp_config(root, config_options); };
    auto loading = platform::run_blocking(state->blocking(), load);
    std::map<std::string, mcp::McpServerConfig> servers = co_await std::move(loading);
    const auto found = servers.find(body->name);
    // The name must match a config key exactly; a miss is 404 with the name in backticks.
    if (found == servers.end()) {
      co_return HttpResponse::text(404, "`" + body->name + "` is not in your MCP config");
    }
    const mcp::McpServerConfig& config = found->second;
    // A server without a url is local: 400, since only remote servers sign in.
    if (!config.url) co_return HttpResponse::text(400, "`" + body->name + "` runs locally and does not sign in");
    const std::string url = *config.url;

    // The probe comes first so that its challenge can guide `begin_authorization`.
    auto probing = probe_server(url, services.authorization.http);
    std::optional<std::string> hint = co_await std::move(probing);
    std::optional<mcp::ClientCredentials> client = static_client(config.auth, body->client_secret);
    std::vector<std::string> scopes = config.auth ? config.auth->scopes : std::vector<std::string>{};

    auto starting = mcp::begin_authorization(std::move(client), url, std::move(scopes), std::move(hint),
                                             services.authorization);
    auto started = co_await std::move(starting);
    if (!started) {
      // A server that needs a manually registered client gets 409 with the JSON body above; every
      // other failure is 502 with its text.
      if (started.error().kind() == mcp::McpError::Kind::ManualClientRequired) {
        co_return HttpResponse::text(409, manual_client_body(started.error()));
      }
      co_return HttpResponse::text(502, started.error().to_string());
    }

    // Copied now, because `*started` is moved into `complete_sign_in` below.
    std::string authorize_url = started->authorize_url;
    // The completion runs in the state's own task group: it must not keep the state.
    SignInServices completion{services.sign_ins,
                              [weak = std::weak_ptr<AppState>(state), root]() -> asio::awaitable<void> {
                                // If the state is already gone, the completion ends quietly
                                // instead of reloading.
                                const auto owner = weak.lock();
                                if (!owner) co_return;
                                auto reloading = owner->reload_hub(root);
                                co_await std::move(reloading);
                              },
                              services.loopback, services.authorization.http};
    // The listener lives on this request's executor; so does its completion, which
    // nobody waits for but the state's background group.
    const auto executor = co_await asio::this_coro::executor;
    auto completing = complete_sign_in(std::move(*started), body->name, url, std::move(completion));
    // The reply does not wait for the sign-in: it finishes later, and then reloads this root's MCP
    // servers.
    state->background().spawn(executor, std::move(completing));

    std::string reply;
    // The reply body is {"authorize_url": ...}, the address the IDE opens in the browser.
    platform::JsonObjectWriter(reply).field("authorize_url", authorize_url).close();
    co_return HttpResponse::json(200, std::move(reply));
  };
}

}  // namespace morvaine::api_gateway
