// Reading one prompt or one resource of a root's MCP server, rendered as text.
#include <string>
#include <utility>

#include "http/extract.hpp"
#include "mcp/mcp_routes.hpp"
#include "morvaine/mcp/client.hpp"
#include "morvaine/mcp/render.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
using platform::Json;
using platform::JsonFieldRule;
using platform::json_member;

namespace {

// The prompt body requires "server" and "name"; "arguments" and "root" may be left out.
constexpr auto kGetPromptReq = platform::json_record<GetPromptReq>(
    "GetPromptReq", {json_member<&GetPromptReq::server>("server"), json_member<&GetPromptReq::name>("name"),
                     json_member<&GetPromptReq::arguments>("arguments", JsonFieldRule::Optional),
                     json_member<&GetPromptReq::root>("root", JsonFieldRule::Optional)});

// The resource body requires "server" and "uri"; "root" may be left out.
constexpr auto kReadResourceReq = platform::json_record<ReadResourceReq>(
    "ReadResourceReq", {json_member<&ReadResourceReq::server>("server"), json_member<&ReadResourceReq::uri>("uri"),
                        json_member<&ReadResourceReq::root>("root", JsonFieldRule::Optional)});

//! Every MCP failure of these routes is the server's fault as far as the IDE is
//! concerned: 502 with the error's display text.
HttpResponse bad_gateway(const mcp::McpError& error) { return HttpResponse::text(502, error.to_string()); }

//! Resolves the root (400 with its text), loads its hub when it has none, and sends
//! `method` to the live client of `server` (502 when it is not connected or the request
//! fails); the reply's result read as `T` (502 when it does not fit).
template <typename T>
asio::awaitable<Extracted<T>> ask_server(AppState& state, const std::optional<std::string>& requested_root,
                                         const std::string& server, std::string method, Json params) {
  // An absent root reaches `request_root` as the empty string, so defaulting follows that
  // function's rules for empty input.
  auto root = request_root(state, requested_root.value_or(""));
  if (!root) co_return std::move(root.refusal());
  // `ensure_hub` takes the resolved path by value and yields a shared hub, which stays alive for
  // the rest of this request.
  auto ensuring = state.ensure_hub(std::move(*root));
  std::shared_ptr<McpHub> hub = co_await std::move(ensuring);
  auto client = hub->client(server);
  if (!client) co_return bad_gateway(client.error());
  // The request is awaited on the client's own awaitable, and any transport or server error takes
  // the same 502 path as a missing client.
  auto requesting = (*client)->request(method, std::move(params));
  auto reply = co_await std::move(requesting);
  if (!reply) co_return bad_gateway(reply.error());
  // The method name goes along with the reply so that a result that does not fit `T` can be
  // reported against the call that produced it.
  auto result = mcp::read_mcp_result<T>(*reply, method);
  if (!result) co_return bad_gateway(result.error());
  co_return std::move(*result);
}

}  // namespace

// These overloads let `read_json_body` parse the request bodies through the records above.
void read_from_json(platform::JsonValueReader& r, GetPromptReq& out) { kGetPromptReq.read(r, out); }
void read_from_json(platform::JsonValueReader& r, ReadResourceReq& out) { kReadResourceReq.read(r, out); }

Handler get_mcp_prompt(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<GetPromptReq>(ctx);
    if (!body) co_return std::move(body.refusal());
    // The root is the only field screened for NUL, and a missing root is screened as an empty
    // string.
    if (auto nul = refuse_nul({{"root", body->root.value_or("")}})) co_return std::move(*nul);
    Json params = Json::object();
    // The arguments are moved out of the body here, so `body->arguments` must not be read after
    // this line.
    params["arguments"] = body->arguments.is_null() ? Json::object() : std::move(body->arguments);
    params["name"] = body->name;
    // Only the message list and the optional description of the result reach the reply.
    auto asking = ask_server<mcp::PromptGetResult>(*state, body->root, body->server, "prompts/get", std::move(params));
    auto prompt = co_await std::move(asking);
    if (!prompt) co_return std::move(prompt.refusal());

    std::string reply;
    platform::JsonObjectWriter writer(reply);
    // The messages are flattened into one text field, and a missing description leaves the key out
    // entirely.
    writer.field("text", mcp::render_prompt_messages(prompt->messages));
    if (prompt->description) writer.field("description", *prompt->description);
    writer.close();
    co_return HttpResponse::json(200, std::move(reply));
  };
}

Handler read_mcp_resource(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<ReadResourceReq>(ctx);
    if (!body) co_return std::move(body.refusal());
    if (auto nul = refuse_nul({{"root", body->root.value_or("")}})) co_return std::move(*nul);
    // "uri" is the only parameter that "resources/read" receives.
    Json params = {{"uri", body->uri}};
    auto asking =
        ask_server<mcp::ResourceReadResult>(*state, body->root, body->server, "resources/read", std::move(params));
    auto resource = co_await std::move(asking);
    if (!resource) co_return std::move(resource.refusal());

    Json contents = Json::array();
    // Each item is summarised without its bytes: "hasBlob" says whether binary data came back, and
    // "mimeType" is null when the server gave none.
    for (const auto& item : resource->contents) {
      contents.push_back({{"hasBlob", item.blob.has_value()},
                          {"mimeType", item.mime_type ? Json(*item.mime_type) : Json(nullptr)},
                          {"uri", item.uri}});
    }
    std::string reply;
    // The temporary writer must be closed before `reply` is moved, so the JSON object is complete
    // when it is sent.
    platform::JsonObjectWriter(reply)
        .field("text", mcp::render_resource_contents(resource->contents))
        .field("contents", contents)
        .close();
    co_return HttpResponse::json(200, std::move(reply));
  };
}

}  // namespace morvaine::api_gateway
