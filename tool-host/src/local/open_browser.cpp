// open_browser: checks a URL for the IDE's browser pane and confirms. The IDE navigates
// when it sees this call among the session's tool events; the tool itself sends nothing.

#include <string>

#include <fmt/format.h>

#include "support/web_tools.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::tool_host {
namespace {

using platform::json_member;

constexpr std::string_view kOpenBrowserDescription =
    "Open or navigate the IDE's built-in browser pane to a URL so the user can see a running app or page. Use this "
    "to preview a local dev server (e.g. http://localhost:8080) after you start it, or whenever asked to \"open / "
    "launch / show / preview\" something in the in-built browser. args: {\"url\":\"http://localhost:8080\"}";

struct OpenBrowserArgs {
  std::string url;
};

// Maps the JSON key "url" onto OpenBrowserArgs::url.
constexpr auto kOpenBrowserArgs =
    platform::json_record<OpenBrowserArgs>("OpenBrowserArgs", {json_member<&OpenBrowserArgs::url>("url")});

void read_from_json(platform::JsonValueReader& r, OpenBrowserArgs& out) { kOpenBrowserArgs.read(r, out); }

class OpenBrowserTool final : public Tool {
 public:
  std::string_view name() const override { return "open_browser"; }
  ToolTraits traits() const override { return {}; }
  std::string_view description() const override { return kOpenBrowserDescription; }

  boost::asio::awaitable<ToolResult> call(Json args) override {
    auto parsed = platform::read_json_value_as<OpenBrowserArgs>(args);
    if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
    const std::string_view url = platform::trim(parsed->url);
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      // The refusal passes false, unlike the confirmation below, which passes no flag.
      co_return ToolOutput::of("open_browser only accepts http(s) URLs (e.g. http://localhost:8080)", false);
    }
    co_return ToolOutput::of(fmt::format("opened the in-built browser at {}", url));
  }
};

}  // namespace

std::shared_ptr<Tool> make_open_browser_tool() { return std::make_shared<OpenBrowserTool>(); }

}  // namespace morvaine::tool_host
