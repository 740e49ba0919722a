// The daemon's MCP client as the MCP conformance suite's client under test.
//
// The harness starts one scripted server per scenario and runs this program with the
// server's URL as its last argument and the scenario's name in MCP_CONFORMANCE_SCENARIO
// (extra data, such as a pre-registered client, comes as JSON in
// MCP_CONFORMANCE_CONTEXT). The program does what a daemon does with a remote server:
// connect and initialize, list the tools and call them, answer the server's questions
// (elicitation accepts with the defaults the form declares), and, when the server
// wants a sign-in, play the IDE and the browser: start the sign-in, follow the
// authorization URL to the loopback redirect, exchange the code, and connect again with
// the new token. Exit status 0 when every step went through.

#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "morvaine/mcp/authorization.hpp"
#include "morvaine/mcp/connect.hpp"
#include "morvaine/mcp/oauth.hpp"
#include "morvaine/mcp/server_requests.hpp"
#include "morvaine/mcp/tools.hpp"
#include "morvaine/platform/env.hpp"
#include "morvaine/platform/http_client.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace morvaine;
using namespace morvaine::mcp;

//! Accepts every form with the default values its schema declares.
class DefaultsElicitation final : public ElicitationHandler {
 public:
  asio::awaitable<ElicitationResult> elicit(std::string, std::string, Json schema) override {
    Json content = Json::object();
    if (schema.is_object() && schema.contains("properties") && schema["properties"].is_object()) {
      for (const auto& [name, property] : schema["properties"].items()) {
        if (property.is_object() && property.contains("default")) content[name] = property["default"];
      }
    }
    co_return ElicitationResult{ElicitAction::Accept, std::move(content)};
  }
};

//! A pre-registered client from the scenario's context, when it names one.
std::optional<ClientCredentials> context_client() {
  const auto context = platform::env_text("MCP_CONFORMANCE_CONTEXT");
  if (!context) return std::nullopt;
  auto parsed = platform::parse_json(*context);
  if (!parsed || !parsed->is_object() || !parsed->contains("client_id")) return std::nullopt;
  ClientCredentials client{(*parsed)["client_id"].get<std::string>(), std::nullopt};
  if (parsed->contains("client_secret")) client.client_secret = (*parsed)["client_secret"].get<std::string>();
  return client;
}

//! The scopes a challenge asks for ("scope=\"a b\""), as the user would request them.
std::vector<std::string> challenge_scopes(std::string_view challenge) {
  std::vector<std::string> scopes;
  const auto at = challenge.find("scope=\"");
  if (at == std::string_view::npos) return scopes;
  std::string_view rest = challenge.substr(at + 7);
  rest = rest.substr(0, rest.find('"'));
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (space != 0) scopes.emplace_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  }
  return scopes;
}

//! A browser sign-in without the browser: the authorization URL's redirect carries the
//! code, which is exchanged as the daemon's sign-in completion does. The access token.
asio::awaitable<McpResult<std::string>> sign_in(std::string url, std::string challenge) {
  auto starting = begin_authorization(context_client(), url, challenge_scopes(challenge), challenge);
  auto pending = co_await std::move(starting);
  if (!pending) co_return pending.error();

  auto browser = platform::HttpClient::create();
  if (!browser) co_return McpError::transport(browser.error().chain_text());
  platform::HttpRequest visit("GET", pending->authorize_url);
  visit.follow_redirects = false;
  auto visiting = browser->send(std::move(visit));
  auto visited = co_await std::move(visiting);
  if (!visited) co_return McpError::transport(visited.error().chain_text());
  const auto location = visited->header("location");
  if (!location) co_return McpError::protocol("the authorization URL did not redirect");
  auto query = parse_callback_request(*location);
  if (query["state"] != pending->state) co_return McpError::protocol("the redirect's state does not match");

  auto exchanging = exchange_token(pending->metadata.token_endpoint, authorization_code_form(*pending, query["code"]),
                                   pending->client);
  auto tokens = co_await std::move(exchanging);
  if (!tokens) co_return tokens.error();
  co_return tokens->access_token;
}

//! One session: connect, list the tools, call each. Auth required anywhere is returned
//! as that error (with the server's challenge) so that the caller can sign in.
asio::awaitable<McpResult<int>> session(McpServerConfig config, ConnectOptions options) {
  auto connecting = McpClient::connect("conformance", std::move(config), std::nullopt, options);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return connected.error();
  const std::shared_ptr<McpClient> client = std::move(*connected);

  int status = 0;
  if (client->initialize_result.capabilities.tools) {
    auto listing = McpClient::list_tools(client);
    auto tools = co_await std::move(listing);
    if (!tools) co_return tools.error();
    for (const auto& tool : *tools) {
      Json args = tool->mcp_name() == "add_numbers" ? Json{{"a", 5}, {"b", 3}} : Json::object();
      auto calling = tool->call(std::move(args));
      auto result = co_await std::move(calling);
      if (!result) {
        std::cerr << tool->mcp_name() << ": " << result.error().to_string() << "\n";
        status = 1;
        continue;
      }
      std::cout << tool->mcp_name() << ": " << result->text << "\n";
      if (client->auth_expired->load()) {
        constexpr std::string_view kAgain = "sign in again: ";
        const auto at = result->text.find(kAgain);
        co_return McpError::auth_required(at == std::string::npos ? "" : result->text.substr(at + kAgain.size()));
      }
    }
  }
  auto closing = client->transport->close();
  co_await std::move(closing);
  co_return status;
}

//! Sessions until one needs no (further) sign-in; three sign-ins at most.
asio::awaitable<int> run_scenario(std::string url, std::shared_ptr<const HandlerSlots> slots) {
  McpServerConfig config;
  config.url = url;
  ConnectOptions options;
  options.handlers = std::move(slots);
  for (int sign_ins = 0;; ++sign_ins) {
    auto running = session(config, options);
    auto outcome = co_await std::move(running);
    if (outcome) co_return *outcome;
    if (outcome.error().kind() != McpError::Kind::AuthRequired || sign_ins == 3) {
      std::cerr << "session: " << outcome.error().to_string() << "\n";
      co_return 1;
    }
    auto signing = sign_in(url, outcome.error().text());
    auto token = co_await std::move(signing);
    if (!token) {
      std::cerr << "sign-in: " << token.error().to_string() << "\n";
      co_return 1;
    }
    config.headers["Authorization"] = "Bearer " + *token;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: mcp_conformance_client <server url>\n";
    return 2;
  }
  ::setenv("MORVAINE_API_URL", "", 1);  // no brokered clients: the scenario's server is all there is
  std::cerr << "scenario: " << platform::env_text("MCP_CONFORMANCE_SCENARIO").value_or("(none)") << "\n";

  auto slots = std::make_shared<HandlerSlots>();
  slots->set_elicitation_handler(std::make_shared<DefaultsElicitation>());
  platform::Runtime runtime{2, 1};
  std::promise<int> done;
  auto status = done.get_future();
  asio::co_spawn(runtime.executor_at(0), run_scenario(argv[argc - 1], slots),
                 [&done](std::exception_ptr error, int value) {
                   if (error) {
                     done.set_exception(error);
                   } else {
                     done.set_value(value);
                   }
                 });
  try {
    return status.get();
  } catch (const std::exception& error) {
    std::cerr << "failed: " << error.what() << "\n";
    return 1;
  }
}
