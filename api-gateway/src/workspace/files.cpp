// GET and PUT /v1/workspace/file: a workspace file as text.
#include <fcntl.h>

#include <system_error>
#include <utility>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace_routes.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The PUT body: `path` and `content` must be present, while `root` may be left out and then stays
// an empty string for `locate` to resolve.
struct WriteBody {
  std::string path;
  std::string content;
  std::string root;
};

// Maps the JSON members onto `WriteBody`. Only `root` is `Defaulted`, so a body that lacks `path`
// or `content` fails to read and is refused.
constexpr auto kWriteBody = platform::json_record<WriteBody>(
    "WriteBody", {
                     platform::json_member<&WriteBody::path>("path"),
                     platform::json_member<&WriteBody::content>("content"),
                     platform::json_member<&WriteBody::root>("root", platform::JsonFieldRule::Defaulted),
                 });

void read_from_json(platform::JsonValueReader& r, WriteBody& out) { kWriteBody.read(r, out); }

//! Creates the file's folders and replaces its content; the refusal or failure, or
//! nothing when the file was written.
std::optional<HttpResponse> write_file(const AppState& state, const WriteBody& body) {
  // Resolves `path` below the requested root. A refusal from `locate` goes back to the client
  // unchanged.
  auto located = locate(state, body.root, body.path);
  if (!located) return std::move(located.refusal());
  // The folders are created, and the file replaced, below the root's descriptor.
  auto parent = located->roots.parent(located->at, {.create_folders = true});
  // Failing to reach or create the parent folder maps to 500, not 404, because a write creates
  // what is missing.
  if (!parent) return open_failure(parent.error(), 500);
  // Writes the content under `parent->name` relative to the parent's descriptor rather than a full
  // path. A returned error becomes a 500 carrying its display text.
  if (auto error = platform::write_file_atomically_at(parent->dir.get(), parent->name, body.content)) {
    return HttpResponse::text(500, error->display());
  }
  return std::nullopt;
}

}  // namespace

Handler workspace_read_file(std::shared_ptr<AppState> state, std::size_t text_limit) {
  return [state, text_limit](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto query = read_workspace_query(ctx);
    if (!query) co_return std::move(query.refusal());

    // Runs on the file pool. It captures `state` and `query` by reference, which holds because the
    // coroutine awaits the job before its frame can end.
    auto job = [&state, &query, text_limit]() -> std::pair<std::optional<HttpResponse>, TextRead> {
      auto located = locate(*state, query->root, query->path);
      if (!located) return {std::move(located.refusal()), {}};
      // Never waits on what it opens: a named pipe without a writer reads as empty.
      auto file = located->roots.open(located->at, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      // For a read, a file that cannot be opened maps to 404.
      if (!file) return {open_failure(file.error(), 404), {}};
      return {std::nullopt, read_text_file(std::move(*file), text_limit)};
    };
    auto done = co_await try_run_blocking(file_pool(*state), job);
    // A job that ended without a result is reported as 404 here, but as 500 in the write route.
    if (!done) co_return HttpResponse::text(404, std::string(kBackgroundTaskFailed));
    auto& [refusal, read] = *done;
    if (refusal) co_return std::move(*refusal);
    // `io` and `not_utf8` reply with whatever text the read carries. `too_large` gets its own
    // reply built from the read and the limit.
    switch (read.fault) {
      case TextRead::Fault::none: co_return path_content_reply(query->path, read.text);
      case TextRead::Fault::too_large: co_return text_too_large(read, text_limit);
      case TextRead::Fault::io:
      case TextRead::Fault::not_utf8: co_return HttpResponse::text(404, std::move(read.text));
    }
    // Reached only for a fault value outside the listed cases.
    co_return HttpResponse::text(404, std::move(read.text));
  };
}

Handler workspace_write_file(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<WriteBody>(ctx);
    if (!body) co_return std::move(body.refusal());
    // Only `path` and `root` are checked for NUL; `content` is written as given.
    if (auto refusal = refuse_nul({{"path", body->path}, {"root", body->root}})) co_return std::move(*refusal);

    auto job = [&state, &body] { return write_file(*state, *body); };
    auto done = co_await try_run_blocking(file_pool(*state), job);
    if (!done) co_return HttpResponse::text(500, std::string(kBackgroundTaskFailed));
    // `done` holds an optional response, and a present one is the refusal or failure from
    // `write_file`.
    if (*done) co_return std::move(**done);
    std::string reply;
    // The reply echoes the path as the client sent it, not the resolved location.
    platform::JsonObjectWriter(reply).field("ok", true).field("path", body->path).close();
    co_return HttpResponse::json(200, std::move(reply));
  };
}

}  // namespace morvaine::api_gateway
