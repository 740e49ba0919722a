#pragma once
//! The web tools: `web_fetch` (one GET, the body as text) and `open_browser` (points the
//! IDE's browser pane at a URL; the IDE acts on the call it sees in the session events).

#include <chrono>
#include <memory>

#include "morvaine/platform/http_client.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::tool_host {

struct WebFetchOptions {
  //! From sending the request until the body has been read as far as it is used.
  std::chrono::milliseconds total_timeout{30000};
  //! Decides every address a hop of the request resolves to, redirects included, and
  //! whether or not a proxy carries it: a text refuses it. Nothing means the
  //! `model_fetch` policy (see morvaine/platform/address_policy.hpp), so a model cannot
  //! reach the daemon's own API or the cloud metadata service by whatever name,
  //! notation, redirect or proxy; private networks stay reachable.
  platform::PeerCheck address_check;
};

//! One tool per registry, with its own HTTP client (default settings: `accept` "*/*",
//! no user agent, up to 10 redirects, proxies from the environment).
std::shared_ptr<Tool> make_web_fetch_tool(WebFetchOptions options = {});
std::shared_ptr<Tool> make_open_browser_tool();

}  // namespace morvaine::tool_host
