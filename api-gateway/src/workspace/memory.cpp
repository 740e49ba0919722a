// GET /v1/memory/list and /v1/memory/file: the agents' memory notes, read-only.
#include <fcntl.h>

#include <utility>
#include <vector>

#include "morvaine/platform/json.hpp"
#include "morvaine/tool_host/memory_store.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace_routes.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

namespace {

// A single text for every failing case of `memory_file`, so a client cannot tell a missing note
// from an unreadable one.
constexpr std::string_view kNotFound = "memory file not found";

// Builds `{"items":[...]}`, with one object per entry holding path, scope and size. `raw_field`
// hands back the output string so the array is written into it directly, with a comma before every
// element but the first. An empty vector yields `{"items":[]}`.
std::string list_json(const std::vector<tool_host::MemoryEntry>& entries) {
  std::string body;
  platform::JsonObjectWriter writer(body);
  std::string& items = writer.raw_field("items");
  items.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) items.push_back(',');
    platform::JsonObjectWriter(items)
        .field("path", entries[i].path)
        .field("scope", entries[i].scope)
        .field("size", entries[i].size)
        .close();
  }
  items.push_back(']');
  writer.close();
  return body;
}

}  // namespace

// Lists the memory notes of the requested root through a `MemoryStore` made on that root with the
// state's blocking executor. Root resolution and listing both run on the file pool.
Handler memory_list(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto query = read_workspace_query(ctx);
    if (!query) co_return std::move(query.refusal());

    auto job = [&state, &query]() -> HttpResponse {
      auto root = request_root(*state, query->root);
      // An unknown or refused root answers with the refusal from `request_root`, not with an empty
      // listing.
      if (!root) return std::move(root.refusal());
      return HttpResponse::json(200, list_json(tool_host::MemoryStore::create(*root, state->blocking()).list_scopes()));
    };
    auto done = co_await try_run_blocking(file_pool(*state), job);
    // Nothing of the listing can fail; a job that ended without a result lists nothing.
    if (!done) co_return HttpResponse::json(200, list_json({}));
    co_return std::move(*done);
  };
}

Handler memory_file(std::shared_ptr<AppState> state, std::size_t text_limit) {
  return [state, text_limit](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto query = read_workspace_query(ctx);
    if (!query) co_return std::move(query.refusal());

    auto job = [&state, &query, text_limit]() -> HttpResponse {
      auto root = request_root(*state, query->root);
      if (!root) return std::move(root.refusal());
      // The query path is mapped to a note by the store. A path it does not resolve gets 404.
      auto note = tool_host::MemoryStore::create(*root, state->blocking()).resolve(query->path);
      if (!note) return HttpResponse::text(404, std::string(kNotFound));
      // Below its scope folder, as the memory tool opens it: a link that leads out is
      // not followed.
      auto file = tool_host::MemoryStore::open_note(*note, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      if (!file) return HttpResponse::text(404, std::string(kNotFound));
      // The read is bounded by `text_limit`, the same as the workspace file route.
      auto read = read_text_file(std::move(*file), text_limit);
      switch (read.fault) {
        case TextRead::Fault::none: return path_content_reply(query->path, read.text);
        case TextRead::Fault::too_large: return text_too_large(read, text_limit);
        case TextRead::Fault::io:
        // Unlike the workspace file route, I/O and non-UTF-8 faults do not pass their text on;
        // they collapse into `kNotFound`.
        case TextRead::Fault::not_utf8: return HttpResponse::text(404, std::string(kNotFound));
      }
      return HttpResponse::text(404, std::string(kNotFound));
    };
    auto done = co_await try_run_blocking(file_pool(*state), job);
    // A failed background job also answers 404 with the same text.
    if (!done) co_return HttpResponse::text(404, std::string(kNotFound));
    co_return std::move(*done);
  };
}

}  // namespace morvaine::api_gateway
