// The registered workspace roots: listing them, and registering a further one.
#include <system_error>

#include "http/extract.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct RegisterRootBody {
  std::string root;
};

constexpr platform::JsonFieldSpec kRegisterRootFields[] = {{"root", platform::JsonFieldRule::Required}};
constexpr platform::JsonRecordSpec kRegisterRootBody{"RegisterRootBody", kRegisterRootFields};

void read_from_json(platform::JsonValueReader& r, RegisterRootBody& out) {
  r.read_record(kRegisterRootBody, [&](std::size_t, platform::JsonValueReader& v) { out.root = v.read_string(); });
}


}  // namespace

Handler workspace_roots_list(std::shared_ptr<AppState> state) {
  return [state](RequestContext&) -> asio::awaitable<HttpResponse> {
    std::string body;
    platform::JsonObjectWriter writer(body);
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

    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(body->root), ec);
    if (ec) co_return HttpResponse::text(400, "no such path: " + platform::os_error_text(ec.value()));
    if (!fs::is_directory(canonical, ec) || ec) co_return HttpResponse::text(400, "not a directory");

    co_await state->register_root(canonical);

    std::string reply;
    platform::JsonObjectWriter(reply).field("ok", true).field("root", platform::to_utf8_lossy(canonical.native())).close();
    co_return HttpResponse::json(200, std::move(reply));
  };
}

}  // namespace morvaine::api_gateway
