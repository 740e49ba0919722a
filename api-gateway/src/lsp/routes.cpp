/*
 * Serves language-server queries (definition, references, hover, rename) and a health probe over
 * HTTP. Each query route reads a JSON LspReq body and refuses NUL bytes in path or root.
 * prepare_lsp_document then resolves the root and file on the blocking pool, obtains a client for
 * the language and root, and syncs the request's text as the document. Only after that is the
 * query sent. Answers become JSON: lsp_locations_reply builds location lists, hover returns a
 * contents string, and rename returns the server's answer in compact form.
 */
#include "lsp/routes.hpp"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "http/extract.hpp"
#include "morvaine/lsp/manager.hpp"
#include "morvaine/lsp/uri.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lsp::DocumentPathError;
using lsp::LspLocation;
using platform::Json;
using platform::json_member;
using platform::JsonFieldRule;

namespace {

// Only new_name and root carry the Defaulted rule, so a body may leave them out; definition,
// references and hover requests need no new_name.
constexpr auto kLspReq = platform::json_record<LspReq>(
    "LspReq", {
                  json_member<&LspReq::lang>("lang"),
                  json_member<&LspReq::path>("path"),
                  json_member<&LspReq::text>("text"),
                  json_member<&LspReq::line>("line"),
                  json_member<&LspReq::character>("character"),
                  json_member<&LspReq::new_name>("new_name", JsonFieldRule::Defaulted),
                  json_member<&LspReq::root>("root", JsonFieldRule::Defaulted),
              });

constexpr QueryField kLspHealthQueryFields[] = {{.name = "lang", .required = true, .nul_refused = false},
                                                {.name = "root"}};

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

enum class LspQuery { definition, references, hover, rename };

asio::awaitable<HttpResponse> answer_query(std::shared_ptr<AppState> state, LspQuery query, RequestContext& ctx) {
  auto body = co_await read_json_body<LspReq>(ctx);
  if (!body) co_return std::move(body.refusal());
  // Checked before any path resolution, so a NUL never reaches the disk or the language server.
  if (auto nul = refuse_nul({{"path", body->path}, {"root", body->root}})) co_return std::move(*nul);
  auto prepared = co_await prepare_lsp_document(*state, *body);
  // A preparation failure carries its own HTTP status: 413, 400, 500 or 503.
  if (!prepared) co_return HttpResponse::text(prepared.error().status, prepared.error().text);

  Json params = lsp::text_document_position(body->line, body->character, prepared->uri);
  std::string method;
  switch (query) {
    case LspQuery::definition: method = "textDocument/definition"; break;
    case LspQuery::references:
      method = "textDocument/references";
      // With includeDeclaration true, the declaration itself is among the returned locations.
      params["context"] = Json{{"includeDeclaration", true}};
      break;
    case LspQuery::hover: method = "textDocument/hover"; break;
    case LspQuery::rename:
      method = "textDocument/rename";
      params["newName"] = body->new_name;
      break;
  }
  auto answer = co_await prepared->client->request(method, std::move(params));
  // A failed language-server request becomes a 500 carrying that error's text.
  if (!answer) co_return HttpResponse::text(500, answer.error().text);

  switch (query) {
    case LspQuery::definition:
    case LspQuery::references: co_return lsp_locations_reply(lsp::parse_lsp_locations(*answer, prepared->root));
    case LspQuery::hover: {
      std::string reply;
      platform::JsonObjectWriter(reply).field("contents", lsp::lsp_hover_text(*answer)).close();
      co_return HttpResponse::json(200, std::move(reply));
    }
    case LspQuery::rename: co_return HttpResponse::json(200, platform::to_compact(*answer));
  }
  // Reached only if the query holds a value outside the four enumerators.
  co_return HttpResponse::text(500, "unknown query");
}

Handler query_route(std::shared_ptr<AppState> state, LspQuery query) {
  // The handler holds the shared AppState, which therefore lives as long as the route does.
  return [state, query](RequestContext& ctx) { return answer_query(state, query, ctx); };
}

}  // namespace

void read_from_json(platform::JsonValueReader& r, LspReq& out) { kLspReq.read(r, out); }
Extracted<LspHealthQuery> read_lsp_health_query(const RequestContext& ctx) {
  auto values = read_query(ctx, kLspHealthQueryFields);
  if (!values) return std::move(values.refusal());
  // lang is present because the field is required; an absent root becomes the empty string.
  return LspHealthQuery{*values->get("lang"), values->get("root").value_or("")};
}

asio::awaitable<boost::system::result<PreparedLspDocument, RouteError>> prepare_lsp_document(const AppState& state,
                                                                                             const LspReq& request) {
  // The size is checked before any disk or server work: with a limit of 1000 bytes, a 1001-byte
  // text is refused with 413.
  const std::size_t limit = state.lsp->limits().max_document;
  if (request.text.size() > limit) {
    co_return RouteError{413, fmt::format("document too large for a language server: {} bytes (the limit is {} bytes)",
                                          request.text.size(), limit)};
  }
  // Captures state and request by reference; the coroutine awaits the job below before either goes
  // out of scope.
  auto job = [&]() -> boost::system::result<std::pair<fs::path, fs::path>, RouteError> {
    auto root = resolve_root(state, request.root);
    if (!root) return RouteError{400, std::string(root_error_text(root.error()))};
    auto file = lsp::resolve_document_path(*root, request.path);
    if (!file) {
      return RouteError{400, std::string(file.error() == DocumentPathError::nul_byte ? kNulInPath : kPathEscapes)};
    }
    // The request's text stands for the document, which need not exist on disk; but a
    // FIFO, socket or device is no document (a server that opened it could hang).
    struct stat st {};
    // A failed stat (no such file) and a directory both pass; only an existing non-regular,
    // non-directory entry is refused.
    if (::stat(file->c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return RouteError{400, std::string(platform::kNotARegularFile)};
    }
    return std::pair{std::move(*root), std::move(*file)};
  };
  // Resolving the root and the path waits on the disk: not on an io thread.
  auto located = co_await try_run_blocking(state.blocking(), job);
  // The outer failure means the blocking task itself failed; an inner error is the job's own
  // refusal with its status.
  if (!located) co_return RouteError{500, std::string(kBackgroundTaskFailed)};
  if (!*located) co_return (*located).error();
  fs::path root = std::move((*located)->first);
  const fs::path file = std::move((*located)->second);
  auto client = co_await state.lsp->get_or_start(request.lang, root);
  // When no client can be obtained for the language and root, the answer is 503.
  if (!client) co_return RouteError{503, client.error().text};

  PreparedLspDocument out{std::move(root), std::move(*client), lsp::file_uri(file)};
  // The request's text is synced before any query, so the server answers about that text and not
  // the file on disk.
  auto synced = co_await out.client->sync_document(out.uri, request.text);
  if (!synced) co_return RouteError{500, synced.error().text};
  co_return out;
}

HttpResponse lsp_locations_reply(const std::vector<LspLocation>& locations) {
  std::string body = "[";
  for (const auto& location : locations) {
    // The array is built by hand: a size above 1 means an object already follows "[", so a comma
    // goes before every object but the first. No locations gives "[]".
    if (body.size() > 1) body.push_back(',');
    platform::JsonObjectWriter(body)
        .field("path", location.path)
        .field("line", location.line)
        .field("character", location.character)
        .field("end_line", location.end_line)
        .field("end_character", location.end_character)
        .close();
  }
  body.push_back(']');
  return HttpResponse::json(200, std::move(body));
}

// The four query handlers differ only in the LspQuery they pass.
Handler lsp_definition(std::shared_ptr<AppState> state) { return query_route(std::move(state), LspQuery::definition); }
Handler lsp_references(std::shared_ptr<AppState> state) { return query_route(std::move(state), LspQuery::references); }
Handler lsp_hover(std::shared_ptr<AppState> state) { return query_route(std::move(state), LspQuery::hover); }
Handler lsp_rename(std::shared_ptr<AppState> state) { return query_route(std::move(state), LspQuery::rename); }

Handler lsp_health(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto query = read_lsp_health_query(ctx);
    // Only a malformed query is refused. Every later failure reports available false with status
    // 200.
    if (!query) co_return std::move(query.refusal());
    bool available = false;
    auto job = [&state, &query] { return resolve_root(*state, query->root); };
    auto root = co_await try_run_blocking(state->blocking(), job);
    // Both the blocking task and the root resolution must succeed before a client is sought.
    if (root && *root) {
      auto client = co_await state->lsp->get_or_start(query->lang, **root);
      available = client.has_value();
    }
    std::string body;
    platform::JsonObjectWriter(body).field("available", available).close();
    co_return HttpResponse::json(200, std::move(body));
  };
}

}  // namespace morvaine::api_gateway
