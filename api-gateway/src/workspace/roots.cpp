// The registered workspace roots: listing them, and registering a further one.
#include <cerrno>
#include <system_error>
#include <variant>

#include "http/extract.hpp"
#include "morvaine/platform/confined_fs.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The register route's JSON body, whose one field is the folder to add as a root.
struct RegisterRootBody {
  std::string root;
};

// There is one field, marked Required; read_from_json's callback stores whatever it reads into
// root without looking at the index, which holds only while this is the sole entry.
constexpr platform::JsonFieldSpec kRegisterRootFields[] = {{"root", platform::JsonFieldRule::Required}};
constexpr platform::JsonRecordSpec kRegisterRootBody{"RegisterRootBody", kRegisterRootFields};

void read_from_json(platform::JsonValueReader& r, RegisterRootBody& out) {
  r.read_record(kRegisterRootBody, [&](std::size_t, platform::JsonValueReader& v) { out.root = v.read_string(); });
}


}  // namespace

// Answers {"roots":[…]} with each registered root as a JSON string, in the order state->roots()
// yields them, converted lossily to UTF-8.
Handler workspace_roots_list(std::shared_ptr<AppState> state) {
  return [state](RequestContext&) -> asio::awaitable<HttpResponse> {
    std::string body;
    platform::JsonObjectWriter writer(body);
    // The string raw_field returns takes the value unescaped, so the array's brackets and commas
    // are written by hand; first keeps a comma from going before the first item.
    std::string& list = writer.raw_field("roots");
    list.push_back('[');
    bool first = true;
    for (const auto& root : state->roots()) {
      if (!first) list.push_back(',');
      first = false;
      platform::write_json_string(list, platform::to_utf8_lossy(root.native()));
    }
    list.push_back(']');
    writer.close();
    co_return HttpResponse::json(200, std::move(body));
  };
}

Handler workspace_roots_register(std::shared_ptr<AppState> state) {
  return [state](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto body = co_await read_json_body<RegisterRootBody>(ctx);
    if (!body) co_return std::move(body.refusal());
    if (auto refusal = refuse_nul({{"root", body->root}})) co_return std::move(*refusal);

    // The folder is opened once and registered by where that open found it, off the
    // io thread: its real path and its being a folder are one check.
    auto job = [&body]() -> std::variant<HttpResponse, fs::path> {
      // One open makes both checks: a non-folder fails with ENOTDIR, and on success the path
      // registered is the real one the open recorded, so a link given in the request is stored as
      // where it led.
      auto opened = platform::ConfinedRoots::open(fs::path(body->root));
      if (opened) return fs::path(opened->roots().front().real);
      if (opened.error().code == ENOTDIR) return HttpResponse::text(400, "not a directory");
      return HttpResponse::text(400, "no such path: " + platform::os_error_text(opened.error().code));
    };
    auto checked = co_await try_run_blocking(file_pool(*state), job);
    // A job that threw still gets the 400 "no such path" form, with the generic background-task
    // text in place of the system's error.
    if (!checked) co_return HttpResponse::text(400, "no such path: " + std::string(kBackgroundTaskFailed));
    if (auto* refusal = std::get_if<HttpResponse>(&*checked)) co_return std::move(*refusal);
    const fs::path canonical = std::move(std::get<fs::path>(*checked));

    co_await state->register_root(canonical);

    std::string reply;
    // The reply echoes the path actually registered, which can differ from the text the client
    // sent.
    platform::JsonObjectWriter(reply).field("ok", true).field("root", platform::to_utf8_lossy(canonical.native())).close();
    co_return HttpResponse::json(200, std::move(reply));
  };
}

}  // namespace morvaine::api_gateway
